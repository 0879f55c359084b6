// Two more checks of the layout's joints, beside those of joints.hpp, over the same ports:
//
//   std::vector<JointPort> ports = joint_ports(snapshot, pairing, child_frames);
//   for (const std::vector<std::uint32_t>& group : crowded_joints(ports, 0.001)) ...   // 3+ on a point
//   for (PortPair p : cross_section_mismatches(ports, cross_section_of)) ...           // joined, equal
//                                                                                      // widths, other layers
//
// A crowded joint is three or more ports on one point: the extraction joins ports in pairs, so the
// third port of a point is either left open or joined to one of the others by chance. Both checks
// are close to linear: the first puts the ports into a grid as fine as its tolerance and compares a
// port only with those of its own and the eight neighbouring cells, the second walks each net once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/lvs/joints.hpp"

namespace photonyx::lvs {

// The groups of three or more ports whose reference points lie within `tolerance` µm (at least
// kPointTolerance) of another port of the group, whatever they face: a chain of close ports is one
// group. Each group holds positions into `ports` in ascending order; the groups are ordered by their
// first. Throws ValueError for a tolerance that is negative or not finite.
std::vector<std::vector<std::uint32_t>> crowded_joints(std::span<const JointPort> ports, double tolerance);

// The pairs (first port on a net, a later port on the same net) of equal width (within
// kWidthTolerance: a width mismatch is the other check's) whose cross-sections differ.
// `cross_sections[i]` names port i's cross-section by a number (equal numbers: the same one), or
// kNone where it is not known, which differs from nothing. In the order of the later port.
std::vector<PortPair> cross_section_mismatches(std::span<const JointPort> ports,
                                               std::span<const std::uint32_t> cross_sections);

}  // namespace photonyx::lvs
