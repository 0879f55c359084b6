// Set-up of the circuit command: argument checks, the command environment, the build roots.
#include <memory>

#include "core/batch/paths.hpp"
#include "core/common/errors.hpp"
#include "host/batch/executors.hpp"
#include "host/batch/policy.hpp"
#include "host/objects.hpp"
#include "host/platform.hpp"
#include "modules/assemble_circuits/circuits.hpp"

namespace photonyx::cli::circuits {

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

nb::object run_command(const host::batch::CommandArguments& arguments) {
  host::require_text(arguments.pdk, "assemble_circuits: 'pdk'");
  host::require_text(arguments.on_error, "assemble_circuits: 'on_error'");

  const host::Services host = host::batch::services();
  host::batch::RunSettings settings;
  settings.command = "assemble-circuits";
  settings.arguments = host::batch::report_arguments(arguments);
  settings.skip_existing = arguments.skip_existing;
  settings.fail_on_error = arguments.fail_on_error;
  const host::batch::ExecutorOptions executor_options = host::batch::executor_options(arguments, "assemble_circuits");
  host::batch::BatchRun run(std::move(settings));
  try {
    BuildPlan plan;
    // Set-up runs inside the host's command environment, which activates the PDK named by `pdk` and
    // sees any error raised here when it is left.
    host::with_context(host.cli_environment(arguments.pdk), [&](nb::handle) {
      nb::tuple checked =
          host::unpack(host.lookup("_validate_assemble_circuits_args")(arguments.path, arguments.on_error), 2);
      plan.pics_path = host::fs_path(checked[0], "project folder");
      run.set_stop_on_error(host::batch::stops_on_error(checked[1]));
      const std::string build = paths::join(paths::dirname(plan.pics_path), "build");
      plan.out_dir = paths::join(build, "gds");
      plan.log_dir = paths::join(build, "log");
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
