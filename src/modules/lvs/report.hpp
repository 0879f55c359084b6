// The mismatch report: the categories, the report cell, and the items.
//
//   ReportWriter writer(rdb, cell, layout.instances);
//   writer.write_mismatches(diff, ref_netlist, layout.record, /*diagnose=*/false);   // optical_lvs
//   nb::object near = writer.category(CategoryId::NearMisses);    // an added check's category
//   writer.port_pair(near, "Near Miss between ", pair);           // one of its items
//
// Every category is named by the table of core/lvs/categories.hpp; category() creates one, after
// those the database holds, when the database lacks it.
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
// In the full check, ConnectionNotes add to each connection item after those values: an Unknown or
// Missing Connection with the placeholder gets, for each port behind its other end that meets
// nothing, that port's cross-line and "port 'arm_bot,o2' meets nothing"; a diagnosed Missing
// Connection whose named ends lie behind unnamed instances says where their chains end instead
// ("after 2 unnamed instances from 'arm_bot,o2', 'bend_2,o2' is 0.005 µm from 'cpl,o1', ...").
//
// The added checks (check_step.hpp, steps/) write their items through the helpers below, after the
// four. Instances are found through the table the walk built (InstanceTable), so the report costs
// one look-up per item whatever the host's own look-up by name costs.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/value.hpp"
#include "core/lvs/categories.hpp"
#include "core/lvs/compare.hpp"
#include "core/lvs/port_pairs.hpp"
#include "host/layout.hpp"
#include "host/report.hpp"
#include "modules/lvs/extraction.hpp"
#include "modules/lvs/joint_ports.hpp"

namespace photonyx::lvs {

// What the full check adds to optical_lvs's connection items, after their own values: where the
// connection really breaks (connection_notes.hpp).
class ConnectionNotes {
 public:
  // A port of the layout that meets nothing: its frame (µm) and its name "instance,port".
  struct OpenPort {
    std::string name;
    PortFrame frame;
  };

  virtual ~ConnectionNotes() = default;
  // The diagnosis of a Missing Connection between two ports that resolve, when the chains of
  // unnamed instances behind them end closer to each other than the two ports themselves lie;
  // nothing when the two ports are the closest (the writer's own diagnosis then).
  virtual std::optional<std::string> chain_diagnosis(const std::string& p1, const std::string& p2) = 0;
  // The ports that meet nothing behind `endpoint` (a connection's other end beside the placeholder):
  // the endpoint's own port, or the open ends of the unnamed instances joined to it.
  virtual std::vector<OpenPort> open_ports_behind(const std::string& endpoint) = 0;
};

class ReportWriter {
 public:
  ReportWriter(const host::ReportDatabase& rdb, nb::handle cell, const InstanceTable& instances);

  // `notes`, when given, add their values after each connection item's own (the full check's).
  void write_mismatches(const DiffResult& diff, const Value& ref_netlist, const Value& lvs_mapping, bool diagnose,
                        ConnectionNotes* notes = nullptr);

  // The category of the table's row `id`: the database's own when it has one of that name, else a
  // new one.
  nb::object category(CategoryId id);
  // A new item of `category` in the report cell (write_mismatches makes the cell).
  nb::object create_item(nb::handle category);

  // The bounding box of the instance cell.insts[name].
  nb::object instance_box(const std::string& name) const;
  // An item "<lead>'<first>' and '<second>'" with the pair's diagnosis and both ports' cross-lines
  // as one DEdgePair, across the joint.
  void port_pair(nb::handle category, const char* lead, const PortPairItem& pair);
  // An item `text` with the pair's two cross-lines as one DEdgePair, across the joint.
  void port_pair_item(nb::handle category, const std::string& text, const PortPairItem& pair);
  // An item `text` with each port's cross-line (a DEdge), in order.
  void port_group(nb::handle category, const std::string& text, std::span<const PortFrame> frames);
  // The cross-line of one of the cell's own ports (a DEdge), or an invalid object when the cell has
  // no port of that name (an error of the general class from the host's look-up).
  nb::object cell_port_cross_line(const std::string& name) const;
  // A port's cross-line (a DEdge) from its frame.
  nb::object cross_line_of(const PortFrame& frame) const;

 private:
  nb::object category_named(std::string_view name);
  void connection(nb::handle category, const char* lead, const Value& net, bool diagnose);
  void add_notes(nb::handle item, const Value& p1, const Value& p2);

  const host::ReportDatabase& rdb_;
  host::Cell cell_;
  const InstanceTable& instances_;
  host::Geometry geometry_;
  nb::object report_cell_;
  ConnectionNotes* notes_ = nullptr;
};

}  // namespace photonyx::lvs
