// optical_lvs: the order of the check's steps and what each hands to the next.
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors.hpp"
#include "core/lvs/mismatches.hpp"
#include "host/layout.hpp"
#include "host/platform.hpp"
#include "host/yaml_tree.hpp"
#include "modules/lvs/optical_lvs.hpp"
#include "modules/lvs/report.hpp"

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

// PHOTONYX_LVS_DUMP: the records as YAML, for a user who wants to see what was compared; as JSON
// for a file named *.json, which a program reads back (YAML's emitter takes about 25 s for a record
// of 10^5 instances, json.dumps a fraction of a second).
void dump_records(const Value& layout, const Value* reference, Profile& profile) {
  const char* path = std::getenv("PHOTONYX_LVS_DUMP");
  if (path == nullptr || *path == '\0') return;
  const HostModules& modules = host_modules();
  nb::dict records;
  records["layout"] = host::to_python(layout);
  if (reference != nullptr) records["reference"] = host::to_python(*reference);
  const bool as_json = std::string_view(path).ends_with(".json");
  nb::object stream = modules.open(host::path_text(path), "w", nb::arg("encoding") = "utf-8");
  host::with_context(stream, [&](nb::handle file) {
    if (as_json) {
      host::write_text(file, host::json_text(records));
    } else {
      modules.yaml_dump(records, file, nb::arg("sort_keys") = false, nb::arg("allow_unicode") = true);
    }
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

namespace {

// The reference's path as a text: a path object (os.PathLike) counts as its text; bytes, of either,
// do not. Checked before anything else, so that nothing is created and the cell is not read for a
// call that cannot run.
nb::object reference_path(const char* function, nb::handle given) {
  nb::object ref = nb::borrow(given);
  if (!PyUnicode_Check(ref.ptr()) &&
      PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(ref.ptr())), "__fspath__")) {
    ref = nb::steal(PyOS_FSPath(ref.ptr()));
    if (!ref.is_valid()) throw nb::python_error();
  }
  if (!PyUnicode_Check(ref.ptr())) {
    const std::string kind = ref.is(given) ? host::type_name_of(ref)
                                           : host::type_name_of(given) + " whose path is " + host::type_name_of(ref);
    throw TypeError(std::string(function) +
                    "(): ref must be the path of the reference netlist file, a text (str) or an "
                    "os.PathLike, not " +
                    kind);
  }
  // open() refuses a path with a NUL; the system would read another file, the path up to the NUL.
  const Py_ssize_t nul = PyUnicode_FindChar(ref.ptr(), 0, 0, PyUnicode_GetLength(ref.ptr()), 1);
  if (nul == -2) throw nb::python_error();
  if (nul >= 0) throw ValueError("embedded null byte");
  return ref;
}

}  // namespace

CheckAnnotations check_annotations() {
  nb::object lyk = host_modules().maskwright.attr("lyk");
  CheckAnnotations a;
  a.cell = lyk.attr("KCell");
  a.result = lyk.attr("rdb").attr("ReportDatabase");
  a.rdb = nb::steal(PyNumber_Or(a.result.ptr(), Py_None));
  if (!a.rdb.is_valid()) throw nb::python_error();
  nb::handle str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  nb::object path_like = nb::module_::import_("os").attr("PathLike")[str];
  a.ref = nb::steal(PyNumber_Or(str.ptr(), path_like.ptr()));
  if (!a.ref.is_valid()) throw nb::python_error();
  return a;
}

nb::object check_layout(nb::handle cell, nb::handle ref, nb::handle given_rdb, const CheckOptions& options) {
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
  const LayoutExtraction layout = extract_layout(cell, options.extra_checks, profile);
  dump_records(layout.record, nullptr, profile);
  const Value ref_netlist = load_ref_netlist(ref, profile);
  dump_records(layout.record, &ref_netlist, profile);
  const DiffResult diff = compare_records(ref_netlist, layout.record);
  profile.lap("compare");

  // 5. Everything else the report holds is found before anything is written: a reference whose
  // ports cannot be read fails the check without half a report.
  std::vector<ComponentMismatch> components;
  std::vector<PortMismatch> ports;
  JointFindings joints;
  if (options.extra_checks) {
    components = component_mismatches(ref_netlist, layout.record);
    ports = port_mismatches(ref_netlist, layout.record);
    profile.lap("checks");
    joints = check_joints(layout, host::Cell(cell), options.tolerance);
    profile.lap("joints");
  }

  // 6. The report, with where it came from for the marker browser.
  nb::object cell_name = host::Cell(cell).name();
  rdb.fill_in_origin({host::concat_text({nb::str("Optical LVS of cell "), host::repr_of(cell_name),
                                         nb::str(" against the reference netlist "), ref}),
                      nb::str("photonyx optical_lvs"), cell_name, nb::object()});
  ReportWriter writer(rdb, cell, layout.instances);
  writer.write_mismatches(diff, ref_netlist, layout.record, options.extra_checks);
  if (options.extra_checks) {
    writer.write_component_mismatches(components);
    writer.write_port_mismatches(ports);
    writer.write_joints(joints, options.tolerance);
  }
  profile.lap("report");
  profile.write_to_stderr();
  return db;
}

nb::object optical_lvs(const OpticalLvsArguments& arguments) {
  const nb::object ref = reference_path("optical_lvs", arguments.ref);
  return check_layout(arguments.cell, ref, arguments.rdb, CheckOptions{});
}

nb::object full_optical_lvs(const FullOpticalLvsArguments& arguments) {
  const nb::object ref = reference_path("full_optical_lvs", arguments.ref);
  const nb::handle tolerance = arguments.tolerance;
  // A number of micrometres, not a flag: True would pass for 1.
  if (PyBool_Check(tolerance.ptr()) || !(PyFloat_Check(tolerance.ptr()) || PyLong_Check(tolerance.ptr()))) {
    throw TypeError("full_optical_lvs(): tolerance must be a number of micrometres (float), not " +
                    host::type_name_of(tolerance));
  }
  CheckOptions options;
  options.extra_checks = arguments.extra_checks;
  options.tolerance = host::real_value(tolerance, "tolerance");
  if (!std::isfinite(options.tolerance) || options.tolerance < 0.0) {
    throw ValueError("full_optical_lvs(): tolerance must be a finite number of micrometres, at least 0, not " +
                     host::utf8(host::repr_of(tolerance)));
  }
  return check_layout(arguments.cell, ref, arguments.rdb, options);
}

}  // namespace photonyx::lvs
