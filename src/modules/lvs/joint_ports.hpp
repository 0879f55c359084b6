// The ports of every instance of the cell, for the checks of its joints (core/lvs/joints.hpp): the
// ports of each distinct child cell read once (cell.ports[name]: cross_section.width and
// dcplx_trans), placed by each instance's transformation, and named "instance,port" for the report.
//
//   JointPorts joints = JointPorts::read(layout, cell);       // layout kept its snapshot
//   for (const PortPair& p : width_mismatches(joints.ports())) items.push_back(joints.item(p));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/lvs/joints.hpp"
#include "core/lvs/port_pairs.hpp"
#include "host/layout.hpp"
#include "modules/lvs/extraction.hpp"

namespace photonyx::lvs {

// Two ports of the layout, named "instance,port", with their frames (µm).
struct PortPairItem {
  std::string first;
  std::string second;
  PortFrame first_frame;
  PortFrame second_frame;
};

class JointPorts {
 public:
  // `layout` must have kept its snapshot (extract_layout's keep_snapshot) and outlive the result.
  static JointPorts read(const LayoutExtraction& layout, const host::Cell& cell);

  std::span<const JointPort> ports() const { return ports_; }
  // The pair's two ports with their names: an unnamed instance goes by the layout library's name
  // of it.
  PortPairItem item(const PortPair& pair) const;
  // One port's name, "instance,port", named as item() names it.
  std::string endpoint(std::uint32_t port) const;
  // Each port's cross-section as a number, equal for equal labels (host::Port::cross_section_label),
  // kNone where the host says nothing; `labels` gets the label of each number. Read once per port
  // of each child cell.
  std::vector<std::uint32_t> cross_sections(std::vector<std::string>& labels) const;

 private:
  JointPorts(const LayoutExtraction& layout, std::vector<JointPort> ports)
      : layout_(&layout), ports_(std::move(ports)) {}

  const LayoutExtraction* layout_;
  std::vector<JointPort> ports_;
};

}  // namespace photonyx::lvs
