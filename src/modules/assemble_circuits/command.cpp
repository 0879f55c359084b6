// Set-up of the circuit command: argument checks, the project and what PATH names in it, the
// command environment, the build roots.
#include <memory>

#include "core/batch/paths.hpp"
#include "core/common/errors.hpp"
#include "host/batch/executors.hpp"
#include "host/batch/policy.hpp"
#include "host/objects.hpp"
#include "host/platform.hpp"
#include "modules/assemble_circuits/circuits.hpp"

namespace photonyx::cli::circuits {
namespace {

// How a message shows what the user gave for PATH, and where it led.
std::string shown_path(nb::handle given, const std::string& checked) {
  const std::string text = host::utf8(host::repr_of(given));
  return checked.empty() || host::path_bytes(given) == checked ? text : text + " (" + checked + ")";
}

}  // namespace

nb::tuple validate_args(nb::handle path, nb::handle on_error) {
  host::require_text(path, "_validate_assemble_circuits_args: 'path'");
  host::require_text(on_error, "_validate_assemble_circuits_args: 'on_error'");
  nb::str policy = host::batch::normalised_policy(on_error);

  std::string where = host::path_bytes(path);
  if (!host::path_exists(where)) throw photonyx::ValueError("Path does not exist.");

  // The project name stands for the project's own folder, wherever the command runs from. The
  // existence check above still ran against the working directory, as the host's users expect.
  const host::Services host = host::batch::services();
  nb::object project_name = host.settings().attr("name");
  if (host::is_text(project_name) && host::same_text(path, project_name)) {
    where = paths::join(host.find_tessel_project_dir(), host::path_bytes(project_name));
  }

  where = host::absolute_path(where);
  if (host::is_regular_file(where)) where = paths::dirname(where);
  return nb::make_tuple(host::path_text(where), policy);
}

std::optional<Project> find_project(const host::Services& host) {
  Project project;
  try {
    project.root = host.find_tessel_project_dir();
  } catch (nb::python_error& e) {
    if (!host::is_general_error(e)) throw;
    return std::nullopt;
  }
  nb::object name = host.settings().attr("name");
  if (!host::is_text(name)) return std::nullopt;
  project.cells = host::absolute_path(paths::join(project.root, host::path_bytes(name)));
  const std::string build = paths::join(paths::dirname(project.cells), "build");
  project.gds_dir = paths::join(build, "gds");
  project.log_dir = paths::join(build, "log");
  return project;
}

std::string cells_below(const Project& project, const std::string& checked, nb::handle given) {
  // Compared with links resolved: the host finds the project from the working directory, whose
  // path has none, while a PATH may reach the same folder through one.
  const std::string real = host::real_path(checked);
  const std::string root = host::real_path(project.root);
  const std::string cells = host::real_path(project.cells);
  if (real == root || real == cells) return {};
  if (paths::is_within(real, cells)) return real;
  if (paths::is_within(real, root)) {
    host::raise_usage_error(shown_path(given, checked) + " is in the project " + project.root +
                                " but not in its cell folder " + project.cells +
                                ": give the project, its cell folder or a folder below that",
                            "'path'");
  }
  host::raise_usage_error(shown_path(given, checked) + " is outside the project " + project.root +
                              ", which the command found from the working directory " + host::current_directory() +
                              ": give a folder of that project, or run the command in the project you mean",
                          "'path'");
}

nb::object run_command(const host::batch::CommandArguments& arguments) {
  host::require_text(arguments.pdk, "assemble_circuits: 'pdk'");
  host::require_text(arguments.on_error, "assemble_circuits: 'on_error'");

  const host::Services host = host::batch::services();
  host::batch::RunSettings settings;
  settings.command = "assemble-circuits";
  settings.arguments = host::batch::report_arguments(arguments);
  settings.skip_existing = arguments.skip_existing;
  settings.fail_on_error = arguments.fail_on_error;
  settings.skip_unchanged = arguments.skip_unchanged;
  settings.explain = arguments.explain;
  settings.shard = host::batch::shard_of(arguments.shard, "assemble_circuits");
  host::batch::ExecutorOptions executor_options = host::batch::executor_options(arguments, "assemble_circuits");
  executor_options.module = "photonyx.core.cli.assemble_circuits";
  executor_options.pdk = arguments.pdk;
  host::batch::BatchRun run(std::move(settings));
  try {
    // The build tree is known before the set-up, so that a set-up that fails (a project whose
    // sources the host cannot discover) leaves its report there too, not an earlier run's.
    const std::optional<Project> project = find_project(host);
    if (project) run.set_folders(project->gds_dir, project->log_dir);

    BuildPlan plan;
    // Set-up runs inside the host's command environment, which activates the PDK named by `pdk` and
    // sees any error raised here when it is left.
    host::with_context(host.cli_environment(arguments.pdk), [&](nb::handle) {
      nb::object path = arguments.path;
      // The project's name names the project from anywhere in it; from a folder that holds no
      // entry of that name the argument check would not find it.
      nb::object name = host.settings().attr("name");
      if (project && host::is_text(path) && host::is_text(name) && host::same_text(path, name) &&
          !host::path_exists(host::path_bytes(path))) {
        path = host::path_text(project->cells);
      }
      nb::tuple checked = host::unpack(host.lookup("_validate_assemble_circuits_args")(path, arguments.on_error), 2);
      const std::string folder = host::fs_path(checked[0], "project folder");
      run.set_stop_on_error(host::batch::stops_on_error(checked[1]));
      // PATH means a part of the current project, built into the project's own tree: the project
      // itself, or the cells below one of its folders.
      if (!project) {
        host.find_tessel_project_dir();  // no project: the host's own error
        throw photonyx::RuntimeError(
            "assemble_circuits: no project to build: SETTINGS.name must be a text, the name of its cell folder");
      }
      plan.subset = cells_below(*project, folder, arguments.path);
      plan.pics_path = project->cells;
      plan.real_pics_path = host::real_path(project->cells);
      plan.out_dir = project->gds_dir;
      plan.log_dir = project->log_dir;
      plan.pdk = host.get_active_pdk();
    });
    if (!plan.pdk.is_valid()) {
      // The environment absorbed an error of the set-up: there is nothing to build from.
      throw photonyx::RuntimeError(
          "assemble_circuits: set-up did not complete (the command environment absorbed its error), so there is "
          "no project folder or PDK to build from");
    }
    run.set_folders(plan.out_dir, plan.log_dir);
    plan.custom_cell_names = host.get_custom_cell_names(plan.pdk);
    // Without --fail-on-error a run that was not stopped ends normally, whatever failed.
    const int status = build_cells(plan, executor_options, run);
    if (status != 0) host::raise_exit(status);
    return nb::none();
  } catch (...) {
    run.end_abnormally(std::current_exception());
    throw;
  }
}

}  // namespace photonyx::cli::circuits
