#include "host/command.hpp"

#include "host/platform.hpp"

namespace photonyx::host {

FunctionSpec command_function_spec(const CommandSpec& spec) {
  nb::module_ typer = nb::module_::import_("typer");
  nb::object annotated = nb::module_::import_("typing").attr("Annotated");

  FunctionSpec function;
  function.name = spec.name;
  function.module = spec.module;
  function.doc = spec.doc;
  function.impl = spec.impl;
  // No declared result is inspect's "empty"; None declares that the command returns nothing.
  function.return_annotation =
      spec.declares_none_result ? nb::none() : nb::module_::import_("inspect").attr("Signature").attr("empty");
  for (const CommandParameter& p : spec.parameters) {
    nb::object marker;
    if (p.positional) {
      marker = typer.attr("Argument")(nb::arg("help") = p.help);
    } else {
      nb::list names;
      for (const std::string& n : p.option_names) names.append(make_text(n));
      marker = typer.attr("Option")(*nb::tuple(names), nb::arg("help") = p.help);
    }
    function.parameters.push_back({p.name, annotated[nb::make_tuple(p.type, marker)], p.default_value});
  }
  return function;
}

}  // namespace photonyx::host
