// The library batch build: the `assemble_library` command and its argument validation.
//
// Everything reaches the host through the attributes of the loaded module (host::batch::services()),
// looked up at call time.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

#include "host/batch/command_line.hpp"
#include "host/batch/command_module.hpp"

namespace photonyx::cli::library {

namespace nb = nanobind;

// _validate_assemble_library_args(path, pdk, on_error) -> (absolute build directory, PDK name, policy).
nb::tuple validate_args(nb::handle path, nb::handle pdk, nb::handle on_error);

// The command's implementation. It always ends by raising typer.Exit (0, 1 or 2) or an error.
nb::object run_command(const host::batch::CommandArguments& arguments);

// The command line's checks of PATH and --pdk (host/batch/command_line.hpp): outside a project,
// "build" names no build folder and there is no project PDK; the usage error says what to give.
nb::object check_path(const host::batch::LineCheck& check);
nb::object check_pdk(const host::batch::LineCheck& check);

// A Dask worker's side of a cell (host/batch/dask_executor.hpp): builds the cell `spec` describes
// with the command's own code, in the worker process, whose PDK is active.
nb::bytes build_on_worker(std::size_t index, nb::handle spec, nb::handle factory, bool retry);

}  // namespace photonyx::cli::library
