// A native command function for Typer.
//
// Typer reads a command function's `__signature__`, `__annotations__`, `__name__` and `__doc__`.
// make_command builds a native callable object that carries exactly those: a real
// inspect.Signature whose parameters are annotated `Annotated[type, typer.Argument(help=...)]` or
// `Annotated[type, typer.Option(*names, help=...)]`, with their defaults. A call binds its arguments
// through that signature (so a missing, surplus or unknown argument is Python's usual TypeError),
// applies the defaults and hands the bound values, by parameter name, to the C++ implementation.
//
//   struct CircuitsTag {};
//   nb::object cmd = host::make_command<CircuitsTag>(m, spec);   // spec: CommandSpec below
//   m.attr("assemble_circuits") = app.attr("command")()(cmd);
//
// The class of the callable is registered once per module (the tag keeps the modules' classes
// apart, since all modules share nanobind's type registry) and is not exposed as a module name.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

namespace photonyx::host {

namespace nb = nanobind;

// The implementation receives the bound arguments (name -> value, every parameter present).
using CommandImpl = nb::object (*)(nb::dict arguments);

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
  CommandImpl impl = nullptr;
};

class NativeCommand {
 public:
  explicit NativeCommand(CommandImpl impl) : impl_(impl) {}
  nb::object call(nb::handle self, nb::args args, nb::kwargs kwargs) const;

 private:
  CommandImpl impl_;
};

// Sets __signature__, __annotations__, __name__, __qualname__, __doc__ and __module__ on `command`.
void describe_command(nb::handle command, const CommandSpec& spec);

template <class Tag>
struct TaggedCommand : NativeCommand {
  using NativeCommand::NativeCommand;
};

template <class Tag>
nb::object make_command(nb::module_& m, const CommandSpec& spec) {
  using Command = TaggedCommand<Tag>;
  if (!nb::type<Command>().is_valid()) {
    const std::string type_name = "_" + spec.name + "_command";
    nb::class_<Command> cls(m, type_name.c_str(), nb::dynamic_attr());
    cls.def("__call__", [](nb::pointer_and_handle<Command> self, nb::args args, nb::kwargs kwargs) {
      return self.p->call(self.h, std::move(args), std::move(kwargs));
    });
    // The class stays registered for the life of the process without being a module name.
    cls.inc_ref();
    nb::delattr(m, type_name.c_str());
  }
  nb::object command = nb::cast(Command(spec.impl));
  describe_command(command, spec);
  return command;
}

}  // namespace photonyx::host
