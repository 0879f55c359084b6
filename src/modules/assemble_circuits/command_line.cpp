// What the command line checks before it calls the circuit command: that there is a project to
// build, that PATH is there, and that some PDK is named.
#include "host/objects.hpp"
#include "host/platform.hpp"
#include "modules/assemble_circuits/circuits.hpp"

namespace photonyx::cli::circuits {
namespace {

namespace batch = host::batch;

[[noreturn]] void no_project(const batch::ProjectLookup& project, const char* hint) {
  host::raise_usage_error("there is no project to build here (" + project.missing +
                              "): run assemble-circuits in the project's folder or below it",
                          hint);
}

}  // namespace

nb::object check_path(const batch::LineCheck& check) {
  if (check.completing() || !host::is_text(check.value)) return check.value;
  const host::Services host = batch::services();
  const batch::ProjectLookup project = batch::look_up_project(host);
  if (project.unknown) return check.value;
  if (!project.root) no_project(project, "'path'");
  // The project's name stands for the project wherever the command runs (the command maps it).
  nb::object name = host.settings().attr("name");
  if (host::is_text(name) && host::same_text(check.value, name)) return check.value;
  if (!host::path_exists(host::path_bytes(check.value))) {
    host::raise_usage_error(host::utf8(host::repr_of(check.value)) + " does not exist (a relative PATH is taken from " +
                                host::current_directory() + ")",
                            "'path'");
  }
  return check.value;
}

nb::object check_pdk(const batch::LineCheck& check) {
  if (check.completing() || !check.value.is_none()) return check.value;
  const batch::ProjectLookup project = batch::look_up_project(batch::services());
  if (project.unknown) return check.value;
  if (!project.root) no_project(project, "'--pdk'");
  host::raise_usage_error(
      "the project in " + *project.root + " names no PDK in its settings: name the PDK to build with --pdk NAME",
      "'--pdk'");
}

}  // namespace photonyx::cli::circuits
