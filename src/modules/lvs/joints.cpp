// The joint checks over the host's objects: the port frames of each distinct child cell, read once,
// then the core's search (core/lvs/joints.hpp) and the names of the ports it reports.
#include <optional>
#include <string>
#include <vector>

#include "core/lvs/joints.hpp"
#include "core/lvs/record.hpp"
#include "host/collector.hpp"
#include "host/layout.hpp"
#include "host/platform.hpp"
#include "modules/lvs/optical_lvs.hpp"

namespace photonyx::lvs {
namespace {

namespace ex = extraction;

// The frames of the optical ports of each circuit's child cell, in the order of the circuit's pins
// (the extraction names each pin after the port it stands for). A circuit whose cell no instance
// places has none.
std::vector<std::vector<std::optional<PortFrame>>> child_frames(const LayoutExtraction& layout,
                                                                const host::Cell& cell) {
  const ex::LayoutSnapshot& snapshot = layout.snapshot;
  std::vector<std::vector<std::optional<PortFrame>>> frames(snapshot.circuits.size());
  for (std::size_t c = 0; c < snapshot.circuits.size(); ++c) {
    const auto child = layout.child_cell_by_name.find(snapshot.circuit_names[c]);
    if (child == layout.child_cell_by_name.end()) continue;
    const host::Cell child_cell(layout.child_cells[child->second]);
    for (const std::string& pin : snapshot.circuits[c].names) {
      const host::Port port(child_cell.port(host::make_text(pin)));
      const host::Placement p = host::read_placement(port.dcplx_trans());
      PortFrame f;
      f.x = p.x;
      f.y = p.y;
      f.angle = p.angle;
      f.mirror = p.mirror;
      f.width = cell.to_um(port.width()) * p.magnification;
      frames[c].push_back(f);
    }
  }
  return frames;
}

std::string endpoint_of(const LayoutExtraction& layout, const JointPort& port) {
  const std::string& pin = layout.snapshot.circuits[port.circuit].names[port.pin];
  return make_endpoint(layout.instances.name_of(port.instance), pin);
}

PortPairItem item_of(const LayoutExtraction& layout, const std::vector<JointPort>& ports, const PortPair& pair) {
  const JointPort& a = ports[pair.first];
  const JointPort& b = ports[pair.second];
  return {endpoint_of(layout, a), endpoint_of(layout, b), a.frame, b.frame};
}

}  // namespace

JointFindings check_joints(const LayoutExtraction& layout, const host::Cell& cell, double tolerance) {
  std::vector<JointPort> ports;
  {
    const host::CollectorPause pause;
    ports = joint_ports(layout.snapshot, layout.pairing, child_frames(layout, cell));
  }
  JointFindings findings;
  for (const PortPair& pair : width_mismatches(ports))
    findings.width_mismatches.push_back(item_of(layout, ports, pair));
  const NearMissSearch near = near_misses(ports, tolerance, kNearMissLimit);
  for (const PortPair& pair : near.pairs) findings.near_misses.push_back(item_of(layout, ports, pair));
  findings.near_misses_truncated = near.truncated;
  return findings;
}

}  // namespace photonyx::lvs
