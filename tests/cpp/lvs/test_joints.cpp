// The checks of the layout's joints: which ports of which instances take part (joint_ports), joints
// of two widths, and the grid search for ports that almost meet, checked against all pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/common/errors.hpp"
#include "core/lvs/joints.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::lvs;
using extraction::kNone;

// A port of instance `instance` on net `net` (kNone: on none).
JointPort port(double x, double y, double angle, std::uint32_t instance, std::uint32_t net, double width = 0.5) {
  JointPort p;
  p.frame = {x, y, angle, false, width};
  p.instance = instance;
  p.net = net;
  return p;
}

TEST(JointPorts, EveryInstancesPortsPlacedWithTheirNets) {
  // wg: o1 at (0, 0) facing west, o2 at (10, 0) facing east.
  extraction::LayoutSnapshot s;
  s.circuit_names = {"wg"};
  s.circuits.push_back({{0, 1}, {"o1", "o2"}});
  extraction::Transformation at0;
  extraction::Transformation at10;
  at10.x = 10;
  extraction::Transformation at30;
  at30.x = 30;
  // Two subcircuits for three instances: the third one (at 30) takes part in no pair.
  s.subcircuits = {{"$1", at10, 0}, {"$2", at0, 0}};
  s.cell_names = {"wg"};
  s.instances = {{at0, 0}, {at10, 0}, {at30, 0}};
  // net 0: $2.o1 alone; net 1: $2.o2 with $1.o1; net 2: $1.o2 alone.
  s.nets.add_ref({1, 0});
  s.nets.close_net();
  s.nets.add_ref({1, 1});
  s.nets.add_ref({0, 0});
  s.nets.close_net();
  s.nets.add_ref({0, 1});
  s.nets.close_net();
  extraction::Pairing pairing;
  pairing.subcircuits = {1, 0};  // by placement: $2 (at 0), $1 (at 10)
  pairing.instances = {0, 1};
  const std::vector<std::vector<std::optional<PortFrame>>> frames = {
      {PortFrame{0, 0, 180, false, 0.5}, PortFrame{10, 0, 0, false, 0.45}}};

  const std::vector<JointPort> ports = joint_ports(s, pairing, frames);
  ASSERT_EQ(ports.size(), 6U);
  const double xs[] = {0, 10, 10, 20, 30, 40};
  const std::uint32_t nets[] = {0, 1, 1, 2, kNone, kNone};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(ports[i].instance, i / 2) << i;
    EXPECT_EQ(ports[i].pin, i % 2) << i;
    EXPECT_EQ(ports[i].circuit, 0U) << i;
    EXPECT_DOUBLE_EQ(ports[i].frame.x, xs[i]) << i;
    EXPECT_DOUBLE_EQ(ports[i].frame.width, i % 2 == 0 ? 0.5 : 0.45) << i;
    EXPECT_EQ(ports[i].net, nets[i]) << i;
  }

  // A pin without a frame (its cell has no such port) is left out.
  const std::vector<std::vector<std::optional<PortFrame>>> partial = {{std::nullopt, PortFrame{10, 0, 0, false, 0.5}}};
  EXPECT_EQ(joint_ports(s, pairing, partial).size(), 3U);
}

TEST(WidthMismatches, JoinedPortsOfDifferentWidths) {
  struct Case {
    const char* name;
    std::vector<JointPort> ports;
    std::vector<PortPair> expected;
  };
  const std::vector<Case> cases = {
      {"a joint of 0.5 and 0.45 µm", {port(10, 0, 0, 0, 7, 0.5), port(10, 0, 180, 1, 7, 0.45)}, {{0, 1}}},
      {"a joint of equal widths", {port(10, 0, 0, 0, 7), port(10, 0, 180, 1, 7)}, {}},
      {"widths that differ by rounding only", {port(10, 0, 0, 0, 7, 0.5), port(10, 0, 180, 1, 7, 0.5 + 1e-12)}, {}},
      {"ports on no net are joined to nothing", {port(10, 0, 0, 0, kNone, 0.5), port(10, 0, 180, 1, kNone, 0.45)}, {}},
      {"different nets", {port(10, 0, 0, 0, 1, 0.5), port(10, 0, 180, 1, 2, 0.45)}, {}},
      // Three ports on one net: each later one against the first.
      {"three ports on a net",
       {port(0, 0, 0, 0, 3, 0.5), port(0, 0, 180, 1, 3, 0.45), port(5, 5, 0, 2, 4), port(0, 0, 180, 3, 3, 0.45)},
       {{0, 1}, {0, 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(width_mismatches(c.ports), c.expected) << c.name;
}

TEST(NearMisses, PortsThatAlmostMeetButAreNotJoined) {
  struct Case {
    const char* name;
    std::vector<JointPort> ports;
    double tolerance;
    std::vector<PortPair> expected;
  };
  const std::vector<Case> cases = {
      {"3 nm apart, facing", {port(10, 0, 0, 0, 1), port(10.003, 0, 180, 1, 2)}, 0.01, {{0, 1}}},
      {"0.5 µm apart: not at the default tolerance", {port(10, 0, 0, 0, 1), port(10.5, 0, 180, 1, 2)}, 0.01, {}},
      {"0.5 µm apart: at a tolerance of 1 µm", {port(10, 0, 0, 0, 1), port(10.5, 0, 180, 1, 2)}, 1.0, {{0, 1}}},
      {"exactly at the tolerance", {port(10, 0, 0, 0, 1), port(10.01, 0, 180, 1, 2)}, 0.01, {{0, 1}}},
      {"joined: one net", {port(10, 0, 0, 0, 1), port(10, 0, 180, 1, 1)}, 0.01, {}},
      {"touching, facing the same way", {port(10, 0, 0, 0, 1), port(10, 0, 0, 1, 2)}, 0.01, {{0, 1}}},
      {"touching, facing the same way, at tolerance 0", {port(10, 0, 0, 0, 1), port(10, 0, 0, 1, 2)}, 0.0, {{0, 1}}},
      {"3 nm apart at tolerance 0", {port(10, 0, 0, 0, 1), port(10.003, 0, 180, 1, 2)}, 0.0, {}},
      {"two ports of one instance", {port(10, 0, 0, 0, 1), port(10.001, 0, 180, 0, 2)}, 0.01, {}},
      {"ports on no net", {port(10, 0, 0, 0, kNone), port(10.002, 0, 180, 1, kNone)}, 0.01, {{0, 1}}},
      {"across a cell corner, below the origin",
       {port(-0.001, -0.001, 0, 0, 1), port(0.002, 0.002, 225, 1, 2)},
       0.01,
       {{0, 1}}},
      {"diagonal neighbours in the other direction",
       {port(0.009, -0.001, 0, 0, 1), port(0.011, 0.001, 0, 1, 2)},
       0.01,
       {{0, 1}}},
      // A net of three at one point (a splitter's input meets two outputs) and a stranger beside it.
      {"a joined net and a stranger 2 nm off",
       {port(0, 0, 0, 0, 5), port(0, 0, 180, 1, 5), port(0, 0, 180, 2, 5), port(0.002, 0, 90, 3, 6)},
       0.01,
       {{0, 3}, {1, 3}, {2, 3}}},
  };
  for (const Case& c : cases) {
    const NearMissSearch found = near_misses(c.ports, c.tolerance, 1000);
    EXPECT_EQ(found.pairs, c.expected) << c.name;
    EXPECT_FALSE(found.truncated) << c.name;
  }
}

TEST(NearMisses, TheGridFindsWhatComparingAllPairsFinds) {
  // Ports in clusters around a few hundred points, some joined, at distances around the tolerance,
  // on both sides of the origin and on cell borders.
  std::mt19937 random(20240611);
  std::uniform_real_distribution<double> centre(-50.0, 50.0);
  std::uniform_real_distribution<double> offset(-0.02, 0.02);
  std::uniform_int_distribution<int> pick(0, 9);
  for (const double tolerance : {0.01, 0.0, 0.005, 0.03}) {
    std::vector<JointPort> ports;
    std::uint32_t instance = 0;
    for (int cluster = 0; cluster < 300; ++cluster) {
      const double cx = std::round(centre(random) / 0.01) * 0.01;  // on a cell border at tolerance 0.01
      const double cy = std::round(centre(random) / 0.01) * 0.01;
      const int count = 1 + pick(random) % 4;
      for (int k = 0; k < count; ++k) {
        const bool exact = pick(random) < 3;
        const double x = exact ? cx : cx + offset(random);
        const double y = exact ? cy : cy + offset(random);
        const std::uint32_t net = pick(random) < 4 ? static_cast<std::uint32_t>(cluster) : kNone;
        ports.push_back(port(x, y, 90.0 * pick(random), pick(random) == 0 ? instance : ++instance, net));
      }
    }
    std::vector<PortPair> all_pairs;
    const double reach = std::max(tolerance, kPointTolerance);
    for (std::uint32_t a = 0; a < ports.size(); ++a) {
      for (std::uint32_t b = a + 1; b < ports.size(); ++b) {
        if (ports[a].instance == ports[b].instance) continue;
        if (ports[a].net != kNone && ports[a].net == ports[b].net) continue;
        const double d = std::hypot(ports[a].frame.x - ports[b].frame.x, ports[a].frame.y - ports[b].frame.y);
        // Pairs within a hair of the tolerance may go either way.
        if (std::abs(d - reach) < 1e-8) continue;
        if (d <= reach) all_pairs.push_back({a, b});
      }
    }
    std::vector<PortPair> found = near_misses(ports, tolerance, 1'000'000).pairs;
    std::erase_if(found, [&](const PortPair& p) {
      const double d = std::hypot(ports[p.first].frame.x - ports[p.second].frame.x,
                                  ports[p.first].frame.y - ports[p.second].frame.y);
      return std::abs(d - reach) < 1e-8;
    });
    EXPECT_EQ(found, all_pairs) << "tolerance " << tolerance;
    EXPECT_GT(all_pairs.size(), 20U) << "tolerance " << tolerance << ": the case finds too little to test";
  }
}

TEST(NearMisses, AStackOfPortsStopsAtTheLimit) {
  // 200 instances of one component at one placement: every pair of their ports coincides.
  std::vector<JointPort> stacked;
  for (std::uint32_t i = 0; i < 200; ++i) stacked.push_back(port(5, 5, 0, i, kNone));
  const NearMissSearch capped = near_misses(stacked, 0.01, 50);
  EXPECT_EQ(capped.pairs.size(), 50U);
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(near_misses(stacked, 0.01, 200 * 199 / 2).pairs.size(), 200U * 199 / 2);
  EXPECT_FALSE(near_misses(stacked, 0.01, 200 * 199 / 2).truncated);

  // Joined to one another they are no near misses, however many.
  std::vector<JointPort> joined;
  for (std::uint32_t i = 0; i < 2000; ++i) joined.push_back(port(5, 5, i % 2 == 0 ? 0 : 180, i, 1));
  const NearMissSearch none = near_misses(joined, 0.01, 50);
  EXPECT_TRUE(none.pairs.empty());
  EXPECT_FALSE(none.truncated);
}

TEST(NearMisses, PortsOfOneInstanceOrOneNetOnOnePointCostNothingToSkip) {
  // What the search looks at, not how long it takes: a port of an instance with thousands of ports
  // on its point, or of a net with thousands, must not look at the others one by one.
  struct Case {
    const char* name;
    std::uint32_t ports;
    std::function<JointPort(std::uint32_t)> make;
    std::size_t pairs;
  };
  constexpr std::uint32_t kMany = 80'000;
  const std::vector<Case> cases = {
      {"one instance, its ports on no net", kMany, [](std::uint32_t) { return port(5, 5, 0, 7, kNone); }, 0},
      {"one instance, each port on a net of its own", kMany, [](std::uint32_t i) { return port(5, 5, 0, 7, i); }, 0},
      {"one net, each port of an instance of its own", kMany, [](std::uint32_t i) { return port(5, 5, 0, i, 3); }, 0},
      {"one net, on two instances", kMany, [](std::uint32_t i) { return port(5, 5, 0, i % 2, 3); }, 0},
      // ... and beside them one stranger, which meets each of them once
      {"one instance and a stranger", kMany + 1,
       [](std::uint32_t i) { return i == kMany ? port(5.001, 5, 0, 8, kNone) : port(5, 5, 0, 7, i); }, kMany},
      {"one net and a stranger", kMany + 1,
       [](std::uint32_t i) { return i == kMany ? port(5.001, 5, 0, kMany, kNone) : port(5, 5, 0, i, 3); }, kMany},
  };
  for (const Case& c : cases) {
    std::vector<JointPort> ports;
    for (std::uint32_t i = 0; i < c.ports; ++i) ports.push_back(c.make(i));
    const NearMissSearch found = near_misses(ports, 0.01, 1'000'000);
    EXPECT_EQ(found.pairs.size(), c.pairs) << c.name;
    EXPECT_FALSE(found.truncated) << c.name;
    // each pair of one grid cell is seen from both of its ports
    EXPECT_LE(found.examined, 2 * c.pairs) << c.name;
  }
}

TEST(NearMisses, RefusesAToleranceThatIsNoDistance) {
  const std::vector<JointPort> ports = {port(0, 0, 0, 0, 1)};
  for (const double bad : {-0.01, std::nan(""), HUGE_VAL}) {
    EXPECT_TRUE(photonyx::testing::ThrowsWith<ValueError>([&] { near_misses(ports, bad, 10); },
                                                          {"near-miss tolerance must be a finite number"}))
        << bad;
  }
}

}  // namespace
