#include "modules/lvs/reference.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/common/errors.hpp"
#include "core/lvs/record.hpp"
#include "core/lvs/ref_netlist.hpp"
#include "core/yaml/reader.hpp"
#include "host/collector.hpp"
#include "host/platform.hpp"
#include "host/signals.hpp"
#include "host/yaml_tree.hpp"
#include "modules/lvs/host_modules.hpp"

namespace photonyx::lvs {

namespace {

// PHOTONYX_LVS_YAML picks the reader: unset, empty or "native" is the core's own (libyaml, read in
// C++ into the tree); "python" is the host's PyYAML (yaml.load with CSafeLoader when PyYAML has its
// C reader), the fall-back should a reference read differently natively.
bool python_reader_requested() {
  const char* value = std::getenv("PHOTONYX_LVS_YAML");
  if (value == nullptr || *value == '\0' || std::strcmp(value, "native") == 0) return false;
  if (std::strcmp(value, "python") == 0) return true;
  throw photonyx::ValueError(std::string("PHOTONYX_LVS_YAML must be \"native\" or \"python\", not \"") + value + "\"");
}

}  // namespace

Value read_ref_netlist(const host::TextPath& ref) {
  const HostModules& modules = host_modules();
  // Bytes, not text: YAML is UTF-8 or UTF-16 by definition, and the reader detects which; the
  // platform's default encoding (what open(ref) would use) differs from system to system.
  nb::object stream = modules.open(ref.text(), "rb");
  const host::CollectorPause pause;
  nb::object loaded;
  host::with_context(
      stream, [&](nb::handle file) { loaded = modules.yaml_load(file, nb::arg("Loader") = modules.yaml_loader); });
  return host::to_tree(loaded);
}

Value load_ref_netlist(const host::TextPath& ref, Profile& profile) {
  if (python_reader_requested()) {
    Value loaded = read_ref_netlist(ref);
    profile.lap("yaml");
    Value reference = normalise_ref_netlist(std::move(loaded));
    profile.lap("reference");
    return reference;
  }
  // The file is read whole and closed before parsing (yaml::FileError becomes the matching
  // OSError); the reader gives what PyYAML's safe loader gives (yaml::YamlError becomes
  // yaml.YAMLError's subclass), and the normalisation's errors name the node's line and column.
  // A Ctrl-C stops the read while it waits for a pipe or a FIFO, and the parse of a large file.
  // The name is the one PyYAML shows the file by in its marks: the text given.
  host::PythonSignals signals;
  const std::string name = ref.display_name();
  yaml::Loaded loaded = [&] {
    // The file's bytes go once the tree is built: the rest of the check does not need them.
    const std::string bytes = yaml::read_file(ref.file_system_path(), {.interrupts = &signals});
    return yaml::load_with_marks(bytes, name, &signals);
  }();
  profile.lap("yaml");
  Value reference = normalise_located(std::move(loaded), name);
  profile.lap("reference");
  return reference;
}

}  // namespace photonyx::lvs
