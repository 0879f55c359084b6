// A native command function for Typer.
//
// Typer reads a command function's `__signature__`, `__annotations__`, `__name__` and `__doc__`.
// A command is a native function (host/function.hpp) whose parameters are annotated
// `Annotated[type, typer.Argument(help=...)]` or `Annotated[type, typer.Option(*names, help=...)]`,
// with their defaults; it binds its arguments as a Python function does, so it can be called from
// Python as well as from the command line. As with any native function, each parameter names the
// field of the implementation's argument struct that it fills.
//
//   struct Arguments { nb::object path; bool skip_existing = false; };
//   nb::object run(const Arguments& a);
//
//   struct CircuitsTag {};
//   host::CommandDescription<Arguments> command{"assemble_circuits", module_name, doc,
//       {{"path", &Arguments::path, true, str_type, nb::str("."), "The project folder.", {}},
//        {"skip_existing", &Arguments::skip_existing, false, bool_type, nb::bool_(false),
//         "Skip built cells.", {"--skip-existing"}}},
//       host::CommandResult::none, &run};
//   m.attr("assemble_circuits") = app.attr("command")()(host::make_command<CircuitsTag>(m, command));
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "host/function.hpp"

namespace photonyx::host {

namespace nb = nanobind;

template <class Args>
struct CommandParameter {
  std::string name;
  ArgumentField<Args> field;
  bool positional = false;   // typer.Argument when true, typer.Option otherwise
  nb::object type;           // e.g. str, bool
  nb::object default_value;  // may be None
  std::string help;
  std::vector<std::string> option_names;  // typer.Option(*names); empty: Typer's default spelling
  // More keyword arguments of the marker (callback=, metavar=, show_default=, ...), and a typing
  // form a type checker should see instead of `type` (Literal["continue", "stop"]): it goes into
  // the annotation after the marker, which Typer passes over and the stub generator reads.
  nb::dict marker_options = {};
  nb::object checked_type = {};
};

enum class CommandResult : unsigned char { none, never };

template <class Args>
struct CommandDescription {
  std::string name;    // __name__ and __qualname__
  std::string module;  // __module__
  std::string doc;     // __doc__, shown by --help
  std::vector<CommandParameter<Args>> parameters;
  // The declared result: None for a command that returns (and may raise typer.Exit), NoReturn for
  // one that always ends by raising, so that a type checker knows code after a call never runs.
  CommandResult result = CommandResult::none;
  nb::object (*impl)(const Args& arguments) = nullptr;
};

// Annotated[type, typer.Argument(help=help, **options)] when `positional`, else
// Annotated[type, typer.Option(*option_names, help=help, **options)]; with `checked_type` valid,
// Annotated[type, marker, checked_type].
nb::object typer_annotation(nb::handle type, bool positional, const std::string& help,
                            const std::vector<std::string>& option_names, nb::handle options = nb::handle(),
                            nb::handle checked_type = nb::handle());

// None, or typing.NoReturn.
nb::object command_return_annotation(CommandResult result);

// The native function of a command: its parameters annotated with Typer's markers.
template <class Args>
FunctionDescription<Args> describe_command(const CommandDescription<Args>& command) {
  FunctionDescription<Args> function{
      command.name, command.module, command.doc, {}, command_return_annotation(command.result), command.impl};
  for (const CommandParameter<Args>& p : command.parameters) {
    function.parameters.push_back(
        {p.name, p.field,
         typer_annotation(p.type, p.positional, p.help, p.option_names, p.marker_options, p.checked_type),
         p.default_value});
  }
  return function;
}

template <class Tag, class Args>
nb::object make_command(nb::module_& m, const CommandDescription<Args>& command) {
  return make_function<Tag>(m, describe_command(command));
}

}  // namespace photonyx::host
