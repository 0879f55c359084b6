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
#include "modules/lvs/optical_lvs.hpp"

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

std::string bytes_of(nb::handle bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw nb::python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

// The path as the platform's open() takes it (os.fsencode), and the name as PyYAML shows the
// file in its marks (the text given, here in generalised UTF-8: the facade decodes it back).
std::string fs_path(nb::handle ref) {
  nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(ref.ptr()));
  if (!encoded.is_valid()) throw nb::python_error();
  std::string path = bytes_of(encoded);
  // The system would read the path up to its first NUL: another file than the one named.
  if (path.find('\0') != std::string::npos) throw photonyx::ValueError("embedded null byte");
  return path;
}

std::string display_name(nb::handle ref) {
  nb::object encoded = nb::steal(PyUnicode_AsEncodedString(ref.ptr(), "utf-8", "surrogatepass"));
  if (!encoded.is_valid()) throw nb::python_error();
  return bytes_of(encoded);
}

}  // namespace

Value read_ref_netlist(nb::handle ref) {
  const HostModules& modules = host_modules();
  // Bytes, not text: YAML is UTF-8 or UTF-16 by definition, and the reader detects which; the
  // platform's default encoding (what open(ref) would use) differs from system to system.
  nb::object stream = modules.open(ref, "rb");
  const host::CollectorPause pause;
  nb::object loaded;
  host::with_context(
      stream, [&](nb::handle file) { loaded = modules.yaml_load(file, nb::arg("Loader") = modules.yaml_loader); });
  return host::to_tree(loaded);
}

Value load_ref_netlist(nb::handle ref, Profile& profile) {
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
  host::PythonSignals signals;
  const std::string name = display_name(ref);
  yaml::Loaded loaded = [&] {
    // The file's bytes go once the tree is built: the rest of the check does not need them.
    const std::string bytes = yaml::read_file(fs_path(ref), {.interrupts = &signals});
    return yaml::load_with_marks(bytes, name, &signals);
  }();
  profile.lap("yaml");
  Value reference = normalise_located(std::move(loaded), name);
  profile.lap("reference");
  return reference;
}

}  // namespace photonyx::lvs
