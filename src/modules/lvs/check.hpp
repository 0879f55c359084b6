// The optical layout-versus-schematic check over the host's objects, as both entry points run it
// (lvs_binding.cpp: optical_lvs; lvs_checks_binding.cpp: full_optical_lvs), in this order:
//   1. the report database: `rdb` when it tests true, else a new one named "LVS Diff - <cell.name>";
//   2. extract_layout(cell): the layout record and what the report finds the instances by
//      (extraction.hpp);
//   3. load_ref_netlist(ref): the reference record (reference.hpp);
//   4. with options.match Topology, the layout instances paired with the reference's by structure
//      and the layout record renamed to the reference's names; under declared port symmetries, the
//      ports of symmetric instances renamed to the permutation that agrees with the reference
//      (core/lvs/topology.hpp); then compare_records(reference, layout) (core/lvs/compare.hpp);
//   5. the added checks the options select (check_step.hpp, steps/), each finding everything it
//      will write before anything is written;
//   6. the report (report.hpp): the four categories, the report cell and one item per mismatch (in
//      the full check with the notes of connection_notes.hpp after their own values), then each
//      added check's category that holds items;
// and returns the report database. Nothing is caught in steps 1 to 5; what step 6 catches is said
// in report.hpp. KeyboardInterrupt and SystemExit pass through everything.
//
// Each stage is timed for PHOTONYX_LVS_PROFILE (profile.hpp). With PHOTONYX_LVS_DUMP=<file>, a call
// writes the records it compares to that file as one YAML document {layout: <layout record>,
// reference: <reference record>} (the layout record alone as soon as it is extracted, both once the
// reference is read), so that a user can see what the check extracted, including the `ports`
// entries that the report never shows, or start a reference from a layout. Opaque values (dates,
// binary data, sets) appear as their canonical text. A file named *.json gets the same document as
// JSON (json.dumps), much faster for a large record.
//
//   CheckOptions options;                                   // optical_lvs: the four categories
//   options.categories = CategorySelection::added();        // full_optical_lvs: and the added ones
//   options.diagnose_connections = true;
//   options.tolerance = 0.01;
//   nb::object db = check_layout(cell, ref, rdb, options);
#pragma once

#include <nanobind/nanobind.h>

#include "core/lvs/categories.hpp"
#include "core/lvs/settings_check.hpp"
#include "core/lvs/topology.hpp"
#include "host/arguments.hpp"

namespace photonyx::lvs {

namespace nb = nanobind;

// What a call asks of the check besides optical_lvs's four categories.
struct CheckOptions {
  // The added checks that run (check_step.hpp); base(): none, the report is optical_lvs's.
  CategorySelection categories = CategorySelection::base();
  // A Missing Connection whose two ports exist says why it may be missing (a third value), following
  // the layout's chains of unnamed instances; a connection with the placeholder marks the ports behind
  // it that meet nothing (connection_notes.hpp). Keeps the layout's snapshot for that.
  bool diagnose_connections = false;
  // µm: ports that lie this close without being joined are near misses. Read by the joint checks
  // only; full_optical_lvs's binding gives it.
  double tolerance = 0.0;
  // Within which numeric settings are equal (Setting Mismatches).
  SettingTolerance settings_tolerance;
  // How layout instances find their reference instances: by name, or by the circuit's structure
  // (core/lvs/topology.hpp), after which the layout record is compared under the reference's names.
  enum class Match { Names, Topology };
  Match match = Match::Names;
  // Whether declared port symmetries count (full_optical_lvs; optical_lvs keeps its report as it
  // was). The caller's own (the project's), the reference's `port_symmetries` and the child cells'
  // `port_symmetries` attribute are read.
  bool use_port_symmetries = false;
  topology::Declarations port_symmetries;
  topology::Limits topology_limits;
};

// `ref` is the reference netlist's path as the binding checked it.
nb::object check_layout(nb::handle cell, const host::TextPath& ref, nb::handle rdb, const CheckOptions& options);

}  // namespace photonyx::lvs
