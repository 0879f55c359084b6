#include "modules/lvs/host_modules.hpp"

#include "host/yaml_tree.hpp"

namespace photonyx::lvs {
namespace {

HostModules* g_modules = nullptr;  // never destroyed: see load_host_modules

}  // namespace

void load_host_modules() {
  if (g_modules != nullptr) return;
  // The references are kept for the life of the process; releasing them from a static destructor
  // would run after the interpreter is gone.
  auto* m = new HostModules;
  m->maskwright = nb::module_::import_("maskwright");
  nb::module_::import_("layokit");
  nb::module_ yaml = nb::module_::import_("yaml");
  m->yaml_load = yaml.attr("load");
  m->yaml_loader = nb::hasattr(yaml, "CSafeLoader") ? yaml.attr("CSafeLoader") : yaml.attr("SafeLoader");
  m->yaml_dump = yaml.attr("safe_dump");
  m->open = nb::module_::import_("builtins").attr("open");
  host::load_yaml_tree_support();
  g_modules = m;
}

const HostModules& host_modules() {
  if (g_modules == nullptr) load_host_modules();
  return *g_modules;
}

}  // namespace photonyx::lvs
