// optical_lvs: the order of the check's steps and what each hands to the next.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/common/errors.hpp"
#include "host/layout.hpp"
#include "host/platform.hpp"
#include "host/yaml_tree.hpp"
#include "modules/lvs/optical_lvs.hpp"

namespace photonyx::lvs {
namespace {

HostModules* g_modules = nullptr;  // never destroyed: see load_host_modules

// The peak resident memory of the process so far (Linux reports ru_maxrss in KiB).
double peak_memory_mib() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool profiling_requested() {
  const char* value = std::getenv("PHOTONYX_LVS_PROFILE");
  return value != nullptr && std::strcmp(value, "") != 0 && std::strcmp(value, "0") != 0;
}

// PHOTONYX_LVS_DUMP: the records as YAML, for a user who wants to see what was compared.
void dump_records(const Value& layout, const Value* reference, Profile& profile) {
  const char* path = std::getenv("PHOTONYX_LVS_DUMP");
  if (path == nullptr || *path == '\0') return;
  const HostModules& modules = host_modules();
  nb::dict records;
  records["layout"] = host::to_python(layout);
  if (reference != nullptr) records["reference"] = host::to_python(*reference);
  nb::object stream = modules.open(host::path_text(path), "w", nb::arg("encoding") = "utf-8");
  host::with_context(stream, [&](nb::handle file) {
    modules.yaml_dump(records, file, nb::arg("sort_keys") = false, nb::arg("allow_unicode") = true);
  });
  profile.lap("dump");
}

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

Profile::Profile() : enabled_(profiling_requested()) {
  if (enabled_) start_ = last_ = Clock::now();
}

void Profile::lap(const char* stage) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  const double peak = peak_memory_mib();
  for (Stage& s : stages_) {
    if (s.name == stage) {
      s.seconds += seconds;
      s.peak_mib = peak;
      return;
    }
  }
  stages_.push_back({stage, seconds, peak});
}

void Profile::write_to_stderr() const {
  if (!enabled_) return;
  nb::object stream = host::standard_error();
  char line[128];
  auto write = [&](const std::string& stage, double seconds, double peak) {
    std::snprintf(line, sizeof line, "photonyx lvs profile: %s %.6f s, peak %.1f MiB\n", stage.c_str(), seconds, peak);
    host::write_text(stream, line);
  };
  for (const Stage& s : stages_) write(s.name, s.seconds, s.peak_mib);
  write("total", std::chrono::duration<double>(last_ - start_).count(), peak_memory_mib());
}

nb::object optical_lvs(const OpticalLvsArguments& arguments) {
  const nb::handle cell = arguments.cell;
  const nb::handle ref = arguments.ref;
  const nb::handle given_rdb = arguments.rdb;
  // Before anything else: nothing is created and the cell is not read for a call that cannot run.
  if (!PyUnicode_Check(ref.ptr())) {
    throw TypeError("optical_lvs(): ref must be a text (str), the path of the reference netlist file, not " +
                    host::type_name_of(ref));
  }
  // open() refuses a path with a NUL; the system would read another file, the path up to the NUL.
  const Py_ssize_t nul = PyUnicode_FindChar(ref.ptr(), 0, 0, PyUnicode_GetLength(ref.ptr()), 1);
  if (nul == -2) throw nb::python_error();
  if (nul >= 0) throw ValueError("embedded null byte");
  Profile profile;

  // 1. The report database: the given one, filled in place, or a new one.
  nb::object db;
  if (host::truth(given_rdb)) {
    db = nb::borrow(given_rdb);
  } else {
    nb::object type = host_modules().maskwright.attr("lyk").attr("rdb").attr("ReportDatabase");
    db = type(host::concat_text({nb::str("LVS Diff - "), host::Cell(cell).name()}));
  }
  const host::ReportDatabase rdb(db);

  // 2.-4. Layout record, then reference record (the file is opened only now), then the comparison.
  const Value lvs_mapping = extract_lvs_mapping(cell, profile);
  dump_records(lvs_mapping, nullptr, profile);
  const Value ref_netlist = load_ref_netlist(ref, profile);
  dump_records(lvs_mapping, &ref_netlist, profile);
  const DiffResult diff = compare_records(ref_netlist, lvs_mapping);
  profile.lap("compare");

  // 5. The report, with where it came from for the marker browser.
  nb::object cell_name = host::Cell(cell).name();
  rdb.fill_in_origin({host::concat_text({nb::str("Optical LVS of cell "), host::repr_of(cell_name),
                                         nb::str(" against the reference netlist "), ref}),
                      nb::str("photonyx optical_lvs"), cell_name, nb::object()});
  write_mismatches(rdb, cell, diff, ref_netlist, lvs_mapping);
  profile.lap("report");
  profile.write_to_stderr();
  return db;
}

}  // namespace photonyx::lvs
