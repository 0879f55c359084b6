// `photonyx verify`: every cell of a project (or of a PDK) checked against its reference netlist in
// one batch run, as `photonyx lvs CELL REFERENCE` checks one, with a report that CI and people read.
//
//   plan.cpp       the cells, their references and where their files go; the check's options
//   cell_check.cpp one cell built and checked, in this process or in a worker, and what it found
//   state.cpp      the keys of the checks and the last results, for --skip-unchanged
//   run.cpp        the run: the executor, the console, the summary, the report and its renderers
//   command.cpp    the command and the Python function over the same run
//   module.cpp     loading: the host names, the command registered with the host's app
//
// Everything reaches the host through the attributes of the loaded module (host::batch::services()),
// looked up at call time; the check itself is photonyx.core.lvs_checks.full_optical_lvs, a host
// function like the others.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/batch/cell_result.hpp"
#include "core/batch/content_key.hpp"
#include "core/batch/executor.hpp"
#include "core/batch/shard.hpp"
#include "host/batch/interrupts.hpp"
#include "host/services.hpp"

namespace photonyx::cli::verify {

namespace nb = nanobind;

// The command's parameters, as it was called.
struct VerifyArguments {
  nb::object patterns;    // texts, or None: every cell
  nb::object references;  // a folder, or None
  nb::object pdk;
  nb::object jobs;
  nb::object tolerance;  // µm, or None: the check's default
  bool extra_checks = true;
  nb::object match;  // "names" or "topology"
  bool skip_unchanged = false;
  nb::object json;
  nb::object junit;
  nb::object html;
  bool require_references = false;
  nb::object executor;   // "local" or "dask"
  nb::object scheduler;  // the Dask scheduler's address, or None
  nb::object retries;    // how often a cell whose Dask worker died is checked again
  nb::object shard;      // "K/N", or None: every selected cell
};

// A Dask worker's side of a cell (host/batch/dask_executor.hpp): `spec` is (name, the run's
// arguments as a dict, the run's key, None, None, log). The worker makes the run's plan once per
// run, from the same arguments in the same project, and checks cell `index` of it.
nb::bytes build_on_worker(std::size_t index, nb::handle spec, nb::handle factory, bool retry);
// What a worker's cell carries of the run: the arguments its plan is made from.
nb::dict worker_arguments(const VerifyArguments& arguments);

// The Typer command: runs, then ends with typer.Exit(status) unless the status is 0. A usage
// problem (a references folder that is not there, a pattern that matches no cell) is one error
// line and status 2.
nb::object run_command(const VerifyArguments& arguments);
// The Python function: runs and returns the report (the document of verify_report.json). A usage
// problem is raised as its error.
nb::object verify_cells(const VerifyArguments& arguments);

// A problem with what the command was asked: the command shows it as one error line and ends with
// status 2; the Python function raises `error`, a ValueError.
struct UsageProblem {
  std::exception_ptr error;
};
[[noreturn]] void raise_usage(const std::string& message);

// ---- the plan ---------------------------------------------------------------------------------

// A cell's status, as the report writes it (status_key).
enum class Status : std::uint8_t {
  not_checked,  // the run ended before its turn
  checking,
  clean,
  mismatch,
  error,
  no_reference,
  unchanged,  // not checked again: its inputs are those of its last result
  interrupted,
};
const char* status_key(Status status);  // "clean", "no_reference", ...

struct CellPlan {
  nb::object name;     // a text
  std::string folder;  // its source's folder below the project's cell folder: "" or "filters" ('/'-separated)
  std::optional<std::string> reference;  // file-system bytes
  // Set when the cell cannot be checked where its files belong (a name no file can have): its error.
  std::string refusal;
  std::string report;              // NAME.lyrdb
  std::string layout;              // NAME.gds, beside the report
  std::string log;                 // NAME.log: what the cell printed, and why it failed
  std::string picture;             // NAME.png, with --html
  std::string pictures;            // NAME.items/, one picture per item, with --html
  std::string source;              // the file that defines the cell; empty when it cannot be told
  std::optional<std::string> key;  // the check's content key, when one can be told
};

struct Plan {
  // When the command started: the run's time counts its set-up too.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  nb::object started_text;  // the local time, ISO 8601 with its UTC offset
  std::string root;         // the project's folder, or (outside a project) the working directory
  bool in_project = false;
  std::string cell_folder;  // the project's cell folder; "" outside a project
  std::string lvs_dir;      // <root>/build/lvs
  std::string references_dir;
  std::vector<CellPlan> cells;  // the selected cells, in natural order
  // Reference files that no cell takes: the path and why.
  std::vector<std::pair<std::string, std::string>> unused_references;
  nb::dict check_options;    // full_optical_lvs's keywords
  std::string options_text;  // the same, for the check's key
  bool pictures = false;     // draw the failing cells (--html)
  nb::object pdk_name;
  // --shard K/N: only this shard's cells, and the report verify_report.shard-K-of-N.json.
  std::optional<photonyx::batch::Shard> shard;
};

// Set-up: the project or the PDK, the selected cells, their references and files, the options.
Plan make_plan(const host::Services& host, const VerifyArguments& arguments);

// ---- one cell ---------------------------------------------------------------------------------

// Builds and checks the plan's cells, by the plan's numbering. A cell's result is `built` for a
// check that ran (its payload: what it found, as JSON) or `failed` with its error; an interruption
// passes on after the cell's own clean-up (its partial files gone, its log's last line written).
class CellChecks final : public photonyx::batch::CellBuilder {
 public:
  CellChecks(const host::Services& host, const Plan& plan) : host_(host), plan_(plan) {}

  photonyx::batch::CellResult build(std::size_t index) override;
  photonyx::batch::CellResult escaped(const std::exception_ptr& error) override;

  // A worker that checked `index` went away without a result: its partial files go, and its log
  // says how it ended.
  void lost(std::size_t index, const std::string& why, bool interrupted) const;

 private:
  const host::Services& host_;
  const Plan& plan_;
  std::unique_ptr<host::batch::InterruptsHeld> held_;
};

// ---- keys and the last results ------------------------------------------------------------------

// The build keys of this run's cells, from what a cell's build reads that the run can tell now:
// the cell's source file, every source of the project's cell folder (a cell may import or place
// another), the PDK's name and the versions of photonyx, KLayout and Python.
class SourceBuildKeys final : public photonyx::batch::BuildKeys {
 public:
  SourceBuildKeys(const host::Services& host, const Plan& plan, const std::string& cell_folder);
  std::optional<std::string> build_key(std::size_t index) override;

 private:
  const Plan& plan_;
  std::string shared_;  // the digest of what every cell's key holds
};

// Puts each cell's check key into the plan: its build key, its reference's digest and the check's
// options. A cell whose build key or reference cannot be read gets none, and is always checked.
void key_checks(Plan& plan, photonyx::batch::BuildKeys& keys);

// The last result of each cell, by name, with the key it was found under: .verify_state.json in
// the report folder. A state file that cannot be read counts as none.
class CheckState {
 public:
  explicit CheckState(std::string path);
  // The cell's last report entry, when it was found under `key` (clean or with mismatches).
  std::optional<nb::dict> last(nb::handle name, const std::string& key) const;
  void record(nb::handle name, const std::string& key, nb::handle entry);
  void forget(nb::handle name);
  // Writes the file whole.
  void save() const;

 private:
  std::string path_;
  nb::dict cells_;
};

// ---- the run ------------------------------------------------------------------------------------

// Checks the plan's cells through `executor` (which builds with `checks`), writing the console
// lines, the status line, the summary, the report, the state and the renderers' files. Returns the
// report document; its "exit_status" is the command's. An interruption passes on once the report
// says which cells it caught.
nb::dict run_checks(const host::Services& host, const VerifyArguments& arguments, Plan& plan, CellChecks& checks,
                    photonyx::batch::Executor& executor);

}  // namespace photonyx::cli::verify
