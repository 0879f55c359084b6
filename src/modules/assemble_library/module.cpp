// photonyx.core.cli.assemble_library: binds the host names, reads the settings' PDK default once and
// registers the `assemble_library` command with the host's Typer app.
#include <nanobind/nanobind.h>

#include "host/batch/command_module.hpp"
#include "host/batch/dask_executor.hpp"
#include "host/module_init.hpp"
#include "modules/assemble_library/library.hpp"

namespace nb = nanobind;
namespace batch = photonyx::host::batch;
namespace host = photonyx::host;
namespace library = photonyx::cli::library;

namespace {

// Empty tag type: add_command takes it as its template argument, and nothing is ever stored in it.
struct LibraryModule {};

constexpr const char* kModuleName = "photonyx.core.cli.assemble_library";

constexpr const char* kDoc =
    "Build every cell of a PDK into a GDSII file, a ports JSON file and a log.\n\n"
    "The PDK is activated and its cells are built in the PDK's own order, into PATH/gds/pdk (ports in "
    "PATH/gds/pdk/ports) and PATH/log/pdk. Everything a cell prints goes to its log; the console shows one "
    "line per cell.";

// Each call makes a new dict, so the show_default entry added for the pdk parameter does not reach
// the options of path.
nb::dict checked_by(nb::object check) {
  nb::dict options;
  options["callback"] = std::move(check);
  return options;
}

// Each row ties a parameter to a member of CommandArguments, which run_command later reads, so a
// new option needs both a row here and a member there. The executor's own parameters are appended
// after these rows.
host::CommandDescription<batch::CommandArguments> describe_command(nb::module_& m, nb::object default_pdk) {
  using Arguments = batch::CommandArguments;
  // PdkCheck, like PathCheck below, is declared inside the template argument and never defined. It
  // only gives each check a template instantiation of its own.
  nb::dict pdk_options = checked_by(batch::make_line_check<struct PdkCheck>(m, "pdk", &library::check_pdk));
  // The value was read from the settings at load time, so the help leaves it out and the
  // description names the default in words.
  pdk_options["show_default"] = false;
  // One row per parameter, in the command's order.
  // clang-format off
  batch::CommandParameters parameters{
      {"path", &Arguments::path, true, batch::text_type(), nb::str("build"),
       "The build directory; 'build' or an empty text means the folder 'build' of the current project.", {},
       checked_by(batch::make_line_check<struct PathCheck>(m, "path", &library::check_path))},
      {"pdk", &Arguments::pdk, false, batch::text_type(), std::move(default_pdk),
       "The PDK whose cells are built (default: the project's PDK); found by its name, trimmed, in any case.", {},
       pdk_options},
      batch::on_error_parameter(m),
      {"skip_existing", &Arguments::skip_existing, false, batch::bool_type(), nb::bool_(true),
       "Skip every cell whose GDSII file already exists; --no-skip-existing builds them again.", {},
       batch::flag_options()},
      batch::fail_on_error_parameter(),
  };
  // clang-format on
  batch::add_executor_parameters(parameters);
  // The result is never because run_command has no normal return: it ends in raise_exit or
  // rethrows an error.
  return {"assemble_library",         kModuleName,          kDoc, std::move(parameters),
          host::CommandResult::never, &library::run_command};
}

}  // namespace

PHOTONYX_MODULE(assemble_library, m) {
  const batch::CommandModule module(
      m, kModuleName,
      {"SETTINGS", "s", "find_tessel_project_dir", "import_pdk", "maybe_open", "try_get_ports", "app", "logger", "mw"});
  nb::object default_pdk = module.default_pdk();

  m.def("_validate_assemble_library_args", &library::validate_args, nb::arg("path").none(), nb::arg("pdk").none(),
        nb::arg("on_error").none(),
        "Checks and normalises the command's arguments; returns (build directory, PDK name, policy).");

  // A Dask worker's side of a cell (photonyx.core.cli.dask_cells): not for callers of their own.
  m.def("_build_on_worker", &library::build_on_worker, nb::arg("index"), nb::arg("spec"), nb::arg("factory").none(),
        nb::arg("retry"), "Builds one cell of a run on a Dask worker; returns its result, encoded.");
  m.def("_committed_on_worker", &photonyx::host::batch::committed_on_worker, nb::arg("spec"), nb::arg("started_ns"),
        "For a retried cell: None unless this run already built it; else whether its ports file is there.");
  module.add_command<LibraryModule>(describe_command(m, std::move(default_pdk)));
}
