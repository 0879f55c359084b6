// The layout side of the check on plain snapshots: pairing subcircuits with instances by placement,
// and the record build_lvs_mapping makes of a snapshot, with unnamed instances dissolved.
//
// Cells are built as the extraction would see them: each placed component is a subcircuit and an
// instance with the same placement, and nets join subcircuit pins and the cell's own ports. End to
// end, with real layouts and KLayout's own join_nets, tests/lvs/test_extraction.py checks the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors.hpp"
#include "core/lvs/connectivity.hpp"
#include "core/lvs/record.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::lvs;
using extraction::build_lvs_mapping;
using extraction::CircuitPins;
using extraction::kNone;
using extraction::LayoutSnapshot;
using extraction::pair_by_placement;
using extraction::Pairing;
using extraction::placement_key;
using extraction::PlacementKey;
using extraction::Transformation;
using namespace photonyx::testing;

const std::string kNC(kNoConnection);

struct Pin {
  std::uint32_t subcircuit;
  std::string name;
};

struct Placed {
  std::uint32_t subcircuit;
  Pin operator[](const char* pin) const { return {subcircuit, pin}; }
};

// A cell under check: a small component library, placements and nets.
class Cell {
 public:
  Cell() {
    component("blank", {});
    component("term", {"o1"});
    component("wg", {"o1", "o2"});
    component("splitter", {"o1", "o2", "o3"});
  }

  // A subcircuit and its instance at (x, y); `name` is the instance's name property (none: the
  // instance is unnamed and gets dissolved).
  Placed place(const std::string& component, double x, std::optional<std::string> name = std::nullopt, double y = 0.0) {
    Transformation t;
    t.x = x;
    t.y = y;
    const auto sc = static_cast<std::uint32_t>(snapshot.subcircuits.size());
    snapshot.subcircuits.push_back({"$" + std::to_string(sc + 1), t, circuit_of(component)});
    snapshot.instances.push_back({t, cell_of(component)});
    names_.push_back(std::move(name));
    return {sc};
  }

  // A net on these child pins and ports of the cell, in this order. A pin its component does not
  // list goes by its name.
  void net(const std::vector<Pin>& pins, std::vector<std::string> cell_ports = {}) {
    for (std::string& port : cell_ports) snapshot.nets.add_cell_pin(std::move(port));
    for (const Pin& p : pins) {
      const CircuitPins& circuit = snapshot.circuits[snapshot.subcircuits[p.subcircuit].circuit];
      std::uint32_t position = kNone;
      for (std::uint32_t i = 0; i < circuit.names.size(); ++i) {
        if (circuit.names[i] == p.name) position = i;
      }
      extraction::PinRef ref{p.subcircuit, position, kNone};
      if (position == kNone) {
        ref.name = static_cast<std::uint32_t>(snapshot.pin_names.size());
        snapshot.pin_names.push_back(p.name);
      }
      snapshot.nets.add_ref(ref);
    }
    snapshot.nets.close_net();
  }

  // The same cell with its nets in the reverse order.
  Cell with_nets_reversed() const {
    Cell reversed = *this;
    reversed.snapshot.nets = extraction::Nets();
    for (std::size_t n = snapshot.nets.size(); n-- > 0;) {
      for (const std::string& port : snapshot.nets.cell_pins(n)) reversed.snapshot.nets.add_cell_pin(port);
      for (const extraction::PinRef& ref : snapshot.nets.refs(n)) reversed.snapshot.nets.add_ref(ref);
      reversed.snapshot.nets.close_net();
    }
    return reversed;
  }

  // What the extraction does with the snapshot: pair, read each pair's instance name, build.
  Value record(Sequence* cell_ports = nullptr) const {
    const Pairing pairing = pair_by_placement(snapshot);
    std::vector<std::optional<std::string>> names;
    for (const std::uint32_t instance : pairing.instances) names.push_back(names_[instance]);
    return build_lvs_mapping(snapshot, pairing, names, cell_ports);
  }

  LayoutSnapshot snapshot;

 private:
  void component(const std::string& name, const std::vector<std::string>& pins) {
    CircuitPins c;
    for (std::size_t i = 0; i < pins.size(); ++i) c.ids.push_back(static_cast<std::int64_t>(i));
    c.names = pins;
    snapshot.circuit_names.push_back(name);
    snapshot.circuits.push_back(std::move(c));
  }
  std::uint32_t cell_of(const std::string& name) {
    for (std::uint32_t i = 0; i < snapshot.cell_names.size(); ++i) {
      if (snapshot.cell_names[i] == name) return i;
    }
    snapshot.cell_names.push_back(name);
    return static_cast<std::uint32_t>(snapshot.cell_names.size() - 1);
  }
  std::uint32_t circuit_of(const std::string& name) const {
    for (std::uint32_t i = 0; i < snapshot.circuit_names.size(); ++i) {
      if (snapshot.circuit_names[i] == name) return i;
    }
    return kNone;
  }

  std::vector<std::optional<std::string>> names_;  // per instance
};

Value Instances(std::initializer_list<std::pair<const char*, const char*>> entries) {
  Mapping m;
  for (const auto& [name, component] : entries) m.insert_or_assign(T(name), make_instance_entry(component));
  return Value::mapping(std::move(m));
}

Value Port(const std::string& port, const std::string& partner) { return M({{port.c_str(), T(partner)}}); }

struct RecordCase {
  const char* name;
  std::function<void(Cell&)> build;
  Value instances;
  Value nets;
  Value ports;
};

// x--u--y: wg x, unnamed wg u, wg y, end to end.
void between(Cell& c, int unnamed) {
  const Placed x = c.place("wg", 0, "x");
  Pin left = x["o2"];
  for (int k = 0; k < unnamed; ++k) {
    const Placed u = c.place("wg", 10.0 * (k + 1));
    c.net({left, u["o1"]});
    left = u["o2"];
  }
  const Placed y = c.place("wg", 10.0 * (unnamed + 1), "y");
  c.net({left, y["o1"]});
  c.net({x["o1"]});
  c.net({y["o2"]});
}

const std::vector<RecordCase>& record_cases() {
  static const std::vector<RecordCase> cases = {
      {"named instances joined directly", [](Cell& c) { between(c, 0); }, Instances({{"x", "wg"}, {"y", "wg"}}),
       S({Net(kNC, "x,o1"), Net(kNC, "y,o2"), Net("x,o2", "y,o1")}), S({})},
      {"an unnamed two-port instance joins its neighbours", [](Cell& c) { between(c, 1); },
       Instances({{"x", "wg"}, {"y", "wg"}}), S({Net(kNC, "x,o1"), Net(kNC, "y,o2"), Net("x,o2", "y,o1")}), S({})},
      {"a chain of three unnamed instances gives one connection", [](Cell& c) { between(c, 3); },
       Instances({{"x", "wg"}, {"y", "wg"}}), S({Net(kNC, "x,o1"), Net(kNC, "y,o2"), Net("x,o2", "y,o1")}), S({})},
      {"an unnamed one-port instance leaves its neighbour's port open",
       [](Cell& c) {
         const Placed x = c.place("wg", 0, "x");
         const Placed u = c.place("term", 10);
         c.net({x["o1"]});
         c.net({x["o2"], u["o1"]});
       },
       Instances({{"x", "wg"}}), S({Net(kNC, "x,o1"), Net(kNC, "x,o2")}), S({})},
      {"an unnamed three-port instance merges three nets into one of three endpoints",
       [](Cell& c) {
         const Placed a = c.place("wg", -10, "a");
         const Placed s = c.place("splitter", 0);
         const Placed b = c.place("wg", 10, "b", 2);
         const Placed d = c.place("wg", 10, "d", -2);
         c.net({a["o1"]});
         c.net({a["o2"], s["o1"]});
         c.net({s["o2"], b["o1"]});
         c.net({s["o3"], d["o1"]});
         c.net({b["o2"]});
         c.net({d["o2"]});
       },
       Instances({{"a", "wg"}, {"b", "wg"}, {"d", "wg"}}),
       S({Net(kNC, "a,o1"), Net(kNC, "a,o2"), Net(kNC, "b,o2"), Net(kNC, "d,o2")}), S({})},
      {"an unnamed instance without ports is removed and changes nothing",
       [](Cell& c) {
         between(c, 0);
         c.place("blank", 5, std::nullopt, 5);
       },
       Instances({{"x", "wg"}, {"y", "wg"}}), S({Net(kNC, "x,o1"), Net(kNC, "y,o2"), Net("x,o2", "y,o1")}), S({})},
      {"ports without a net join nothing",
       [](Cell& c) {
         const Placed x = c.place("wg", -10, "x");
         const Placed s = c.place("splitter", 0);
         c.net({x["o1"]});
         c.net({x["o2"], s["o1"]});
       },
       Instances({{"x", "wg"}}), S({Net(kNC, "x,o1"), Net(kNC, "x,o2")}), S({})},
      {"a first port without a net joins nothing either",
       [](Cell& c) {
         const Placed s = c.place("splitter", 0);
         const Placed b = c.place("wg", 10, "b", 2);
         const Placed d = c.place("wg", 10, "d", -2);
         c.net({s["o2"], b["o1"]});
         c.net({s["o3"], d["o1"]});
       },
       Instances({{"b", "wg"}, {"d", "wg"}}), S({Net(kNC, "b,o1"), Net(kNC, "d,o1")}), S({})},
      {"an unnamed instance on one net with both ports changes nothing",
       [](Cell& c) {
         const Placed a = c.place("wg", 0, "a");
         const Placed u = c.place("wg", 10);
         c.net({a["o1"]});
         c.net({a["o2"], u["o1"], u["o2"]});
       },
       Instances({{"a", "wg"}}), S({Net(kNC, "a,o1"), Net(kNC, "a,o2")}), S({})},
      {"a net with no child port and no cell port gives no entry",
       [](Cell& c) {
         const Placed a = c.place("wg", 0, "a");
         const Placed u = c.place("wg", 10);
         c.net({a["o1"], a["o2"]});
         c.net({u["o1"]});  // only the dissolved instance: nothing is left on it
         c.net({});
       },
       Instances({{"a", "wg"}}), S({Net("a,o1", "a,o2")}), S({})},
      {"two cell ports joined directly map one to the other",
       [](Cell& c) {
         c.net({}, {"o1", "o2"});
       },
       Instances({}), S({}), S({Port("o1", "o2")})},
      {"two cell ports joined through an unnamed instance map one to the other",
       [](Cell& c) {
         const Placed u = c.place("wg", 0);
         c.net({u["o1"]}, {"o1"});
         c.net({u["o2"]}, {"o2"});
       },
       Instances({}), S({}), S({Port("o1", "o2")})},
      {"cell ports map to the first partner on their net",
       [](Cell& c) {
         const Placed a = c.place("wg", 0, "a");
         const Placed b = c.place("wg", 10, "b");
         c.net({a["o1"]}, {"in"});
         c.net({a["o2"], b["o1"]});
         c.net({b["o2"]}, {"out", "out_copy"});
       },
       Instances({{"a", "wg"}, {"b", "wg"}}), S({Net("a,o2", "b,o1")}),
       S({Port("in", "a,o1"), Port("out", "out_copy")})},
      {"a cell port on an unnamed splitter maps to the first partner in join order",
       [](Cell& c) {
         const Placed s = c.place("splitter", 0);
         const Placed bu = c.place("wg", 10, "bu", 2);
         const Placed bd = c.place("wg", 10, "bd", -2);
         c.net({s["o3"], bd["o1"]});  // first in the netlist, joined last: o3 comes after o2
         c.net({s["o1"]}, {"in"});
         c.net({s["o2"], bu["o1"]});
       },
       Instances({{"bd", "wg"}, {"bu", "wg"}}), S({}), S({Port("in", "bu,o1")})},
      {"a cell port that meets nothing maps to the placeholder",
       [](Cell& c) {
         const Placed a = c.place("wg", 0, "a");
         c.net({a["o1"]});
         c.net({a["o2"]});
         c.net({}, {"lonely"});
       },
       Instances({{"a", "wg"}}), S({Net(kNC, "a,o1"), Net(kNC, "a,o2")}), S({Port("lonely", kNC)})},
      {"ports list in net order, unsorted",
       [](Cell& c) {
         const Placed a = c.place("wg", 0, "a");
         c.net({a["o2"]}, {"z_out"});
         c.net({a["o1"]}, {"a_in"});
       },
       Instances({{"a", "wg"}}), S({}), S({Port("z_out", "a,o2"), Port("a_in", "a,o1")})},
      {"a pin its component does not list goes by its name",
       [](Cell& c) {
         const Placed a = c.place("wg", 0, "a");
         const Placed b = c.place("wg", 10, "b");
         c.net({a["extra"], b["o1"]});
       },
       Instances({{"a", "wg"}, {"b", "wg"}}), S({Net("a,extra", "b,o1")}), S({})},
      {"a named instance is kept whatever its name, the empty text too",
       [](Cell& c) {
         const Placed x = c.place("wg", 0, "x");
         const Placed e = c.place("wg", 10, "");
         c.net({x["o2"], e["o1"]});
       },
       Instances({{"", "wg"}, {"x", "wg"}}), S({Net(",o1", "x,o2")}), S({})},
  };
  return cases;
}

TEST(Connectivity, RecordOfTheSnapshot) {
  for (const RecordCase& c : record_cases()) {
    Cell cell;
    c.build(cell);
    const Value record = cell.record();
    EXPECT_EQ(record, M({{"instances", c.instances}, {"nets", c.nets}, {"ports", c.ports}})) << c.name;
  }
}

// Every cell port with its partner, beside the record's one entry per net: two cell ports joined to
// each other name each other.
TEST(Connectivity, EveryCellPortWithItsPartner) {
  struct Case {
    const char* name;
    std::function<void(Cell&)> build;
    Value record_ports;
    Value every_port;
  };
  const std::vector<Case> cases = {
      {"two cell ports joined through an unnamed instance",
       [](Cell& c) {
         const Placed u = c.place("wg", 0);
         c.net({u["o1"]}, {"o5"});
         c.net({u["o2"]}, {"o6"});
       },
       S({Port("o5", "o6")}), S({Port("o5", "o6"), Port("o6", "o5")})},
      // Dissolving keeps the net of the instance's first pin, wherever it stands: o5's.
      {"in the other order of the nets",
       [](Cell& c) {
         const Placed u = c.place("wg", 0);
         c.net({u["o2"]}, {"o6"});
         c.net({u["o1"]}, {"o5"});
       },
       S({Port("o5", "o6")}), S({Port("o5", "o6"), Port("o6", "o5")})},
      {"two cell ports joined through an unnamed instance and an instance port",
       [](Cell& c) {
         const Placed u = c.place("wg", 0);
         const Placed a = c.place("wg", 10, "a");
         c.net({u["o2"], a["o1"]}, {"o6"});
         c.net({u["o1"]}, {"o5"});
       },
       S({Port("o5", "o6")}), S({Port("o5", "o6"), Port("o6", "o5")})},
      {"two cell ports and an instance port on one net",
       [](Cell& c) {
         const Placed a = c.place("wg", 0, "a");
         c.net({a["o2"]}, {"out", "out_copy"});
         c.net({a["o1"]}, {"in"});
       },
       S({Port("out", "out_copy"), Port("in", "a,o1")}),
       S({Port("out", "out_copy"), Port("out_copy", "out"), Port("in", "a,o1")})},
      {"a cell port alone on its net", [](Cell& c) { c.net({}, {"lonely"}); }, S({Port("lonely", kNC)}),
       S({Port("lonely", kNC)})},
  };
  for (const Case& c : cases) {
    Cell cell;
    c.build(cell);
    Sequence every;
    const Value record = cell.record(&every);
    EXPECT_EQ(*record.as_mapping().find("ports"), c.record_ports) << c.name;
    EXPECT_EQ(Value::sequence(every), c.every_port) << c.name;
    EXPECT_EQ(cell.record(), record) << c.name << ": asking for every port changes nothing of the record";
  }
}

// Joined nets keep the net on the first pin as their representative wherever it stands in the
// netlist, and the entries are sorted: the order of the nets changes nothing (without cell ports,
// whose entries keep the order of the nets).
TEST(Connectivity, NetEntriesDoNotDependOnTheOrderOfTheNets) {
  Cell forward;
  between(forward, 2);
  EXPECT_EQ(forward.with_nets_reversed().record(), forward.record());
}

TEST(Connectivity, PairingSortsByPlacementThenComponent) {
  LayoutSnapshot s;
  s.circuit_names = {"wg", "mmi"};
  s.circuits.resize(2);
  const auto at = [](double x, double angle = 0.0) {
    Transformation t;
    t.x = x;
    t.angle = angle;
    return t;
  };
  // Subcircuits and instances in different orders; two components share the placement x = 10.
  s.subcircuits = {{"$1", at(20), 0}, {"$2", at(10), 0}, {"$3", at(0), 1}, {"$4", at(10), 1}};
  s.cell_names = {"wg", "mmi"};
  s.instances = {{at(10), 0}, {at(0), 1}, {at(10), 1}, {at(20), 0}};
  Pairing p = pair_by_placement(s);
  EXPECT_EQ(p.subcircuits, (std::vector<std::uint32_t>{2, 3, 1, 0}));
  EXPECT_EQ(p.instances, (std::vector<std::uint32_t>{1, 2, 0, 3}));

  // Pairs up to the shorter list.
  s.instances.pop_back();
  p = pair_by_placement(s);
  EXPECT_EQ(p.subcircuits, (std::vector<std::uint32_t>{2, 3, 1}));
  EXPECT_EQ(p.instances, (std::vector<std::uint32_t>{1, 2, 0}));

  // Equal keys keep their given order.
  s.subcircuits = {{"$1", at(0), 0}, {"$2", at(0), 0}};
  s.instances = {{at(0), 0}, {at(0), 0}};
  p = pair_by_placement(s);
  EXPECT_EQ(p.subcircuits, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(p.instances, (std::vector<std::uint32_t>{0, 1}));
}

// The pairing's sorts (radix sorts of the coordinates, one sort for lists that are alike) against a
// plain stable sort by (placement key, component name), on placements with negative coordinates,
// several rotations and stacked components.
TEST(Connectivity, PairingIsTheStableSortByPlacementAndComponent) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> coordinate(-40, 40);
  std::uniform_int_distribution<int> pick(0, 3);
  const auto reference_order = [](const std::vector<PlacementKey>& keys, const std::vector<std::string>& names) {
    std::vector<std::uint32_t> order(keys.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (keys[a] != keys[b]) return keys[a] < keys[b];
      return names[a] < names[b];
    });
    return order;
  };
  for (const bool alike : {true, false}) {
    LayoutSnapshot s;
    s.circuit_names = {"wg", "mmi", "bend"};
    s.circuits.resize(3);
    s.cell_names = {"mmi", "bend", "wg"};
    std::vector<PlacementKey> sc_keys;
    std::vector<std::string> sc_names;
    std::vector<PlacementKey> inst_keys;
    std::vector<std::string> inst_names;
    for (int i = 0; i < 2000; ++i) {
      Transformation t;
      t.x = coordinate(random) * 10.0;  // few distinct values: many stacked placements
      t.y = coordinate(random) * 1e3 + 0.5;
      t.angle = 90.0 * pick(random);
      t.mirror = pick(random) == 0;
      const std::uint32_t circuit = static_cast<std::uint32_t>(pick(random) % 3);
      s.subcircuits.push_back({"$" + std::to_string(i), t, circuit});
      sc_keys.push_back(placement_key(t));
      sc_names.push_back(s.circuit_names[circuit]);
      Transformation u = t;
      std::uint32_t cell = circuit == 0 ? 2 : circuit == 1 ? 0 : 1;  // the same component
      if (!alike && pick(random) == 0) {
        u.x = -u.x;
        cell = static_cast<std::uint32_t>(pick(random) % 3);
      }
      s.instances.push_back({u, cell});
      inst_keys.push_back(placement_key(u));
      inst_names.push_back(s.cell_names[cell]);
    }
    const Pairing p = pair_by_placement(s);
    EXPECT_EQ(p.subcircuits, reference_order(sc_keys, sc_names)) << (alike ? "alike" : "different");
    EXPECT_EQ(p.instances, reference_order(inst_keys, inst_names)) << (alike ? "alike" : "different");
  }
}

TEST(Connectivity, PlacementKeysOfOnePlacementAreEqual) {
  const auto key = [](double x, double angle, bool mirror = false) {
    Transformation t;
    t.x = x;
    t.angle = angle;
    t.mirror = mirror;
    return placement_key(t);
  };
  EXPECT_EQ(key(0, -90), key(0, 270));
  EXPECT_EQ(key(0, 360), key(0, 0));
  EXPECT_EQ(key(0, -1e-12), key(0, 0));             // just below 360 after the shift: rounds to 360, which is 0
  EXPECT_EQ(key(0, 269.99999999999), key(0, 270));  // rounding noise of a computed angle
  EXPECT_EQ(key(1.0, 0), key(1.0 + 1e-9, 0));       // below the 1e-6 µm grid
  EXPECT_NE(key(1.0, 0), key(1.000002, 0));
  EXPECT_NE(key(0, 90), key(0, 90, true));
  EXPECT_LT(key(0, 0), key(1, 0));
  // Values beyond the integer range still have a key, at the end of the order.
  EXPECT_EQ(key(1e300, 0)[0], key(std::numeric_limits<double>::quiet_NaN(), 0)[0]);
  EXPECT_LT(key(-1e300, 0), key(0, 0));
}

TEST(Connectivity, ErrorsOfSnapshotsThatDoNotFit) {
  // Two subcircuits, one instance: the second subcircuit stands for no instance, and a net reaches it.
  Cell cell;
  const Placed a = cell.place("wg", 0, "a");
  const Placed b = cell.place("wg", 10, "b");
  cell.net({a["o2"], b["o1"]});
  cell.snapshot.instances.pop_back();
  EXPECT_TRUE(ThrowsWith<KeyError>([&] { (void)cell.record(); },
                                   {"subcircuit '$2' of the cell's netlist stands for no instance of the cell",
                                    "the cell has 1 instances and the netlist 2 subcircuits"}));

  const Pairing pairing = pair_by_placement(cell.snapshot);
  EXPECT_THROW((void)build_lvs_mapping(cell.snapshot, pairing, {}), ValueError);
}

}  // namespace
