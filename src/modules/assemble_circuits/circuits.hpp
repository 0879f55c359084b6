// The circuit batch build: the `assemble_circuits` command, its argument validation, its build
// loop, and the discovery of template and module cells.
//
// Everything reaches the host through the attributes of the loaded module (host::batch::services()),
// looked up at call time.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "core/batch/paths.hpp"
#include "host/batch/command_module.hpp"
#include "host/batch/executors.hpp"
#include "host/batch/run.hpp"

namespace photonyx::cli::circuits {

namespace nb = nanobind;
namespace paths = photonyx::batch::paths;

// _validate_assemble_circuits_args(path, on_error) -> (absolute project folder, policy).
nb::tuple validate_args(nb::handle path, nb::handle on_error);

// The command's implementation.
nb::object run_command(const host::batch::CommandArguments& arguments);

// What set-up hands to the build loop.
struct BuildPlan {
  std::string pics_path;  // absolute project folder (file-system bytes)
  std::string out_dir;    // <parent of pics_path>/build/gds
  std::string log_dir;    // <parent of pics_path>/build/log
  nb::object pdk;
  nb::object custom_cell_names;
};

// Lays the busy markers (the build tree's lock taken before the first), then builds the cells as
// `options` asks; returns the exit status (host/batch/run.hpp).
int build_cells(const BuildPlan& plan, const host::batch::ExecutorOptions& options, host::batch::BatchRun& run);

// get_yaml_cells(folder, paths=None) and get_python_cells(folder).
nb::dict get_yaml_cells(nb::handle folder, nb::handle paths);
nb::dict get_python_cells(nb::handle folder);

}  // namespace photonyx::cli::circuits
