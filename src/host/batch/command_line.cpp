/*
 * Implements the --on-error check, the project lookup for such checks, and the signature through
 * which Typer calls them. The description ties each of the three arguments to a LineCheck field,
 * and the implementation then reads the filled LineCheck.
 */
#include "host/batch/command_line.hpp"

#include "host/batch/policy.hpp"
#include "host/objects.hpp"
#include "host/platform.hpp"

namespace photonyx::host::batch {

bool LineCheck::completing() const { return truth(nb::getattr(context, "resilient_parsing", nb::bool_(false))); }

bool LineCheck::defaulted() const {
  // The source is None when click recorded none for this parameter; otherwise it is an enum
  // member, compared by its name.
  nb::object source = context.attr("get_parameter_source")(parameter.attr("name"));
  return !source.is_none() && utf8(nb::str(source.attr("name"))) == "DEFAULT";
}

FunctionDescription<LineCheck> describe_line_check(const char* name, LineCheckImpl impl) {
  nb::module_ typer = nb::module_::import_("typer");
  nb::object any = nb::module_::import_("typing").attr("Any");
  const std::string doc = std::string("The command line's check of ") + name + ".";
  return {std::string("_check_") + name,
          "photonyx.core.cli",
          doc,
          {{"context", &LineCheck::context, typer.attr("Context"), nb::object()},
           {"parameter", &LineCheck::parameter, typer.attr("CallbackParam"), nb::object()},
           {"value", &LineCheck::value, any, nb::object()}},
          any,
          impl};
}

ProjectLookup look_up_project(const Services& host) {
  // Ends in one of three states: root set, missing filled, or unknown true.
  ProjectLookup found;
  // A host that keeps why it could not read the project's settings (the stand-in's SETTINGS.error)
  // reports that itself, for every command.
  if (!nb::getattr(host.settings(), "error", nb::none()).is_none()) {
    found.unknown = true;
    return found;
  }
  try {
    found.root = host.find_tessel_project_dir();
  } catch (nb::python_error& e) {
    // Tested first, so that an exception which is no general error passes on instead of becoming a
    // lookup result.
    if (!is_general_error(e)) throw;
    if (e.matches(PyExc_FileNotFoundError)) {
      found.missing = utf8(text_of(e.value()));
    } else {
      found.unknown = true;
    }
  }
  return found;
}

nb::object check_on_error(const LineCheck& check) {
  if (check.completing() || !is_text(check.value)) return check.value;
  try {
    // The normalised text is dropped, since only the ValueError matters: " Stop " goes on to the
    // command as typed.
    normalised_policy(check.value);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    raise_usage_error(utf8(repr_of(check.value)) + " is not one of 'continue', 'stop'", "'--on-error'");
  }
  return check.value;
}

}  // namespace photonyx::host::batch
