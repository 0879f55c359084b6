// photonyx.core.cli.assemble_circuits: binds the host names, reads the settings' defaults once and
// registers the `assemble_circuits` command with the host's Typer app.
#include <nanobind/nanobind.h>

#include "host/batch/command_module.hpp"
#include "host/batch/dask_executor.hpp"
#include "host/module_init.hpp"
#include "modules/assemble_circuits/circuits.hpp"

namespace nb = nanobind;
namespace batch = photonyx::host::batch;
namespace circuits = photonyx::cli::circuits;
namespace host = photonyx::host;

namespace {

struct CircuitsModule {};

constexpr const char* kModuleName = "photonyx.core.cli.assemble_circuits";

constexpr const char* kDoc =
    "Build every cell of the current project into a GDSII file, a ports JSON file and a log.\n\n"
    "The project's own cells of the active PDK (or those below the folder PATH names) are built in natural "
    "order of their names. Their files go to build/gds (ports in a 'ports' folder beside each GDSII file) "
    "and build/log next to the project's cell folder, mirroring its source folders. While the command "
    "runs, an empty NAME.busy.log marks each cell still to be built. Everything a cell prints goes to its "
    "log; the console shows one line per built cell.";

// Typer's marker options of a parameter that the command line checks with `check`.
nb::dict checked_by(nb::object check, bool show_default = true) {
  nb::dict options;
  options["callback"] = std::move(check);
  if (!show_default) options["show_default"] = false;
  return options;
}

host::CommandDescription<batch::CommandArguments> describe_command(nb::module_& m, nb::object default_path,
                                                                   nb::object default_pdk) {
  using Arguments = batch::CommandArguments;
  // The default path is the project's name, read when the module loaded: outside a project that is
  // a placeholder, which --help does not show.
  nb::dict path_options = checked_by(batch::make_line_check<struct PathCheck>(m, "path", &circuits::check_path), false);
  nb::dict pdk_options = checked_by(batch::make_line_check<struct PdkCheck>(m, "pdk", &circuits::check_pdk), false);
  // One row per parameter, in the command's order.
  // clang-format off
  batch::CommandParameters parameters{
      {"path", &Arguments::path, true, batch::text_type(), std::move(default_path),
       "What to build: the project (its folder, or its cell folder: the default, found from the working directory "
       "up), or a folder below the cell folder, whose cells alone are built. A file stands for its folder. The "
       "files always go to the project's build tree.", {}, path_options},
      {"pdk", &Arguments::pdk, false, batch::text_type(), std::move(default_pdk),
       "The PDK to activate for the build (default: the project's PDK).", {}, pdk_options},
      batch::on_error_parameter(m),
      {"skip_existing", &Arguments::skip_existing, false, batch::bool_type(), nb::bool_(false),
       "Skip every cell whose GDSII file already exists.", {"--skip-existing"}, batch::flag_options()},
      batch::fail_on_error_parameter(),
  };
  // clang-format on
  batch::add_executor_parameters(parameters);
  return {"assemble_circuits",       kModuleName,           kDoc, std::move(parameters),
          host::CommandResult::none, &circuits::run_command};
}

}  // namespace

PHOTONYX_MODULE(assemble_circuits, m) {
  const batch::CommandModule module(
      m, kModuleName,
      {"SETTINGS", "s", "find_tessel_project_dir", "cli_environment", "get_active_pdk", "get_custom_cell_names",
       "get_cell_path", "get_yaml_paths", "get_yaml_cell_name", "import_python_modules", "_get_cells", "get_module",
       "maybe_open", "maybe", "try_get_ports", "app", "logger", "mw", "cell_from_yaml_template"});

  // The defaults come from the settings once, now; later changes to the settings do not move them.
  nb::object default_path = module.settings().attr("name");
  nb::object default_pdk = module.default_pdk();

  m.def("_validate_assemble_circuits_args", &circuits::validate_args, nb::arg("path").none(),
        nb::arg("on_error").none(),
        "Checks and normalises the command's path and on-error policy; returns (project folder, policy).");
  // The signatures a type checker sees: the host's listing takes a folder as text or a path, and
  // `paths` as one path or several; each result maps a source file to its cell factories.
  m.def("get_yaml_cells", &circuits::get_yaml_cells, nb::arg("folder").none(), nb::arg("paths").none() = nb::none(),
        nb::sig("def get_yaml_cells(folder: str | os.PathLike[str], paths: str | os.PathLike[str] | "
                "collections.abc.Iterable[str | os.PathLike[str]] | None = None) -> "
                "dict[str, list[collections.abc.Callable[[], typing.Any]]]"),
        "The cell factories of the YAML circuit templates of `folder`, by template path.");
  m.def("get_python_cells", &circuits::get_python_cells, nb::arg("folder").none(),
        nb::sig("def get_python_cells(folder: str | os.PathLike[str]) -> "
                "dict[str, list[collections.abc.Callable[[], typing.Any]]]"),
        "The cell factories defined by the source modules of `folder`, by module file path.");

  // A Dask worker's side of a cell (photonyx.core.cli.dask_cells): not for callers of their own.
  m.def("_build_on_worker", &circuits::build_on_worker, nb::arg("index"), nb::arg("spec"), nb::arg("factory").none(),
        nb::arg("retry"), "Builds one cell of a run on a Dask worker; returns its result, encoded.");
  m.def("_committed_on_worker", &photonyx::host::batch::committed_on_worker, nb::arg("spec"), nb::arg("started_ns"),
        "For a retried cell: None unless this run already built it; else whether its ports file is there.");
  module.add_command<CircuitsModule>(describe_command(m, std::move(default_path), std::move(default_pdk)));
}
