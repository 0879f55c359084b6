#include "core/lvs/reference.hpp"

#include "core/host/collector.hpp"
#include "core/host/platform.hpp"
#include "core/host/yaml_tree.hpp"
#include "core/lvs/optical_lvs.hpp"
#include "core/lvs/record.hpp"

namespace photonyx::lvs {

Value read_ref_netlist(nb::handle ref) {
  const HostModules& modules = host_modules();
  // Bytes, not text: YAML is UTF-8 or UTF-16 by definition, and the reader detects which; the
  // platform's default encoding (what open(ref) would use) differs from system to system.
  nb::object stream = modules.open(ref, "rb");
  const host::CollectorPause pause;
  nb::object loaded;
  host::with_context(stream, [&](nb::handle file) {
    loaded = modules.yaml_load(file, nb::arg("Loader") = modules.yaml_loader);
  });
  return host::to_tree(loaded);
}

Value load_ref_netlist(nb::handle ref, Profile& profile) {
  Value loaded = read_ref_netlist(ref);
  profile.lap("yaml");
  Value reference = normalise_ref_netlist(std::move(loaded));
  profile.lap("reference");
  return reference;
}

}  // namespace photonyx::lvs
