// Typed calls to the host application's services and its layout library.
//
// A command module binds the host names it uses as its own attributes when it loads
// (bind_host_names). Every call below looks its name up on that module at call time, so a host, or
// a test with monkeypatch, can substitute any one of them; the objects are used by duck typing only.
//
//   nb::module_ m = ...;                                   // in NB_MODULE
//   host::bind_host_names(m, {"SETTINGS", "s", "get_cell_path", "logger"});
//   host::Services host(m);
//   std::string where = host.get_cell_path(factory);       // looks up m.get_cell_path now
//   host.log_info(text);
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>

namespace photonyx::host {

namespace nb = nanobind;

// Imports photonyx.settings, photonyx.core.shared, photonyx.core.netlist, photonyx.core.cli.app and
// maskwright, and binds each of `names` as an attribute of `module`:
//   SETTINGS and s              photonyx.settings.SETTINGS
//   find_tessel_project_dir     photonyx.settings
//   _get_cells                  photonyx.core.shared.get_cells
//   import_pdk, cli_environment, get_active_pdk, get_custom_cell_names, get_cell_path,
//   get_yaml_paths, get_yaml_cell_name, import_python_modules, get_module, maybe_open, maybe,
//   logger                      photonyx.core.shared
//   try_get_ports               photonyx.core.netlist
//   app                         photonyx.core.cli.app.app
//   mw                          the maskwright module
//   cell_from_yaml_template     maskwright.read.from_yaml_template
// A missing module or name raises ImportError naming it.
void bind_host_names(nb::module_& module, std::initializer_list<const char*> names);

class Services {
 public:
  explicit Services(nb::handle module) : module_(module) {}

  // The module attribute `name`, now.
  nb::object lookup(const char* name) const;

  nb::object settings() const;                  // SETTINGS
  std::string find_tessel_project_dir() const;  // as a file-system path
  nb::object import_pdk(nb::handle name) const;
  nb::object cli_environment(nb::handle pdk) const;  // cli_environment(False, False, pdk)
  nb::object get_active_pdk() const;
  nb::object get_custom_cell_names(nb::handle pdk) const;
  std::string get_cell_path(nb::handle factory) const;  // as a file-system path
  nb::object get_yaml_paths(nb::handle folder, nb::handle paths) const;
  nb::object get_yaml_cell_name(nb::handle path) const;
  nb::object import_python_modules(nb::handle folder) const;
  nb::object get_cells(nb::handle modules) const;  // through _get_cells
  nb::object get_module(nb::handle factory) const;
  nb::object maybe_open(const std::string& path, const char* mode) const;
  // maybe(os.remove)(path): the host decides what a failed removal means.
  void maybe_remove(const std::string& path) const;
  nb::object try_get_ports(nb::handle component) const;
  nb::object get_component(nb::handle name) const;  // mw.get_component(name)
  nb::object cell_from_yaml_template(nb::handle path, nb::handle name) const;
  void log_info(nb::handle text) const;   // logger.info(text)
  void log_error(nb::handle text) const;  // logger.error(text)

 private:
  nb::handle module_;
};

}  // namespace photonyx::host
