// A native command function for Typer.
//
// Typer reads a command function's `__signature__`, `__annotations__`, `__name__` and `__doc__`.
// A command is a native function (host/function.hpp) whose parameters are annotated
// `Annotated[type, typer.Argument(help=...)]` or `Annotated[type, typer.Option(*names, help=...)]`,
// with their defaults; it binds its arguments as a Python function does, so it can be called from
// Python as well as from the command line.
//
//   struct CircuitsTag {};
//   nb::object cmd = host::make_command<CircuitsTag>(m, spec);   // spec: CommandSpec below
//   m.attr("assemble_circuits") = app.attr("command")()(cmd);
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "host/function.hpp"

namespace photonyx::host {

namespace nb = nanobind;

struct CommandParameter {
  std::string name;
  bool positional = false;                 // typer.Argument when true, typer.Option otherwise
  nb::object type;                         // e.g. str, bool
  nb::object default_value;                // may be None
  std::string help;
  std::vector<std::string> option_names;   // typer.Option(*names); empty: Typer's default spelling
};

struct CommandSpec {
  std::string name;        // __name__ and __qualname__
  std::string module;      // __module__
  std::string doc;         // __doc__, shown by --help
  std::vector<CommandParameter> parameters;
  bool declares_none_result = false;  // return annotation None; otherwise none declared
  FunctionImpl impl = nullptr;        // gets the bound values in parameter order
};

// The function spec of a command: its parameters annotated with Typer's markers.
FunctionSpec command_function_spec(const CommandSpec& spec);

template <class Tag>
nb::object make_command(nb::module_& m, const CommandSpec& spec) {
  return make_function<Tag>(m, command_function_spec(spec));
}

}  // namespace photonyx::host
