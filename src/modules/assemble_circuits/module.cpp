// photonyx.core.cli.assemble_circuits: binds the host names, reads the settings' defaults once and
// registers the `assemble_circuits` command with the host's Typer app.
#include <nanobind/nanobind.h>

#include "modules/assemble_circuits/circuits.hpp"
#include "host/batch/iter_cells.hpp"
#include "host/command.hpp"
#include "host/module_init.hpp"
#include "host/platform.hpp"
#include "host/services.hpp"

namespace nb = nanobind;
namespace circuits = photonyx::cli::circuits;
namespace host = photonyx::host;

namespace {

struct CircuitsModule {};

constexpr const char* kModuleName = "photonyx.core.cli.assemble_circuits";

constexpr const char* kDoc =
    "Build every cell of the current project into a GDSII file, a ports JSON file and a log.\n\n"
    "The project's own cells of the active PDK are built in natural order of their names. Their files go "
    "to build/gds (ports in a 'ports' folder beside each GDSII file) and build/log next to the project "
    "folder, mirroring its source folders. While the command runs, an empty NAME.busy.log marks each cell "
    "still to be built. Everything a cell prints goes to its log; the console shows one line per built cell.";

host::CommandDescription<circuits::CommandArguments> describe_command(nb::object default_path, nb::object default_pdk) {
  using Arguments = circuits::CommandArguments;
  nb::object str = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  nb::object boolean = nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type));
  std::vector<host::CommandParameter<Arguments>> parameters{
      {"path", &Arguments::path, true, str, std::move(default_path),
       "The project folder, or a file inside it. The project's name stands for the project's own folder.", {}},
      {"pdk", &Arguments::pdk, false, str, std::move(default_pdk),
       "The PDK to activate for the build (default: the project's PDK).", {}},
      {"on_error", &Arguments::on_error, false, str, nb::str("continue"),
       "What a failed cell does: 'continue' with the next cell, or 'stop' the command with exit status 1.", {}},
      {"skip_existing", &Arguments::skip_existing, false, boolean, nb::bool_(false),
       "Skip every cell whose GDSII file already exists.", {"--skip-existing"}},
  };
  return {"assemble_circuits", kModuleName, kDoc, std::move(parameters), false, &circuits::run_command};
}

}  // namespace

PHOTONYX_MODULE(assemble_circuits, m) {
  host::load_platform();
  circuits::set_module(m);
  host::bind_host_names(m, {"SETTINGS", "s", "find_tessel_project_dir", "cli_environment", "get_active_pdk",
                            "get_custom_cell_names", "get_cell_path", "get_yaml_paths", "get_yaml_cell_name",
                            "import_python_modules", "_get_cells", "get_module", "maybe_open", "maybe",
                            "try_get_ports", "app", "logger", "mw", "cell_from_yaml_template"});

  // The defaults come from the settings once, now; later changes to the settings do not move them.
  nb::object settings = m.attr("SETTINGS");
  nb::object default_path = settings.attr("name");
  nb::object default_pdk = settings.attr("pdk").attr("name");
  if (!default_pdk.is_none() && !PyUnicode_Check(default_pdk.ptr())) {
    host::raise_error(PyExc_TypeError, std::string(kModuleName) +
                                           ": the default PDK name SETTINGS.pdk.name must be a text or None, not " +
                                           host::type_name_of(default_pdk));
  }

  m.def("_validate_assemble_circuits_args", &circuits::validate_args, nb::arg("path").none(), nb::arg("on_error").none(),
        "Checks and normalises the command's path and on-error policy; returns (project folder, policy).");
  m.def("get_yaml_cells", &circuits::get_yaml_cells, nb::arg("folder").none(), nb::arg("paths").none() = nb::none(),
        "The cell factories of the YAML circuit templates of `folder`, by template path.");
  m.def("get_python_cells", &circuits::get_python_cells, nb::arg("folder").none(),
        "The cell factories defined by the source modules of `folder`, by module file path.");
  photonyx::cli::bind_iter_cells<CircuitsModule>(m);

  nb::object command = host::make_command<CircuitsModule>(m, describe_command(default_path, default_pdk));
  m.attr("assemble_circuits") = m.attr("app").attr("command")()(command);
}
