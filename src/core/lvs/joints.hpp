// Checks of the layout's joints that need no reference: ports that the extraction joined although
// their widths differ, and ports that it did not join although they (almost) meet.
//
// The input is every optical port of every instance of the cell, named or not (an unnamed bend is
// as much part of the light's path as a named one), with its frame (port_pairs.hpp), the instance it
// belongs to and the net the extraction put it on:
//
//   std::vector<JointPort> ports = joint_ports(snapshot, pairing, child_frames);
//   for (PortPair p : width_mismatches(ports)) ...          // joined, widths differ
//   NearMissSearch near = near_misses(ports, 0.01, 10000);   // not joined, within 0.01 µm
//
// Both run in time close to linear in the number of ports: the width check walks each net once;
// the near-miss search puts the ports into a grid of cells as wide as the tolerance and compares each
// port only with the ports of its own and the eight neighbouring cells (never all pairs), skipping
// whole runs of ports that share an instance or a net with it. Its result is the output, so it is capped: a layout
// with thousands of ports stacked on one point stops the search at `limit` pairs, with `truncated`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/lvs/connectivity.hpp"
#include "core/lvs/port_pairs.hpp"

namespace photonyx::lvs {

struct JointPort {
  PortFrame frame;
  std::uint32_t instance = extraction::kNone;  // index into the snapshot's instances
  std::uint32_t pin = extraction::kNone;       // the port's position among its circuit's pins
  std::uint32_t circuit = extraction::kNone;   // index into the snapshot's circuits
  std::uint32_t net = extraction::kNone;       // the extraction's net, or kNone: joined with nothing
};

// Two ports, as positions into the JointPort sequence, the first one before the second.
struct PortPair {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  friend bool operator==(const PortPair&, const PortPair&) = default;
};

// Widths that differ by less than this (µm) count as equal: far below any database unit, above the
// rounding of a unit conversion.
inline constexpr double kWidthTolerance = 1e-9;
// Reference points closer than this (µm) are one point, whatever the tolerance asked for.
inline constexpr double kPointTolerance = 1e-6;

// The ports of every instance: for each instance, the pins of the circuit named after its cell (for
// an instance paired with a subcircuit, that subcircuit's circuit), each at the frame of
// `child_frames[circuit][pin]` placed by the instance's transformation; a pin without a frame there
// is left out. A paired instance's ports carry the nets the extraction put them on, an unpaired
// instance's none. In the order of the instances, then of the pins.
std::vector<JointPort> joint_ports(const extraction::LayoutSnapshot& snapshot, const extraction::Pairing& pairing,
                                   const std::vector<std::vector<std::optional<PortFrame>>>& child_frames);

// The pairs (first port on a net, a later port on the same net): the joints the checks compare, each
// later port against its net's first, in the order of the later port.
std::vector<PortPair> net_joints(std::span<const JointPort> ports);

// The pairs (first port on a net, a later port on the same net) whose widths differ by more than
// kWidthTolerance, in the order of the later port.
std::vector<PortPair> width_mismatches(std::span<const JointPort> ports);

struct NearMissSearch {
  std::vector<PortPair> pairs;  // ordered by (first, second)
  bool truncated = false;       // more pairs than `limit` exist
  // Pairs of ports of two instances and two nets that the search looked at (near or not, each
  // pair of one grid cell twice): its work, which stays linear in the ports and the pairs found
  // however many ports one instance or one net holds at one point.
  std::size_t examined = 0;
};

// Pairs of ports of two different instances that no net joins and whose reference points lie at
// most `tolerance` µm apart (at least kPointTolerance: ports on one point are always found,
// whatever they face). Throws ValueError for a tolerance that is negative or not finite.
NearMissSearch near_misses(std::span<const JointPort> ports, double tolerance, std::size_t limit);

}  // namespace photonyx::lvs
