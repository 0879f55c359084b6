/*
 * Gives a C++ function the look of a Python command function and forwards calls to it.
 * describe_command builds an inspect.Signature from the spec and stores it on the callable. call
 * then binds each call's arguments through that stored signature, so the description must be set
 * before the first call.
 */
#include "core/host/command.hpp"

#include "core/host/platform.hpp"

namespace photonyx::host {

nb::object NativeCommand::call(nb::handle self, nb::args args, nb::kwargs kwargs) const {
  // The signature is read from the object each time, so the callable stays what it describes.
  nb::object bound = self.attr("__signature__").attr("bind")(*args, **kwargs);
  // bind leaves omitted parameters out of `arguments`; without this step the implementation would
  // miss their names.
  bound.attr("apply_defaults")();
  return impl_(nb::dict(bound.attr("arguments")));
}

void describe_command(nb::handle command, const CommandSpec& spec) {
  nb::module_ inspect = nb::module_::import_("inspect");
  nb::module_ typer = nb::module_::import_("typer");
  nb::object annotated = nb::module_::import_("typing").attr("Annotated");
  nb::object parameter = inspect.attr("Parameter");
  // Options get this kind too, so a direct Python call may pass them by position, in the order of
  // spec.parameters.
  nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");

  nb::list parameters;
  nb::dict annotations;
  for (const CommandParameter& p : spec.parameters) {
    nb::object marker;
    if (p.positional) {
      marker = typer.attr("Argument")(nb::arg("help") = p.help);
    } else {
      nb::list names;
      for (const std::string& n : p.option_names) names.append(make_text(n));
      marker = typer.attr("Option")(*nb::tuple(names), nb::arg("help") = p.help);
    }
    nb::object annotation = annotated[nb::make_tuple(p.type, marker)];
    parameters.append(parameter(make_text(p.name), kind, nb::arg("default") = p.default_value,
                                nb::arg("annotation") = annotation));
    annotations[make_text(p.name)] = annotation;
  }

  nb::object signature = inspect.attr("Signature");
  // Signature.empty means no annotation was declared, which Python keeps distinct from an
  // annotation of None.
  nb::object return_annotation = spec.declares_none_result ? nb::none() : signature.attr("empty");
  if (spec.declares_none_result) annotations["return"] = nb::none();

  command.attr("__signature__") = signature(parameters, nb::arg("return_annotation") = return_annotation);
  command.attr("__annotations__") = annotations;
  command.attr("__name__") = make_text(spec.name);
  command.attr("__qualname__") = make_text(spec.name);
  command.attr("__doc__") = make_text(spec.doc);
  command.attr("__module__") = make_text(spec.module);
}

}  // namespace photonyx::host
