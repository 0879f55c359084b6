// photonyx.core.lvs: the optical layout-versus-schematic check over the host's objects.
//
// optical_lvs(cell, ref, rdb=None) runs, in this order:
//   1. the report database: `rdb` when it tests true, else a new one named "LVS Diff - <cell.name>";
//   2. extract_lvs_mapping(cell): the layout record (extraction.cpp, connectivity.hpp);
//   3. load_ref_netlist(ref): the reference record (reference.hpp);
//   4. compare_records(reference, layout) (core/lvs/compare.hpp);
//   5. write_mismatches: the four categories, the report cell and one item per mismatch (report.cpp);
// and returns the report database. Nothing is caught in steps 1 to 4; what step 5 catches is said
// there. KeyboardInterrupt and SystemExit pass through everything.
//
// With the environment variable PHOTONYX_LVS_PROFILE=1 a call writes the seconds each stage took
// to the current sys.stderr, one line per stage, "photonyx lvs profile: <stage> <seconds> s, peak
// <MiB> MiB" (the process's peak resident memory at the end of the stage), for the
// stages l2n (the layout library's extraction), walk (reading the netlist and the instances),
// records (pairing, dissolving, the layout record), yaml (reading the reference file into a tree),
// reference (its normalisation), compare, report and total.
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
#include <string>
#include <vector>

#include "core/common/repr.hpp"
#include "core/common/value.hpp"
#include "core/lvs/compare.hpp"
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

// The arguments of optical_lvs(cell, ref, rdb=None), as the call gave them.
struct OpticalLvsArguments {
  nb::object cell;
  nb::object ref;
  nb::object rdb;
};

// The entry point, bound as photonyx.core.lvs.optical_lvs.
nb::object optical_lvs(const OpticalLvsArguments& arguments);

Value extract_lvs_mapping(nb::handle cell, Profile& profile);

// The reference record: the file read with the YAML safe loader (read_ref_netlist, reference.hpp),
// normalised (normalise_ref_netlist, core/lvs/record.hpp).
Value load_ref_netlist(nb::handle ref, Profile& profile);

void write_mismatches(const host::ReportDatabase& rdb, nb::handle cell, const DiffResult& diff,
                      const Value& ref_netlist, const Value& lvs_mapping);

}  // namespace photonyx::lvs
