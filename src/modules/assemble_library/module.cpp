// photonyx.core.cli.assemble_library: binds the host names, reads the settings' PDK default once and
// registers the `assemble_library` command with the host's Typer app.
#include <nanobind/nanobind.h>

#include "modules/assemble_library/library.hpp"
#include "host/batch/iter_cells.hpp"
#include "host/command.hpp"
#include "host/module_init.hpp"
#include "host/platform.hpp"
#include "host/services.hpp"

namespace nb = nanobind;
namespace library = photonyx::cli::library;
namespace host = photonyx::host;

namespace {

struct LibraryModule {};

constexpr const char* kModuleName = "photonyx.core.cli.assemble_library";

constexpr const char* kDoc =
    "Build every cell of a PDK into a GDSII file, a ports JSON file and a log.\n\n"
    "The PDK is activated and its cells are built in the PDK's own order, into PATH/gds/pdk (ports in "
    "PATH/gds/pdk/ports) and PATH/log/pdk. Everything a cell prints goes to its log; the console shows one "
    "line per cell. Exit status: 0 when every cell was built, skipped or failed under 'continue'; 1 when a "
    "cell failed under 'stop'; 2 when a cell gave neither a component nor an error.";

host::CommandDescription<library::CommandArguments> describe_command(nb::object default_pdk) {
  using Arguments = library::CommandArguments;
  nb::object str = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  nb::object boolean = nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type));
  std::vector<host::CommandParameter<Arguments>> parameters{
      {"path", &Arguments::path, true, str, nb::str("build"),
       "The build directory; 'build' or an empty text means the folder 'build' of the current project.", {}},
      {"pdk", &Arguments::pdk, false, str, std::move(default_pdk),
       "The PDK whose cells are built (default: the project's PDK); trimmed and lower-cased.", {}},
      {"on_error", &Arguments::on_error, false, str, nb::str("continue"),
       "What a failed cell does: 'continue' with the next cell, or 'stop' the command with exit status 1.", {}},
      {"skip_existing", &Arguments::skip_existing, false, boolean, nb::bool_(true),
       "Skip every cell whose GDSII file already exists; --no-skip-existing builds them again.", {}},
  };
  return {"assemble_library", kModuleName, kDoc, std::move(parameters), true, &library::run_command};
}

}  // namespace

PHOTONYX_MODULE(assemble_library, m) {
  host::load_platform();
  library::set_module(m);
  host::bind_host_names(m, {"SETTINGS", "s", "find_tessel_project_dir", "import_pdk", "maybe_open", "try_get_ports",
                            "app", "logger", "mw"});

  // The default comes from the settings once, now; later changes to the settings do not move it.
  nb::object default_pdk = m.attr("SETTINGS").attr("pdk").attr("name");
  if (!default_pdk.is_none() && !PyUnicode_Check(default_pdk.ptr())) {
    host::raise_error(PyExc_TypeError, std::string(kModuleName) +
                                           ": the default PDK name SETTINGS.pdk.name must be a text or None, not " +
                                           host::type_name_of(default_pdk));
  }

  m.def("_validate_assemble_library_args", &library::validate_args, nb::arg("path").none(), nb::arg("pdk").none(),
        nb::arg("on_error").none(),
        "Checks and normalises the command's arguments; returns (build directory, PDK name, policy).");
  photonyx::cli::bind_iter_cells<LibraryModule>(m);

  nb::object command = host::make_command<LibraryModule>(m, describe_command(default_pdk));
  m.attr("assemble_library") = m.attr("app").attr("command")()(command);
}
