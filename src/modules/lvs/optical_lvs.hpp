// The optical layout-versus-schematic check over the host's objects, behind two native modules:
//
//   photonyx.core.lvs          optical_lvs(cell, ref, rdb=None): the four categories (module.cpp)
//   photonyx.core.lvs_checks   full_optical_lvs(cell, ref, rdb=None, tolerance=0.01,
//                              extra_checks=True): the same check and, after its four categories,
//                              what photonyx lvs reports besides (checks_module.cpp)
//
// Both run check_layout (check.cpp), in this order:
//   1. the report database: `rdb` when it tests true, else a new one named "LVS Diff - <cell.name>";
//   2. extract_layout(cell): the layout record (extraction.cpp, connectivity.hpp) and what the report
//      finds the instances by (InstanceTable);
//   3. load_ref_netlist(ref): the reference record (reference.hpp);
//   4. compare_records(reference, layout) (core/lvs/compare.hpp);
//   5. with extra checks: the components and ports of the two records (core/lvs/mismatches.hpp) and
//      the layout's joints (joints.cpp, core/lvs/joints.hpp), all found before anything is written;
//   6. the report (report.hpp): the four categories, the report cell and one item per mismatch, then
//      the added categories that hold items;
// and return the report database. Nothing is caught in steps 1 to 5; what step 6 catches is said
// in report.hpp. KeyboardInterrupt and SystemExit pass through everything.
//
// With the environment variable PHOTONYX_LVS_PROFILE=1 a call writes the seconds each stage took
// to the current sys.stderr, one line per stage, "photonyx lvs profile: <stage> <seconds> s, peak
// <MiB> MiB" (the process's peak resident memory at the end of the stage), for the
// stages l2n (the layout library's extraction), walk (reading the netlist and the instances),
// records (pairing, dissolving, the layout record), yaml (reading the reference file into a tree),
// reference (its normalisation), compare, checks (components and ports), joints (reading the child
// cells' ports and checking the joints), report and total; the last two only with extra checks.
//
// With PHOTONYX_LVS_DUMP=<file>, a call writes the records it compares to that file as one YAML
// document {layout: <layout record>, reference: <reference record>} (the layout record alone as
// soon as it is extracted, both once the reference is read), so that a user can see what the check
// extracted, including the `ports` entries that the report never shows, or start a reference from
// a layout. Opaque values (dates, binary data, sets) appear as their canonical text. A file named
// *.json gets the same document as JSON (json.dumps), much faster for a large record.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/value.hpp"
#include "core/lvs/compare.hpp"
#include "core/lvs/connectivity.hpp"
#include "core/lvs/port_pairs.hpp"
#include "host/layout.hpp"
#include "host/report.hpp"

namespace photonyx::lvs {

namespace nb = nanobind;

// The host modules the check needs, imported when the module loads (a missing one fails the load)
// and kept for the life of the process. Their attributes are looked up at call time.
struct HostModules {
  nb::object maskwright;   // the layout library; lyk (the cell library), kdb and rdb through it
  nb::object yaml_load;    // yaml.load
  nb::object yaml_loader;  // yaml.CSafeLoader when PyYAML has its C reader, else yaml.SafeLoader
  nb::object yaml_dump;    // yaml.safe_dump
  nb::object open;         // builtins.open
};
void load_host_modules();
const HostModules& host_modules();

// Stage timings for PHOTONYX_LVS_PROFILE (see above). Costs nothing when profiling is off.
class Profile {
 public:
  Profile();
  void lap(const char* stage);   // the time since the previous lap goes to `stage`
  void write_to_stderr() const;  // in the order the stages first appeared, then the total

 private:
  using Clock = std::chrono::steady_clock;
  struct Stage {
    std::string name;
    double seconds;
    double peak_mib;  // the process's peak resident memory at the end of the stage
  };
  bool enabled_;
  Clock::time_point start_;
  Clock::time_point last_;
  std::vector<Stage> stages_;
};

// What a call asks of the check besides optical_lvs's four categories.
struct CheckOptions {
  // Component Mismatches, Port Mismatches, Width Mismatches, Near Misses and the diagnosis of each
  // Missing Connection whose two ports exist; without them the report is optical_lvs's.
  bool extra_checks = false;
  double tolerance = 0.01;  // µm: ports that lie this close without being joined are near misses
};

// The instances the walk read, found again by name without asking the host: the report looks up
// every instance its items name, and a host whose look-up by name scans its instances would make
// that quadratic. Holds the one list of instances the walk read (no Python object per instance).
class InstanceTable {
 public:
  InstanceTable() = default;
  // `list`: the instances as the walk read them (a Python list); `pair_instances[k]` the position in
  // it of pair k's instance, and `names[k]` its name, or nothing for an unnamed one.
  InstanceTable(nb::object list, std::vector<std::uint32_t> pair_instances,
                std::vector<std::optional<std::string>> names);

  std::size_t size() const;

  // What cell.insts[name] gives: the named instance the walk read under that name, or, for a name
  // it did not read (or read twice), the host's own look-up, with the host's error when it fails.
  nb::object find(const host::Cell& cell, const std::string& name) const;
  // The instance at `position` of the list the walk read.
  nb::object at(std::uint32_t position) const;
  // The name the report shows for the instance at `position`: the name the walk read, or, for one it
  // did not name (an unnamed instance, dissolved in the record), the host's `name` of it.
  std::string name_of(std::uint32_t position) const;

 private:
  void index() const;

  nb::object list_;
  std::vector<std::uint32_t> pair_instances_;
  std::vector<std::optional<std::string>> names_;
  // Built at the first look-up: name -> position in list_ (kNone for a name held twice), and
  // position in list_ -> pair.
  mutable bool indexed_ = false;
  mutable std::unordered_map<std::string_view, std::uint32_t> by_name_;
  mutable std::vector<std::uint32_t> pair_of_;
};

// The layout side of a check.
struct LayoutExtraction {
  Value record;             // the layout record (core/lvs/record.hpp)
  InstanceTable instances;  // what the report finds instances by
  // Kept for the joint checks (empty unless asked for): the snapshot the record was built from, its
  // pairing, and the distinct child cells the instances place, by name.
  extraction::LayoutSnapshot snapshot;
  extraction::Pairing pairing;
  std::vector<nb::object> child_cells;
  std::unordered_map<std::string, std::uint32_t> child_cell_by_name;
};

LayoutExtraction extract_layout(nb::handle cell, bool keep_snapshot, Profile& profile);

// The reference record: the file read with the YAML safe loader (read_ref_netlist, reference.hpp),
// normalised (normalise_ref_netlist, core/lvs/record.hpp).
Value load_ref_netlist(nb::handle ref, Profile& profile);

// Two ports of the layout, named "instance,port", with their frames (µm).
struct PortPairItem {
  std::string first;
  std::string second;
  PortFrame first_frame;
  PortFrame second_frame;
};

struct JointFindings {
  std::vector<PortPairItem> width_mismatches;
  std::vector<PortPairItem> near_misses;
  bool near_misses_truncated = false;  // the search stopped at kNearMissLimit items
};

// At most this many Near Misses items: a stack of ports on one point has quadratically many pairs.
inline constexpr std::size_t kNearMissLimit = 10000;

// The joint checks of the layout (core/lvs/joints.hpp): reads the ports of each distinct child cell
// once (cell.ports[name]: cross_section.width and dcplx_trans), places them by each instance's
// transformation, and names the ports of the pairs it finds.
JointFindings check_joints(const LayoutExtraction& layout, const host::Cell& cell, double tolerance);

// The whole check, for either entry point.
nb::object check_layout(nb::handle cell, nb::handle ref, nb::handle rdb, const CheckOptions& options);

// The annotations both entry points declare: `ref` as str | os.PathLike[str], `rdb` as
// ReportDatabase | None, and the result, the layout library's ReportDatabase.
struct CheckAnnotations {
  nb::object cell;
  nb::object ref;
  nb::object rdb;
  nb::object result;
};
CheckAnnotations check_annotations();

// The arguments of optical_lvs(cell, ref, rdb=None), as the call gave them.
struct OpticalLvsArguments {
  nb::object cell;
  nb::object ref;
  nb::object rdb;
};

// The entry point, bound as photonyx.core.lvs.optical_lvs.
nb::object optical_lvs(const OpticalLvsArguments& arguments);

// The arguments of full_optical_lvs(cell, ref, rdb=None, tolerance=0.01, extra_checks=True).
struct FullOpticalLvsArguments {
  nb::object cell;
  nb::object ref;
  nb::object rdb;
  nb::object tolerance;
  bool extra_checks = true;
};

// The entry point, bound as photonyx.core.lvs_checks.full_optical_lvs.
nb::object full_optical_lvs(const FullOpticalLvsArguments& arguments);

}  // namespace photonyx::lvs
