/*
 * Turns a command parameter's description into the `Annotated` form that Typer reads, and a
 * command's declared result into its return annotation.
 */
#include "host/command.hpp"

#include "host/platform.hpp"

namespace photonyx::host {

nb::object typer_annotation(nb::handle type, bool positional, const std::string& help,
                            const std::vector<std::string>& option_names, nb::handle options, nb::handle checked_type) {
  nb::module_ typer = nb::module_::import_("typer");
  nb::object annotated = nb::module_::import_("typing").attr("Annotated");
  nb::dict keywords;
  keywords["help"] = make_text(help);
  // Merged after `help` is set, so a `help` key among the options would replace the text passed
  // in.
  if (options.is_valid()) keywords.attr("update")(options);
  nb::object marker;
  if (positional) {
    marker = typer.attr("Argument")(**keywords);
  } else {
    nb::list names;
    for (const std::string& n : option_names) names.append(make_text(n));
    marker = typer.attr("Option")(*nb::tuple(names), **keywords);
  }
  // The subscript is a tuple, so Python sees `Annotated[type, marker, checked_type]`, with the
  // marker first among the metadata.
  if (checked_type.is_valid()) return annotated[nb::make_tuple(type, marker, checked_type)];
  return annotated[nb::make_tuple(type, marker)];
}

nb::object command_return_annotation(CommandResult result) {
  if (result == CommandResult::never) return nb::module_::import_("typing").attr("NoReturn");
  return nb::none();
}

}  // namespace photonyx::host
