// The mismatch report: categories, the report cell, and one item per understood difference.
//
//   ReportWriter writer(rdb, cell, layout.instances);
//   writer.write_mismatches(diff, ref_netlist, lvs_mapping, /*diagnose=*/false);   // optical_lvs
//   writer.write_component_mismatches(components);                              // then, for the
//   writer.write_port_mismatches(ports);                                        // command, the
//   writer.write_joints(joints, tolerance);                                     // added ones
//
// write_mismatches writes optical_lvs's four categories, "Unknown Instances", "Missing Instances",
// "Missing Connections", "Unknown Connections" (created, when the database lacks them, in that order
// with the report cell after the first), and their items: an instance's bounding box and text, a
// connection's text and the marker polygon between its two ports' cross-lines, or, when an endpoint
// does not resolve to an instance port, the text "ERROR: Could not find instances and ports for
// <p1> and <p2>". That resolution is the one step that catches errors (of the general class only);
// everything else the host raises ends the report. With `diagnose`, a Missing Connection whose two
// ports resolve gets a third value, the diagnosis of port_pairs.hpp ("ports 0.003 µm apart,
// directions 180.0° apart, widths 0.5 and 0.5 µm"), from the ports' own dcplx_trans and widths.
//
// The added categories come after the four and are created only for items, in the order
// "Component Mismatches", "Port Mismatches", "Width Mismatches", "Near Misses":
//   Component Mismatches  the instance's bounding box; "Instance 'arm_top' is a 'straight_length40'
//                         in the layout but a 'mmi2x2' in the reference netlist"
//   Port Mismatches       the text of mismatches.hpp; the port's cross-line (a DEdge) when the cell
//                         has a port of that name
//   Width Mismatches      "Width Mismatch between 'a,o2' and 'b,o1'"; the diagnosis; the two
//                         ports' cross-lines as one DEdgePair, across the joint
//   Near Misses           "Near Miss between 'a,o2' and 'b,o1'"; the diagnosis; the DEdgePair; and
//                         when the search stopped, a last item "Near Miss search stopped after 10000
//                         items: more ports lie within 0.01 µm of each other"
//
// Instances are found through the table the walk built (InstanceTable), so the report costs one
// look-up per item whatever the host's own look-up by name costs.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>
#include <vector>

#include "core/lvs/compare.hpp"
#include "core/lvs/mismatches.hpp"
#include "host/layout.hpp"
#include "host/report.hpp"
#include "modules/lvs/optical_lvs.hpp"

namespace photonyx::lvs {

class ReportWriter {
 public:
  ReportWriter(const host::ReportDatabase& rdb, nb::handle cell, const InstanceTable& instances);

  void write_mismatches(const DiffResult& diff, const Value& ref_netlist, const Value& lvs_mapping, bool diagnose);
  void write_component_mismatches(const std::vector<ComponentMismatch>& mismatches);
  void write_port_mismatches(const std::vector<PortMismatch>& mismatches);
  void write_joints(const JointFindings& joints, double tolerance);

 private:
  nb::object category(std::string_view name);
  nb::object report_cell();
  nb::object create_item(nb::handle category);
  void connection(nb::handle category, const char* lead, const Value& net, bool diagnose);
  void port_pair(nb::handle category, const char* lead, const PortPairItem& pair);
  nb::object cross_line_of(const PortFrame& frame) const;

  const host::ReportDatabase& rdb_;
  host::Cell cell_;
  const InstanceTable& instances_;
  host::Geometry geometry_;
  nb::object report_cell_;
};

}  // namespace photonyx::lvs
