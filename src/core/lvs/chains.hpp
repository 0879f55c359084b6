// Where the light's path of the layout ends: ports that meet nothing, the port nearest to one, and
// the chain of unnamed instances behind a named instance's port.
//
// The record dissolves unnamed instances, so a connection that a 5 nm gap breaks after two unnamed
// bends names only its two named ends, which may lie far apart. These follow the layout instead:
//
//   PortChains chains(snapshot, pairing, instance_names, ports);  // ports: joint_ports(...)
//   chains.is_open(p)              // p's net holds nothing else, no port of the cell either
//   chains.ends(p)                 // from p through the unnamed instances joined to it: p itself
//                                  // and every open port reached, each with the number of unnamed
//                                  // instances passed on the way
//   chains.lone_named_ports()[p]   // the named port whose record entry (placeholder, it) stands
//                                  // for p's path, if one does
//   closest_ends(chains, ports, a, b)   // the two chain ends of a and of b that lie closest
//   NearestPort near = nearest_ports(ports, open, 1.0);   // for each open port, the nearest port of
//                                                        // another instance within 1 µm
//
// A chain is walked from port to port: along a net to every other port on it, and through an
// unnamed instance (one the record dissolves) from the port it was entered by to its other ports,
// which counts one instance. Named instances, and instances that stand for no subcircuit, are
// never passed through. Each walk visits each port of the chain once (a 0-1 breadth-first search,
// so that the count is the fewest instances passed), in time linear in the chain's ports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/lvs/connectivity.hpp"
#include "core/lvs/joints.hpp"

namespace photonyx::lvs {

struct ChainEnd {
  std::uint32_t port = 0;     // position into the ports
  std::uint32_t unnamed = 0;  // the unnamed instances passed from the chain's start
};

class PortChains {
 public:
  // `instance_names[k]` as build_lvs_mapping takes it (nothing: pair k's instance is unnamed);
  // `ports` in the order joint_ports gives them (by instance, then pin) and outliving this.
  PortChains(const extraction::LayoutSnapshot& snapshot, const extraction::Pairing& pairing,
             const std::vector<std::optional<std::string>>& instance_names, std::span<const JointPort> ports);

  std::span<const JointPort> ports() const { return ports_; }
  // True for a port whose net holds no other instance port and no port of the cell, and for a port
  // of a paired instance that the extraction put on no net.
  bool is_open(std::uint32_t port) const { return open_[port] != 0; }
  // Every open port, in the order of the ports.
  std::vector<std::uint32_t> open_ports() const;
  // The instance's ports, as positions into ports(); empty for an instance without any.
  std::span<const std::uint32_t> ports_of_instance(std::uint32_t instance) const;
  // `start` (0 instances passed), then every open port its chain reaches, in the order reached.
  std::vector<ChainEnd> ends(std::uint32_t start) const;
  // For each port, the one port of a named instance that the ports joined to it (along nets and
  // through unnamed instances) hold, or kNone when they hold none, several, or a port of the cell:
  // the endpoint of the record's net entry (placeholder, endpoint) that stands for the port's path,
  // by which a reference states that the path ends open. In time close to linear in the ports.
  std::vector<std::uint32_t> lone_named_ports() const;

 private:
  std::span<const JointPort> ports_;
  std::vector<std::uint8_t> open_;
  std::vector<std::uint8_t> dissolved_;      // per instance of the snapshot
  std::vector<std::uint8_t> cell_port_net_;  // per net of the snapshot: a port of the cell is on it
  std::vector<std::uint32_t> net_first_;     // ports by net: net_ports_[net_first_[n] .. net_first_[n + 1])
  std::vector<std::uint32_t> net_ports_;
  std::vector<std::uint32_t> instance_first_;  // ports by instance, as positions into ports_
  std::vector<std::uint32_t> instance_ports_;
};

struct ClosestEnds {
  ChainEnd first;   // a chain end of the first port
  ChainEnd second;  // a chain end of the second
  double distance = 0.0;
};

// The pair of chain ends, one of each port's chain, whose reference points lie closest; among
// equally close pairs the earlier one, and the two ports themselves first of all.
ClosestEnds closest_ends(const PortChains& chains, std::uint32_t first, std::uint32_t second);

struct NearestPort {
  std::uint32_t port = extraction::kNone;  // kNone: none within reach
  double distance = 0.0;
};

// For each of `from` (positions into `ports`), the port of another instance whose reference point
// lies nearest to it, at most `reach` µm away (the first of equally near ones). A grid of cells as
// wide as `reach`: each port is compared only with those of its own and the eight neighbouring
// cells, and a search stops at a port on the same point.
std::vector<NearestPort> nearest_ports(std::span<const JointPort> ports, std::span<const std::uint32_t> from,
                                       double reach);

// "after 2 unnamed instances from 'arm_bot,o2', 'bend_2,o2' is 0.005 µm from 'cpl,o1', directions
// 180.0° apart, widths 0.5 and 0.5 µm": the closest chain ends of a connection's two named ports
// `first` and `second` (endpoint texts), the other ends' names given; a side whose end is its named
// port itself is named alone, the second side's count follows its end in brackets.
std::string chain_diagnosis_text(const std::string& first, const std::string& first_end, std::uint32_t first_unnamed,
                                 const std::string& second, const std::string& second_end, std::uint32_t second_unnamed,
                                 const PortFrame& a, const PortFrame& b);

// "nearest: 'bend_3,o1' 0.005 µm away, directions 180.0° apart, widths 0.5 and 0.5 µm" (the open
// port's width first).
std::string nearest_port_text(const std::string& nearest, const PortFrame& open, const PortFrame& other);

}  // namespace photonyx::lvs
