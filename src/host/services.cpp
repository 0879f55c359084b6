/*
 * Connects a command module to the host's Python functions in two stages. At load, bind_host_names
 * resolves each requested name through a fixed table and stores the object on the module. Later,
 * each Services call fetches the attribute from that module again and calls it, so the module's
 * attributes are the only state the two stages share. A name must therefore be bound before a
 * method that needs it is called.
 */
#include "host/services.hpp"

#include <cstring>
#include <string_view>

#include "host/platform.hpp"

namespace photonyx::host {
namespace {

struct HostName {
  const char* bound_as;   // the command module's attribute
  const char* module;     // where it comes from
  const char* attribute;  // its name there; nullptr: the module itself
};

// The key is the name on the command module, which may differ from the name at the source:
// _get_cells is read from get_cells. SETTINGS and s start as the same object but are separate
// attributes, so replacing s does not change what settings() returns.
constexpr HostName kHostNames[] = {
    {"SETTINGS", "photonyx.settings", "SETTINGS"},
    {"s", "photonyx.settings", "SETTINGS"},
    {"find_tessel_project_dir", "photonyx.settings", "find_tessel_project_dir"},
    {"import_pdk", "photonyx.core.shared", "import_pdk"},
    {"cli_environment", "photonyx.core.shared", "cli_environment"},
    {"get_active_pdk", "photonyx.core.shared", "get_active_pdk"},
    {"get_custom_cell_names", "photonyx.core.shared", "get_custom_cell_names"},
    {"get_cell_path", "photonyx.core.shared", "get_cell_path"},
    {"get_yaml_paths", "photonyx.core.shared", "get_yaml_paths"},
    {"get_yaml_cell_name", "photonyx.core.shared", "get_yaml_cell_name"},
    {"import_python_modules", "photonyx.core.shared", "import_python_modules"},
    {"_get_cells", "photonyx.core.shared", "get_cells"},
    {"get_module", "photonyx.core.shared", "get_module"},
    {"maybe_open", "photonyx.core.shared", "maybe_open"},
    {"maybe", "photonyx.core.shared", "maybe"},
    {"logger", "photonyx.core.shared", "logger"},
    {"try_get_ports", "photonyx.core.netlist", "try_get_ports"},
    {"app", "photonyx.core.cli.app", "app"},
    {"mw", "maskwright", nullptr},
    {"cell_from_yaml_template", "maskwright.read.from_yaml_template", "cell_from_yaml_template"},
};

// Every command module loads these, whichever names it binds.
constexpr const char* kHostModules[] = {"photonyx.settings", "photonyx.core.shared", "photonyx.core.netlist",
                                        "photonyx.core.cli.app", "maskwright"};

const HostName* find_host_name(const char* bound_as) {
  for (const HostName& n : kHostNames) {
    // The pointer stays valid because the table is static; strcmp compares the characters, as
    // equal literals may have different addresses.
    if (std::strcmp(n.bound_as, bound_as) == 0) return &n;
  }
  return nullptr;
}

// Accepts what fs_path accepts, so a host function may return a text, bytes or an os.PathLike; for
// another result, such as None, the TypeError carries `what`.
std::string path_result(nb::handle value, const char* what) { return fs_path(value, what); }

}  // namespace

void bind_host_names(nb::module_& module, std::initializer_list<const char*> names) {
  // Imported even when no requested name needs them, so a missing one fails the load at once. The
  // module behind cell_from_yaml_template is not among them and is imported only when that name is
  // requested.
  for (const char* name : kHostModules) nb::module_::import_(name);
  for (const char* name : names) {
    const HostName* n = find_host_name(name);
    // Names are bound one at a time, so those before a failing one are already set on the module
    // when the error leaves.
    if (n == nullptr) raise_error(PyExc_RuntimeError, std::string("unknown host name '") + name + "'");
    nb::object source = nb::module_::import_(n->module);
    if (n->attribute == nullptr) {
      module.attr(name) = source;
      continue;
    }
    // The C call leaves the error pending, so it can be examined here: a missing attribute becomes
    // an ImportError, while another error raised by the look-up passes unchanged.
    nb::object value = nb::steal(PyObject_GetAttrString(source.ptr(), n->attribute));
    if (!value.is_valid()) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
      PyErr_Clear();
      raise_error(PyExc_ImportError, std::string("cannot import name '") + n->attribute + "' from '" + n->module + "'");
    }
    module.attr(name) = value;
  }
}

// module_ is a borrowed handle, so the module must outlive this object. A name that was never
// bound fails here, at the call, and not when Services is constructed.
nb::object Services::lookup(const char* name) const { return module_.attr(name); }

nb::object Services::settings() const { return lookup("SETTINGS"); }

std::string Services::find_tessel_project_dir() const {
  return path_result(lookup("find_tessel_project_dir")(), "find_tessel_project_dir()");
}

nb::object Services::import_pdk(nb::handle name) const { return lookup("import_pdk")(name); }

nb::object Services::cli_environment(nb::handle pdk) const { return lookup("cli_environment")(false, false, pdk); }

nb::object Services::get_active_pdk() const { return lookup("get_active_pdk")(); }

nb::object Services::get_custom_cell_names(nb::handle pdk) const { return lookup("get_custom_cell_names")(pdk); }

std::string Services::get_cell_path(nb::handle factory) const {
  return path_result(lookup("get_cell_path")(factory), "get_cell_path() result");
}

nb::object Services::get_yaml_paths(nb::handle folder, nb::handle paths) const {
  // Passed by keyword, so a substitute must have a parameter called paths.
  return lookup("get_yaml_paths")(folder, nb::arg("paths") = paths);
}

nb::object Services::get_yaml_cell_name(nb::handle path) const { return lookup("get_yaml_cell_name")(path); }

nb::object Services::import_python_modules(nb::handle folder) const { return lookup("import_python_modules")(folder); }

// To substitute this service, replace _get_cells on the module; an attribute called get_cells is
// not consulted.
nb::object Services::get_cells(nb::handle modules) const { return lookup("_get_cells")(modules); }

nb::object Services::get_module(nb::handle factory) const { return lookup("get_module")(factory); }

nb::object Services::maybe_open(const std::string& path, const char* mode) const {
  return lookup("maybe_open")(path_text(path), mode);
}

// maybe receives the removal function first and returns the callable that is then given the path;
// that callable's result is dropped.
void Services::maybe_remove(const std::string& path) const { lookup("maybe")(file_removal())(path_text(path)); }

nb::object Services::try_get_ports(nb::handle component) const { return lookup("try_get_ports")(component); }

// get_component has no table entry of its own: it is read from whatever mw is bound to at the time
// of the call.
nb::object Services::get_component(nb::handle name) const { return lookup("mw").attr("get_component")(name); }

nb::object Services::cell_from_yaml_template(nb::handle path, nb::handle name) const {
  return lookup("cell_from_yaml_template")(path, name);
}

void Services::log_info(nb::handle text) const { lookup("logger").attr("info")(text); }

void Services::log_error(nb::handle text) const { lookup("logger").attr("error")(text); }

}  // namespace photonyx::host
