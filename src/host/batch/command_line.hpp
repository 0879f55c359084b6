// Checks that only the command line makes: Typer runs them while it parses the arguments (as
// parameter callbacks), before it calls the command, and never when the command function is called
// from Python, which keeps the errors its contract gives. A refusal is the command line's usage
// error, exit status 2, with one line that says what to give instead.
//
//   struct PdkCheck {};
//   nb::object check = make_line_check<PdkCheck>(m, "pdk", [](const LineCheck& c) -> nb::object {
//     if (c.value.is_none()) raise_usage_error("...", "'--pdk'");
//     return c.value;
//   });
//   parameter.marker_options["callback"] = check;     // typer.Option(callback=check)
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "host/function.hpp"
#include "host/services.hpp"

namespace photonyx::host::batch {

namespace nb = nanobind;

// What Typer hands a parameter callback: the click context, the parameter and its value.
struct LineCheck {
  nb::object context;
  nb::object parameter;
  nb::object value;

  // True while the command line is only being read for shell completion: nothing is refused then.
  bool completing() const;
  // True when the value is the parameter's default, not given on the command line.
  bool defaulted() const;
};

using LineCheckImpl = nb::object (*)(const LineCheck& check);

// The signature Typer reads to hand the callback its context and parameter: (context:
// typer.Context, parameter: typer.CallbackParam, value).
FunctionDescription<LineCheck> describe_line_check(const char* name, LineCheckImpl impl);

template <class Tag>
nb::object make_line_check(nb::module_& m, const char* name, LineCheckImpl impl) {
  return make_function<Tag>(m, describe_line_check(name, impl));
}

// The project as a command-line check finds it from the working directory.
struct ProjectLookup {
  std::optional<std::string> root;  // the project's directory, when there is one
  std::string missing;              // otherwise the host's reason, e.g. "no photonyx project found from /tmp: ..."
  // The host could not tell (a project whose pyproject.toml cannot be read): the check lets the
  // value pass, and the command reports the host's error as for any command.
  bool unknown = false;
};

// find_tessel_project_dir(), told apart: a project, none (the host's FileNotFoundError), or an
// error of another kind.
ProjectLookup look_up_project(const Services& host);

// The --on-error check of both commands: a policy that the argument check would refuse (its
// ValueError, Part of the Python function's contract) is the command line's usage error naming the
// accepted values; " Stop " passes, as the argument check takes it.
nb::object check_on_error(const LineCheck& check);

}  // namespace photonyx::host::batch
