// Crowded joints (three or more ports on a point) and joined ports of equal width on different
// cross-sections.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/common/errors.hpp"
#include "core/lvs/joint_checks.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::lvs;
using namespace photonyx::testing;
using extraction::kNone;

// Feeds hand-built ports to crowded_joints and cross_section_mismatches and compares the groups or
// pairs that come back. Those results hold indices into the input vector, so the order in which a
// case lists its ports is part of its expectation. The at helper sets only position, net and
// width; angle, instance and pin keep the defaults of JointPort.
JointPort at(double x, double y, std::uint32_t net = kNone, double width = 0.5) {
  JointPort p;
  p.frame.x = x;
  p.frame.y = y;
  p.frame.width = width;
  p.net = net;
  return p;
}

using Groups = std::vector<std::vector<std::uint32_t>>;

TEST(CrowdedJoints, FindsThreeOrMorePortsOnAPointWhateverTheyFace) {
  struct Case {
    const char* what;
    std::vector<JointPort> ports;
    double tolerance;
    Groups groups;
  };
  const double dbu = 0.001;
  // Closeness carries over from port to port: in the chain case ports 0 and 2 lie 0.0018 apart,
  // beyond the tolerance of 0.001, but port 1 is 0.0009 from both and holds them in one group.
  // Indices ascend within a group.
  const std::vector<Case> cases = {
      {"two ports are a joint", {at(0, 0), at(0, 0)}, dbu, {}},
      {"three on one point", {at(5, 5), at(0, 0), at(0, 0), at(0, 0)}, dbu, {{1, 2, 3}}},
      {"within one dbu", {at(0, 0), at(0.001, 0), at(0, -0.0007)}, dbu, {{0, 1, 2}}},
      {"beyond one dbu", {at(0, 0), at(0.0011, 0), at(0, 0.0011)}, dbu, {}},
      {"across a grid line", {at(-0.0004, 0), at(0.0004, 0), at(0.0001, 0.0005)}, dbu, {{0, 1, 2}}},
      {"two groups in order of their first port",
       {at(10, 0), at(0, 0), at(10, 0), at(0, 0), at(10, 0), at(0, 0), at(20, 0)},
       dbu,
       {{0, 2, 4}, {1, 3, 5}}},
      {"a chain of close ports is one group", {at(0, 0), at(0.0009, 0), at(0.0018, 0)}, dbu, {{0, 1, 2}}},
      {"tolerance 0 still finds ports on one point", {at(1, 1), at(1, 1), at(1, 1)}, 0.0, {{0, 1, 2}}},
      {"a port without a place is left out",
       {at(0, 0), at(0, 0), at(std::numeric_limits<double>::quiet_NaN(), 0)},
       dbu,
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(crowded_joints(c.ports, c.tolerance), c.groups) << c.what;
}

TEST(CrowdedJoints, IsLinearOnALargeLayout) {
  // 10^5 joints of two ports on a line: no group, and no pair compared beyond its neighbours.
  std::vector<JointPort> ports;
  for (int i = 0; i < 100000; ++i) {
    ports.push_back(at(i * 10.0, 0));
    ports.push_back(at(i * 10.0, 0));
  }
  // x = 500 is joint 50, whose ports have indices 100 and 101; this third port comes after 2 *
  // 100000 others and so gets index 200000.
  ports.push_back(at(500.0, 0));
  const Groups groups = crowded_joints(ports, 0.001);
  ASSERT_EQ(groups.size(), 1U);
  EXPECT_EQ(groups[0], (std::vector<std::uint32_t>{100, 101, 200000}));
}

TEST(CrowdedJoints, RefusesABadTolerance) {
  // The port list is empty, so the tolerance has to be refused before any port is looked at.
  EXPECT_TRUE(ThrowsWith<ValueError>([] { crowded_joints({}, -1.0); }, {"crowded-joint tolerance must be"}));
}

TEST(CrossSectionMismatches, JoinedPortsOfEqualWidthOnOtherCrossSections) {
  const std::vector<JointPort> ports = {
      at(0, 0, 0),      at(0, 0, 0),        // net 0: cross-sections 1 and 2: a mismatch
      at(5, 0, 1),      at(5, 0, 1),        // net 1: both 1
      at(9, 0, 2, 0.5), at(9, 0, 2, 0.45),  // net 2: other widths: the width check's
      at(12, 0, 3),     at(12, 0, 3),       // net 3: one unknown
      at(20, 0),        at(20, 0),          // joined with nothing
  };
  // Runs parallel to ports: entry i belongs to port i. Nets 0 and 2 both get 1 and 2, but only net
  // 0 has equal widths, so only the pair {0, 1} is reported.
  const std::vector<std::uint32_t> cross_sections = {1, 2, 1, 1, 1, 2, 1, kNone, 1, 2};
  EXPECT_EQ(cross_section_mismatches(ports, cross_sections), (std::vector<PortPair>{{0, 1}}));
  // One entry per port is required, even where it is kNone; a list of another length is refused,
  // not padded.
  EXPECT_TRUE(ThrowsWith<ValueError>([&] { cross_section_mismatches(ports, {}); }, {"0 cross-sections for 10"}));
}

}  // namespace
