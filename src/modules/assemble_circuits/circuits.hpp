// The circuit batch build: the `assemble_circuits` command, its argument validation, its build
// loop, and the discovery of template and module cells.
//
// Everything reaches the host through the attributes of the loaded module (host::batch::services()),
// looked up at call time.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <string>

#include "core/batch/paths.hpp"
#include "host/batch/command_line.hpp"
#include "host/batch/command_module.hpp"
#include "host/batch/executors.hpp"
#include "host/batch/run.hpp"

namespace photonyx::cli::circuits {

namespace nb = nanobind;
namespace paths = photonyx::batch::paths;

// _validate_assemble_circuits_args(path, on_error) -> (absolute project folder, policy).
nb::tuple validate_args(nb::handle path, nb::handle on_error);

// The current project as the command builds it: found from the working directory up (the host's
// find_tessel_project_dir), its cell folder (the directory joined with the project's name) and
// the build tree next to that folder, where every run of the command builds.
struct Project {
  std::string root;     // the directory that holds the project (file-system bytes)
  std::string cells;    // root/<SETTINGS.name>, absolute
  std::string gds_dir;  // <parent of cells>/build/gds
  std::string log_dir;  // <parent of cells>/build/log
};

// The project, or nothing when the host finds none (its error is the command's to raise later).
std::optional<Project> find_project(const host::Services& host);

// What the checked PATH names in the project: the whole project (its directory or its cell folder:
// an empty text), or a folder below the cell folder, whose cells alone are built (that folder, its
// links resolved). Anything else is the command line's usage error naming `given`: a folder of the
// project outside its cell folder, or a path outside the project.
std::string cells_below(const Project& project, const std::string& checked, nb::handle given);

// The command line's checks of PATH and --pdk (host/batch/command_line.hpp): outside a project, or
// with a PATH that is not there, the usage error says what to give.
nb::object check_path(const host::batch::LineCheck& check);
nb::object check_pdk(const host::batch::LineCheck& check);

// The command's implementation.
nb::object run_command(const host::batch::CommandArguments& arguments);

// What set-up hands to the build loop.
struct BuildPlan {
  std::string pics_path;       // absolute project folder (file-system bytes)
  std::string real_pics_path;  // the same with its links resolved: where the project's sources are
  std::string out_dir;         // <parent of pics_path>/build/gds
  std::string log_dir;         // <parent of pics_path>/build/log
  std::string subset;          // when not empty, only the cells defined below this folder (links resolved) are built
  nb::object pdk;
  nb::object custom_cell_names;
};

// Lays the busy markers (the build tree's lock taken before the first), then builds the cells as
// `options` asks; returns the exit status (host/batch/run.hpp).
int build_cells(const BuildPlan& plan, const host::batch::ExecutorOptions& options, host::batch::BatchRun& run);

// A Dask worker's side of a cell (host/batch/dask_executor.hpp): builds the cell `spec` describes
// with `factory`, the cell's factory in the worker's activated PDK, as a local build does.
nb::bytes build_on_worker(std::size_t index, nb::handle spec, nb::handle factory, bool retry);

// get_yaml_cells(folder, paths=None) and get_python_cells(folder).
nb::dict get_yaml_cells(nb::handle folder, nb::handle paths);
nb::dict get_python_cells(nb::handle folder);

}  // namespace photonyx::cli::circuits
