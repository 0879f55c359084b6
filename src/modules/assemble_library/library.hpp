// The library batch build: the `assemble_library` command and its argument validation.
//
// Everything reaches the host through the attributes of the loaded module (host::Services), looked
// up at call time.
#pragma once

#include <nanobind/nanobind.h>

#include "host/services.hpp"

namespace photonyx::cli::library {

namespace nb = nanobind;

// The loaded module `photonyx.core.cli.assemble_library`; set once by its init.
void set_module(nb::handle module);
host::Services services();

// _validate_assemble_library_args(path, pdk, on_error) -> (absolute build directory, PDK name, policy).
nb::tuple validate_args(nb::handle path, nb::handle pdk, nb::handle on_error);

// The command's arguments, as the call gave them.
struct CommandArguments {
  nb::object path;
  nb::object pdk;
  nb::object on_error;
  bool skip_existing = false;
};

// The command's implementation. It always ends by raising typer.Exit (0, 1 or 2) or an error.
nb::object run_command(const CommandArguments& arguments);

}  // namespace photonyx::cli::library
