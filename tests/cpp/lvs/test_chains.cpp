// Where the layout's light path ends: open ports, the chains of unnamed instances behind a named
// port and their closest ends, the nearest port of an open one, and the texts the report shows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/lvs/chains.hpp"

namespace {

using namespace photonyx::lvs;
using extraction::kNone;

// Straights of 10 µm (o1 facing west at x, o2 facing east at x + 10), each its own subcircuit and
// instance in this order, paired one to one; `nets` lists each net's (instance, pin) pairs and
// `cell_pins[n]` the cell ports on net n.
struct Row {
  extraction::LayoutSnapshot snapshot;
  extraction::Pairing pairing;
  std::vector<std::optional<std::string>> names;
  std::vector<JointPort> ports;

  Row(const std::vector<std::pair<double, std::optional<std::string>>>& straights,
      const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>& nets,
      const std::vector<std::vector<std::string>>& cell_pins = {}) {
    snapshot.circuit_names = {"wg"};
    snapshot.circuits.push_back({{0, 1}, {"o1", "o2"}});
    snapshot.cell_names = {"wg"};
    for (std::uint32_t i = 0; i < straights.size(); ++i) {
      extraction::Transformation t;
      t.x = straights[i].first;
      snapshot.subcircuits.push_back({"$" + std::to_string(i + 1), t, 0});
      snapshot.instances.push_back({t, 0});
      pairing.subcircuits.push_back(i);
      pairing.instances.push_back(i);
      names.push_back(straights[i].second);
    }
    for (std::size_t n = 0; n < nets.size(); ++n) {
      if (n < cell_pins.size()) {
        for (const std::string& pin : cell_pins[n]) snapshot.nets.add_cell_pin(pin);
      }
      for (const auto& [instance, pin] : nets[n]) snapshot.nets.add_ref({instance, pin, kNone});
      snapshot.nets.close_net();
    }
    const std::vector<std::vector<std::optional<PortFrame>>> frames = {
        {PortFrame{0, 0, 180, false, 0.5}, PortFrame{10, 0, 0, false, 0.5}}};
    ports = joint_ports(snapshot, pairing, frames);
  }

  PortChains chains() const { return PortChains(snapshot, pairing, names, ports); }
};

// a (0..10), unnamed u1 (10..20), u2 (20..30), b 5 nm after u2: a,o2 is port 1, u2,o2 port 5, b,o1
// port 6.
Row broken_row() {
  return Row({{0.0, "a"}, {10.0, std::nullopt}, {20.0, std::nullopt}, {30.005, "b"}},
             {{{0, 0}}, {{0, 1}, {1, 0}}, {{1, 1}, {2, 0}}, {{2, 1}}, {{3, 0}}, {{3, 1}}});
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> ends_of(const PortChains& chains, std::uint32_t start) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const ChainEnd& e : chains.ends(start)) out.emplace_back(e.port, e.unnamed);
  return out;
}

TEST(PortChains, OpenPortsMeetNothing) {
  const Row row = broken_row();
  const PortChains chains = row.chains();
  EXPECT_EQ(chains.open_ports(), (std::vector<std::uint32_t>{0, 5, 6, 7}));
  // A port on a net with a cell port is exported, not open.
  const Row exported({{0.0, "a"}}, {{{0, 0}}, {{0, 1}}}, {{}, {"o2"}});
  EXPECT_EQ(exported.chains().open_ports(), (std::vector<std::uint32_t>{0}));
}

TEST(PortChains, EndsFollowUnnamedInstancesAndCountThem) {
  const Row row = broken_row();
  const PortChains chains = row.chains();
  EXPECT_EQ(ends_of(chains, 1), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}, {5, 2}}));
  // b,o1 is open itself and passes nothing; the start's own named instance is never passed through.
  EXPECT_EQ(ends_of(chains, 6), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{6, 0}}));
  EXPECT_EQ(ends_of(chains, 0), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}}));

  const ClosestEnds closest = closest_ends(chains, 1, 6);
  EXPECT_EQ(closest.first.port, 5U);
  EXPECT_EQ(closest.first.unnamed, 2U);
  EXPECT_EQ(closest.second.port, 6U);
  EXPECT_NEAR(closest.distance, 0.005, 1e-9);
  // Named ends that lie closest stay the pair: a,o1 and b,o1 through nothing.
  const ClosestEnds direct = closest_ends(chains, 0, 6);
  EXPECT_EQ(direct.first.port, 0U);
  EXPECT_EQ(direct.second.port, 6U);
}

TEST(PortChains, ALoopOfUnnamedInstancesEndsAndCountsTheFewest) {
  // a,o2 meets u1,o1 and u2,o1 on one net; u1,o2 and u2,o2 meet each other: a loop, no open end
  // but a's other port.
  const Row row({{0.0, "a"}, {10.0, std::nullopt}, {10.0, std::nullopt}},
                {{{0, 0}}, {{0, 1}, {1, 0}, {2, 0}}, {{1, 1}, {2, 1}}});
  EXPECT_EQ(ends_of(row.chains(), 1), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}}));
}

TEST(PortChains, TheNamedPortThatStandsForEachPath) {
  const Row row = broken_row();
  EXPECT_EQ(row.chains().lone_named_ports(), (std::vector<std::uint32_t>{0, 1, 1, 1, 1, 1, 6, 7}));
  // Two named ends on one path, or a port of the cell on it: no one named port stands for it.
  const Row joined({{0.0, "a"}, {10.0, std::nullopt}, {20.0, "b"}},
                   {{{0, 0}}, {{0, 1}, {1, 0}}, {{1, 1}, {2, 0}}, {{2, 1}}}, {{"in"}});
  EXPECT_EQ(joined.chains().lone_named_ports(), (std::vector<std::uint32_t>{kNone, kNone, kNone, kNone, kNone, 5}));
}

TEST(NearestPorts, TheNearestPortOfAnotherInstanceWithinReach) {
  const Row row = broken_row();
  const std::vector<std::uint32_t> open = {0, 5, 6, 7};
  const std::vector<NearestPort> near = nearest_ports(row.ports, open, 1.0);
  ASSERT_EQ(near.size(), 4U);
  EXPECT_EQ(near[0].port, kNone);  // a,o1: nothing within 1 µm
  EXPECT_EQ(near[1].port, 6U);
  EXPECT_NEAR(near[1].distance, 0.005, 1e-9);
  EXPECT_EQ(near[2].port, 5U);
  EXPECT_EQ(near[3].port, kNone);
  // u2,o2 at 30 and u2,o1 at 20: its own instance's ports never count; a reach of 0 finds nothing.
  EXPECT_EQ(nearest_ports(row.ports, open, 0.0)[1].port, kNone);
}

TEST(ChainTexts, NameTheEndsAndTheInstancesPassed) {
  const PortFrame a{30, 0, 0, false, 0.5};
  const PortFrame b{30.005, 0, 180, false, 0.45};
  EXPECT_EQ(chain_diagnosis_text("a,o2", "u2,o2", 2, "b,o1", "b,o1", 0, a, b),
            "after 2 unnamed instances from 'a,o2', 'u2,o2' is 0.005 µm from 'b,o1', directions 180.0° apart, widths "
            "0.5 and 0.45 µm");
  EXPECT_EQ(chain_diagnosis_text("a,o2", "a,o2", 0, "b,o1", "u,o1", 1, a, b),
            "'a,o2' is 0.005 µm from 'u,o1' (after 1 unnamed instance from 'b,o1'), directions 180.0° apart, widths "
            "0.5 and 0.45 µm");
  EXPECT_EQ(nearest_port_text("bend_3,o1", a, b),
            "nearest: 'bend_3,o1' 0.005 µm away, directions 180.0° apart, widths 0.5 and 0.45 µm");
}

}  // namespace
