// The library batch build: the `assemble_library` command and its argument validation.
//
// Everything reaches the host through the attributes of the loaded module (host::batch::services()),
// looked up at call time.
#pragma once

#include <nanobind/nanobind.h>

#include "host/batch/command_module.hpp"

namespace photonyx::cli::library {

namespace nb = nanobind;

// _validate_assemble_library_args(path, pdk, on_error) -> (absolute build directory, PDK name, policy).
nb::tuple validate_args(nb::handle path, nb::handle pdk, nb::handle on_error);

// The command's implementation. It always ends by raising typer.Exit (0, 1 or 2) or an error.
nb::object run_command(const host::batch::CommandArguments& arguments);

}  // namespace photonyx::cli::library
