/*
 * Builds the list of joint ports from an extracted layout and answers questions about them by
 * position in that list. Reading first collects a frame for each pin of the placed child cells,
 * then hands these with the snapshot and pairing to joint_ports. The other methods go back to the
 * layout for names and child cells, so it has to outlive the object and stay in step with the port
 * list. The layout must come from an extraction that kept its snapshot, since otherwise the
 * circuits and child cells are empty.
 */
#include "modules/lvs/joint_ports.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/lvs/record.hpp"
#include "host/collector.hpp"
#include "host/platform.hpp"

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
    // The skipped circuit keeps its empty entry, so the outer index still equals the circuit's
    // position.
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
      // The width takes the magnification of the port's own transformation: 0.5 um at
      // magnification 2 gives 1.0.
      f.width = cell.to_um(port.width()) * p.magnification;
      frames[c].push_back(f);
    }
  }
  return frames;
}

std::string endpoint_of(const LayoutExtraction& layout, const JointPort& port) {
  const std::string& pin = layout.snapshot.circuits[port.circuit].names[port.pin];
  // The name is resolved first because port_renames is keyed by the name the record shows.
  std::string name = layout.instances.name_of(port.instance);
  // A symmetric instance's ports go by the names the reference gives them (port symmetries).
  if (const auto renamed = layout.port_renames.find(name); renamed != layout.port_renames.end()) {
    // A pin without an entry of its own falls through and keeps the layout's name.
    if (const auto to = renamed->second.find(pin); to != renamed->second.end()) return make_endpoint(name, to->second);
  }
  return make_endpoint(name, pin);
}

}  // namespace

JointPorts JointPorts::read(const LayoutExtraction& layout, const host::Cell& cell) {
  const host::CollectorPause pause;
  return JointPorts(layout, joint_ports(layout.snapshot, layout.pairing, child_frames(layout, cell)));
}

std::string JointPorts::endpoint(std::uint32_t port) const { return endpoint_of(*layout_, ports_[port]); }

PortPairItem JointPorts::item(const PortPair& pair) const {
  const JointPort& a = ports_[pair.first];
  const JointPort& b = ports_[pair.second];
  return {endpoint_of(*layout_, a), endpoint_of(*layout_, b), a.frame, b.frame};
}

// Gives one number per joint port, in list order, each an index into `labels`, or kNone for a port
// without a label. With `labels` empty at the start, ports labelled A, B, A get 0, 1, 0.
std::vector<std::uint32_t> JointPorts::cross_sections(std::vector<std::string>& labels) const {
  const host::CollectorPause pause;
  const ex::LayoutSnapshot& snapshot = layout_->snapshot;
  std::unordered_map<std::string, std::uint32_t> numbers;
  // [circuit][pin] -> number; read on a circuit's first port.
  std::vector<std::vector<std::uint32_t>> of_circuit(snapshot.circuits.size());
  std::vector<bool> read(snapshot.circuits.size(), false);
  std::vector<std::uint32_t> out;
  out.reserve(ports_.size());
  for (const JointPort& port : ports_) {
    const std::uint32_t c = port.circuit;
    if (!read[c]) {
      // Marked before the look-up, so a circuit without a child cell is not searched again for its
      // next port.
      read[c] = true;
      const auto child = layout_->child_cell_by_name.find(snapshot.circuit_names[c]);
      if (child != layout_->child_cell_by_name.end()) {
        const nb::handle child_object = layout_->child_cells[child->second];
        const host::Cell child_cell(child_object);
        for (const std::string& pin : snapshot.circuits[c].names) {
          const nb::object label = host::Port(child_cell.port(host::make_text(pin))).cross_section_label(child_object);
          std::uint32_t number = ex::kNone;
          if (!label.is_none()) {
            std::string text = host::text_value(label, "a port's cross-section");
            // The map takes a copy of the text, which leaves the original free to be moved into
            // `labels`; the number is the size before that push, hence the new label's index.
            const auto [it, fresh] = numbers.emplace(text, static_cast<std::uint32_t>(labels.size()));
            if (fresh) labels.push_back(std::move(text));
            number = it->second;
          }
          // Pushed for an unlabelled pin too, so that the position in the list stays the pin's.
          of_circuit[c].push_back(number);
        }
      }
    }
    // A circuit without a child cell has an empty list here, and its ports get kNone.
    out.push_back(port.pin < of_circuit[c].size() ? of_circuit[c][port.pin] : ex::kNone);
  }
  return out;
}

}  // namespace photonyx::lvs
