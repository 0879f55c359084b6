// One run of a batch-build command, from its lock to its build report: the cells handed to an
// executor in order, one console line per cell, the status line on a terminal, the summary, the
// build report, the exit status, and what an interruption or an error leaves.
//
// The run drives one Executor (core/batch/executor.hpp) and does not know which kind it has; the
// command picks it from its options (executors.hpp). What the run records, the order of its cells
// and the report's content are the core's (core/batch/report.hpp, core/batch/cell_queue.hpp); the
// run adds the Python side: the names, the console, the JSON, interruptions.
//
//   BatchRun run({"assemble-library", arguments, skip_existing, stop, fail_on_error});
//   try {
//     run.set_folders(gds_dir, log_dir);
//     run.lock();                               // RuntimeError when another run holds the tree
//     LibraryWork work(...);                    // the command's CellWork
//     WorkBuilder builder(run, work);
//     const auto executor = make_executor(options, builder);
//     raise_exit(run.execute(work, *executor, host));
//   } catch (...) {
//     run.end_abnormally(std::current_exception());   // report, one line for an interruption
//     throw;
//   }
//
// The build report, build_report.json in the log folder, is written (whole) however the run ends
// once its build tree is known: completed, stopped, interrupted or ended by an error, its set-up's
// included, so that the report in the tree is always this run's. A run that ends before it took
// the lock takes it for the report when the log folder exists; it makes no folder for it.
//
// With skip_unchanged the run keeps the build tree's state (build_state.hpp) beside the report: a
// cell whose key and outputs are those of its last build is not built (`unchanged`), every other
// one is, and the state is written, whole, wherever the report is, with the records of the cells
// built (their inputs found where they were built, inputs.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/batch/cell_queue.hpp"
#include "core/batch/cell_result.hpp"
#include "core/batch/executor.hpp"
#include "core/batch/files.hpp"
#include "core/batch/report.hpp"
#include "core/batch/shard.hpp"
#include "core/batch/status_line.hpp"
#include "host/batch/build_state.hpp"
#include "host/batch/cell_build.hpp"
#include "host/batch/console.hpp"
#include "host/batch/inputs.hpp"
#include "host/batch/interrupts.hpp"
#include "host/services.hpp"

namespace photonyx::host::batch {

namespace nb = nanobind;

using photonyx::batch::CellResult;

// CellResult's error fields for `error` (an exception object).
void describe_error(nb::handle error, CellResult& result);

// The result of a cell whose build step ended: which outputs it kept, and "failed" with the error's
// fields when `failure` holds one, else "built" (a caller that can tell no outcome sets that itself).
CellResult cell_result(const CellOutputs& outputs, nb::handle failure);

// One selected cell as the command placed it.
struct CellEntry {
  nb::object name;     // a text
  nb::object factory;  // the cell factory, when the command calls it itself
  CellFiles files;
  std::string kind;    // what the console line shows between brackets: "python", "picyml", " pdk  "
  std::string marker;  // the busy marker (file-system bytes), when the command lays them
  std::string source;  // the file that defines the cell (file-system bytes), when it can be told
};

// The command's part of a run.
class CellWork {
 public:
  virtual ~CellWork() = default;
  // The next cell to build, in building order; nothing after the last. Runs in this process.
  virtual std::optional<CellEntry> next_entry() = 0;
  // Builds one cell, in this process or in a worker. An interruption passes on after the cell's
  // own clean-up (its partial files gone, its log's last line written), as does an error that the
  // cell's guard does not handle.
  virtual CellResult build(const CellEntry& cell) = 0;
  // The process building `cell` went away without a result; `why` says how. Records that in the
  // cell's log, as an interruption when `interrupted` (the run was stopping its cells), then
  // `removed`: the line that says which files of the cell were removed, or "". Runs in this process.
  virtual void lost(const CellEntry& cell, const std::string& why, bool interrupted, const std::string& removed) = 0;
  // After a cell's result, before its console line, unless it was interrupted: the circuit command
  // removes its busy marker; a command whose cells give more than files reads the payload here.
  virtual void finished(const CellEntry& cell, const CellResult& result) {
    (void)cell;
    (void)result;
  }
  // After the last cell, before the summary (the circuit command removes the markers left).
  virtual void ending() {}
};

struct RunSettings {
  std::string command;  // as typed: "assemble-circuits", "assemble-library"
  nb::dict arguments;   // as the command got them
  bool skip_existing = false;
  // Skip a cell whose key and outputs are those of its last build (build_state.hpp); the existence
  // rule of skip_existing does not apply then.
  bool skip_unchanged = false;
  bool explain = false;  // with skip_unchanged: one line per cell built, saying why
  bool stop_on_error = false;
  bool fail_on_error = false;
  // --shard K/N: the run builds only its shard's cells, and its report is
  // build_report.shard-K-of-N.json, which says which shard it is.
  std::optional<photonyx::batch::Shard> shard;
};

class BatchRun {
 public:
  explicit BatchRun(RunSettings settings);
  ~BatchRun();
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;

  // The build tree's folders (file-system bytes). The log folder holds the report; the build root,
  // the folder holding both (build/, or the library's build directory), holds the lock, so that
  // the two commands building into one root never run at once.
  void set_folders(std::string gds_dir, std::string log_dir);
  // The on-error policy, once the command's argument check has normalised it.
  void set_stop_on_error(bool stop) { settings_.stop_on_error = stop; }
  // The limits of the file system the cells' files go to (known once the folders are set).
  const FileLimits& limits() const { return limits_; }
  const std::string& log_dir() const { return log_dir_; }

  // With skip_unchanged, once the folders are set and before the first cell: the run's facts that
  // every key holds, the folders whose modules and templates a cell's build may read (`roots`),
  // the PDK's cells (for the components a template places) and the folder the --explain lines
  // show paths from. Reads the state file; one warning line when it cannot be used.
  void use_state(RunFacts facts, std::vector<std::string> roots, nb::object cells, std::string shown_base);
  // Where the cells' inputs are found as they are built; null without skip_unchanged.
  InputDiscovery* discovery() const { return discovery_.get(); }

  // A folder of the tree between its root and the gds or log folder that is a symbolic link is a
  // RuntimeError naming it: the run would write wherever it points. Before any folder is made.
  void check_links() const;
  // Takes the build tree's lock (after check_links); the log folder must exist.
  void lock();
  bool locked() const { return lock_ != nullptr; }
  // Takes the lock only to write the report, at an ending before the run held it (an error of its
  // set-up, a run with no cells): true when the run holds it now. False when there is no log folder
  // (so no earlier report that could pass for this run's) or another run holds the tree.
  bool lock_for_report() noexcept;

  // A cell that will be built, in building order, before it is handed out: the circuit command's
  // first pass names them all, so that the report lists the cells an ending left unbuilt.
  void add_selected(nb::handle name);

  // Which of the cells `names` (texts) this run builds: its shard's, or all of them.
  std::vector<bool> shard_members(const std::vector<nb::object>& names) const;
  bool sharded() const { return settings_.shard.has_value(); }

  // Ignores SIGINT and SIGTERM until the command ends: from the first interruption on, the run
  // only cleans up.
  void hold_interrupts();

  // Builds the cells that `work` hands out (skipping those already built with skip-existing, or
  // those unchanged with skip-unchanged)
  // through `executor`, which builds them with a WorkBuilder of this run and `work`; ends the
  // console's status line, writes the report and prints the summary, and returns the exit status:
  // 1 when a cell failed under "stop" (the summary is then followed by the failure's own line,
  // "error: <Type>: <message>", on the standard error) or under fail-on-error, 2
  // when a cell gave neither a component nor an error, else 0. A cell that asks to exit
  // (sys.exit, in this process or in a worker) ends the run once the cells being built are done:
  // the status is the request's code when that is a status from 1 to 255, else 1 (a request to
  // exit is never a success: the cells after it were not built); the summary, followed by a line
  // naming the cell, and the report (outcome "exit_requested") say so.
  int execute(CellWork& work, photonyx::batch::Executor& executor, const Services& host);

  // The command ends by `error` (an interruption, or an error nobody handled): the cell being built
  // counts as interrupted (or failed), the report is written, and for an interruption one line on
  // the standard error says which cell was interrupted and how many were built. Never raises.
  void end_abnormally(const std::exception_ptr& error) noexcept;

  // The placed cell `index`, by the run's numbering (the executors').
  const CellEntry& entry(std::size_t index) const { return entries_[index]; }

 private:
  std::size_t add_entry(CellEntry entry);
  bool place_next(CellWork& work);
  void place_rest(CellWork& work) noexcept;
  void sync_folders() noexcept;
  std::optional<std::size_t> next_cell(CellWork& work);
  bool prepare(std::size_t index);  // false when skipped
  void take_done(photonyx::batch::CellDone& done, CellWork& work, const Services& host);
  void take_result(std::size_t index, const CellResult& result, CellWork& work, const Services& host);
  void exit_requested(std::size_t index, const std::string& message);
  int end_on_exit_request(CellWork& work);
  std::vector<std::string> name_texts() const;
  nb::object report(const char* outcome, int exit_status, nb::handle error,
                    const std::vector<std::string>& names) const;
  void write_report(const char* outcome, int exit_status, nb::handle error,
                    const std::vector<std::string>& names) const;
  void print_summary(const std::vector<std::string>& names) const;
  std::string report_path() const;
  bool unchanged(std::size_t index);
  void decide(std::size_t index);
  void draw_status();
  void save_state() const;
  std::string shown(const std::string& path) const;

  RunSettings settings_;
  std::string gds_dir_;
  std::string log_dir_;
  std::string root_;
  FileLimits limits_;
  std::unique_ptr<BuildState> state_;
  std::unique_ptr<InputDiscovery> discovery_;
  std::string shown_base_;
  // What --skip-unchanged decided of each cell, by the run's numbering, and the seconds of its last
  // build; on a terminal every cell is decided first, for the status line's ETA.
  struct Decision {
    bool decided = false;
    std::optional<std::string> why;  // nothing: unchanged
    std::optional<double> last_seconds;
  };
  std::vector<Decision> decisions_;
  photonyx::batch::Durations durations_;
  std::size_t pending_unchanged_ = 0;  // decided unchanged, not reached yet
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  std::size_t at_once_ = 1;
  std::vector<std::size_t> building_;
  std::unique_ptr<photonyx::batch::RunLock> lock_;  // let go last, after everything else of the run
  TerminationAsInterrupt termination_;
  // Declared after termination_, so that it ends first: the signal handlers it restores are the
  // ones termination_ then replaces by those from before the run.
  std::unique_ptr<InterruptsHeld> held_;
  std::optional<ProgressLine> progress_;
  photonyx::batch::RunRecord record_;
  std::vector<nb::object> names_;   // one per entry of record_
  std::vector<CellEntry> entries_;  // the placed cells, by the run's numbering
  photonyx::batch::CellQueue queue_;
  bool placed_all_ = false;
  nb::object started_text_;
  std::chrono::steady_clock::time_point started_;
  std::optional<CellResult> stop_error_;  // the failure that stops the run
  std::optional<CellResult> escaped_;     // a worker's error that no guard handled
  nb::object worker_interrupted_;         // the first cell whose worker was interrupted on its own
  // A cell that asked to exit (sys.exit): the run ends after the cells being built, with the
  // request's status, never 0.
  nb::object exit_cell_;
  // The folders that cells' files were renamed into: synced once, as the run ends, so that the
  // renames are on the disk (the files' data were synced before each rename).
  std::set<std::string> renamed_into_;
  std::string exit_text_;  // "SystemExit: 3", as the cell's log says it
  int exit_status_ = 0;
  bool no_outcome_ = false;
  bool stopping_ = false;
  bool finished_ = false;
};

// The run's cells as `work` builds them, by the run's numbering: what an executor builds through.
// An executor that ships cells elsewhere finds each one's entry here.
class WorkBuilder final : public photonyx::batch::CellBuilder {
 public:
  WorkBuilder(const BatchRun& run, CellWork& work) : run_(run), work_(work) {}

  const CellEntry& entry(std::size_t index) const { return run_.entry(index); }
  CellWork& work() const { return work_; }
  const BatchRun& run() const { return run_; }

  // With skip_unchanged, a built cell's result carries the files its build read (inputs.hpp).
  CellResult build(std::size_t index) override;
  // An interruption is "interrupted", any other error "escaped", with its type and message.
  CellResult escaped(const std::exception_ptr& error) override;

 private:
  const BatchRun& run_;
  CellWork& work_;
};

}  // namespace photonyx::host::batch
