// Pairing instances by structure: renamed circuits come back clean, edits stay local, symmetric
// ports, the search limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors.hpp"
#include "core/lvs/compare.hpp"
#include "core/lvs/record.hpp"
#include "core/lvs/topology.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::lvs;
namespace topo = photonyx::lvs::topology;

// A circuit as plain data: instances (name -> component), two-port nets, cell ports.
struct Circuit {
  // Kept in name order, which makes the picks of random_names and apply repeatable for a given
  // seed.
  std::map<std::string, std::string> instances;
  std::vector<std::pair<std::string, std::string>> nets;   // endpoints "inst,port", or a NOCONN partner
  std::vector<std::pair<std::string, std::string>> ports;  // cell port -> endpoint

  // Builds the record with the library's own entry makers, so that the tests compare records of
  // the shape the check works on. The entries go in by the circuit's order, hence the sort before
  // the record is returned.
  Value record() const {
    Value r = new_lvs_mapping();
    Mapping& top = r.as_mapping();
    for (const auto& [name, component] : instances) {
      top.find("instances")->as_mapping().insert_or_assign(Value::text(name), make_instance_entry(component));
    }
    for (const auto& [a, b] : nets) {
      std::vector<std::string> ends{a};
      // An unconnected port gives a net entry with a single endpoint; the marker itself is not
      // passed on as one.
      if (b != kNoConnection) ends.push_back(b);
      top.find("nets")->as_sequence().push_back(*make_net_entry(ends));
    }
    for (const auto& [port, end] : ports) top.find("ports")->as_sequence().push_back(make_port_entry({port, end}));
    sort_lvs_mapping(r);
    return r;
  }

  // Every instance renamed (the map: old -> new).
  Circuit renamed(const std::map<std::string, std::string>& to) const {
    // Replaces the instance part of an endpoint and keeps the port: with i3 -> x7, "i3,o1" becomes
    // "x7,o1". A text without a comma is the no-connection marker and stays as it is. An instance
    // that the map lacks makes at() throw.
    auto end = [&](const std::string& e) {
      const auto comma = e.find(',');
      if (comma == std::string::npos) return e;
      return to.at(e.substr(0, comma)) + e.substr(comma);
    };
    Circuit c;
    // The new names must differ from one another: emplace keeps the first of two equal keys, and
    // an instance would be lost without an error.
    for (const auto& [name, component] : instances) c.instances.emplace(to.at(name), component);
    for (const auto& [a, b] : nets) c.nets.emplace_back(end(a), end(b));
    for (const auto& [p, e] : ports) c.ports.emplace_back(p, end(e));
    return c;
  }

  // Deals the instances' own names out again in random order behind an "x". A permutation keeps
  // the map one to one, and the prefix keeps a generated circuit's new names ("xi7") apart from
  // its old ones ("i7"), so that equal names cannot help the pairing.
  std::map<std::string, std::string> random_names(std::mt19937& rng) const {
    std::vector<std::string> names;
    for (const auto& entry : instances) names.push_back(entry.first);
    std::vector<std::string> shuffled = names;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::map<std::string, std::string> to;
    for (std::size_t i = 0; i < names.size(); ++i) to.emplace(names[i], "x" + shuffled[i]);
    return to;
  }
};

std::string ep(const std::string& instance, const std::string& port) { return instance + "," + port; }

// The size of a difference without its names, so that results can be compared although the
// instances are called differently.
struct Counts {
  std::size_t added_instances, removed_instances, added_nets, removed_nets, changed;
  bool operator==(const Counts&) const = default;
};

Counts counts(const DiffResult& d) {
  return {d.dictionary_item_added.size(), d.dictionary_item_removed.size(), d.iterable_item_added.size(),
          d.iterable_item_removed.size(), d.values_changed.size() + d.type_changes.size()};
}

// Lets a failed EXPECT_EQ print the five numbers by name.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{+inst " << c.added_instances << ", -inst " << c.removed_instances << ", +net " << c.added_nets
            << ", -net " << c.removed_nets << ", changed " << c.changed << "}";
}

// The layout record under the reference's names, as the check compares it.
Value paired_layout(const Value& reference, Value layout, const topo::PortSymmetries& symmetries = {},
                    const topo::Limits& limits = {}, topo::RecordPairing* out = nullptr) {
  // The order matters. The pairing finds which instances belong together, the renaming gives the
  // layout the reference's names, and only then can apply_port_symmetries, which is handed no
  // pairing, match instances by name. The layout is a copy of the caller's value and is changed in
  // place; `out` receives the pairing once its renames have been used.
  topo::RecordPairing p = topo::pair_records(reference, layout, symmetries, limits);
  topo::rename_instances(layout, p.renames);
  topo::apply_port_symmetries(reference, layout, symmetries);
  if (out != nullptr) *out = std::move(p);
  return layout;
}

// A generated circuit: chains of waveguides, splitters joining them, some open ports and cell ports.
Circuit generated(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Circuit c;
  std::vector<std::string> open;
  const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {{"straight", {"o1", "o2"}},
                                                                               {"bend", {"o1", "o2"}},
                                                                               {"splitter", {"o1", "o2", "o3"}},
                                                                               {"mmi2x2", {"o1", "o2", "o3", "o4"}}};
  // Weights, not percentages: of 11 parts, 6 are straights, 2 bends, 2 splitters and 1 the
  // four-port component.
  std::discrete_distribution<int> pick({6, 2, 2, 1});
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [component, ports] = kinds[static_cast<std::size_t>(pick(rng))];
    const std::string name = "i" + std::to_string(i);
    c.instances.emplace(name, component);
    for (const auto& p : ports) open.push_back(ep(name, p));
  }
  // After the shuffle, neighbours in `open` are random endpoints, so taking them two by two wires
  // the circuit at random. A net may also join two ports of one instance.
  std::shuffle(open.begin(), open.end(), rng);
  std::size_t k = 0;
  // Up to four endpoints become cell ports. They are taken off the front through k, so no net uses
  // them again.
  for (int p = 0; p < 4 && k < open.size(); ++p) c.ports.emplace_back("o" + std::to_string(p + 1), open[k++]);
  // The bound keeps open[k + 1] inside the vector. When an odd number of endpoints is left, the
  // last one goes into no net.
  for (; k + 1 < open.size(); k += 2) {
    if (k % 40 == 0) {
      c.nets.emplace_back(open[k], std::string(kNoConnection));
      // This net used one endpoint, not two, so k steps back before the loop adds two: from 40 to
      // 39 and on to 41, the next unused endpoint.
      --k;
      continue;
    }
    c.nets.emplace_back(open[k], open[k + 1]);
  }
  return c;
}

TEST(Topology, GeneratedCircuitsRenamedAtRandomPairBack) {
  // Seeds derived from n make each size repeatable, and the circuit and its renaming draw from
  // different seeds.
  for (const std::size_t n : {10U, 300U, 3000U}) {
    std::mt19937 rng(static_cast<unsigned>(n));
    const Circuit c = generated(n, static_cast<unsigned>(n) + 1);
    const Value reference = c.record();
    topo::RecordPairing p;
    const Value layout = paired_layout(reference, c.renamed(c.random_names(rng)).record(), {}, {}, &p);
    EXPECT_TRUE(compare_records(reference, layout).empty()) << n << " instances";
    // A clean comparison alone could come from a lucky pairing by order; this makes sure that the
    // search ran to its end.
    EXPECT_FALSE(p.pairing.stopped);
  }
}

// An edit of the reference, as a user's change of the schematic would make it.
enum class Edit { SwapComponent, MoveNet, RemoveInstance, AddInstance, RemoveNet };

void apply(Circuit& c, Edit edit, std::mt19937& rng) {
  // Picks by position in name order and returns a copy of the name, which stays valid after the
  // instance is erased. The circuit must have an instance, or the modulo divides by zero.
  auto any_instance = [&] {
    auto it = c.instances.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(rng() % c.instances.size()));
    return it->first;
  };
  auto any_net = [&] { return static_cast<std::size_t>(rng() % c.nets.size()); };
  switch (edit) {
    // generated() makes no taper, so the swap does change the component of a generated instance.
    case Edit::SwapComponent: c.instances[any_instance()] = "taper"; break;
    case Edit::MoveNet: {
      // The second pick is repeated until it differs, because swapping a net with itself would be
      // no edit. This needs at least two nets, or the loop does not end.
      std::size_t a = any_net(), b = any_net();
      while (b == a) b = any_net();
      // Nets (a1, a2) and (b1, b2) become (a1, b2) and (b1, a2): both nets change, while the set
      // of endpoints stays the same.
      std::swap(c.nets[a].second, c.nets[b].second);
      break;
    }
    case Edit::RemoveInstance: {
      const std::string gone = any_instance();
      c.instances.erase(gone);
      // Nets and cell ports that touch the instance go with it, so no endpoint names an instance
      // that is gone. The comma belongs to the prefix: without it, removing "i1" would also take
      // the nets of "i10".
      std::erase_if(c.nets,
                    [&](const auto& n) { return n.first.starts_with(gone + ",") || n.second.starts_with(gone + ","); });
      std::erase_if(c.ports, [&](const auto& p) { return p.second.starts_with(gone + ","); });
      break;
    }
    // The added instance gets no net and no cell port.
    case Edit::AddInstance: c.instances.emplace("added" + std::to_string(c.instances.size()), "straight"); break;
    case Edit::RemoveNet: c.nets.erase(c.nets.begin() + static_cast<std::ptrdiff_t>(any_net())); break;
  }
}

struct EditCase {
  const char* what;
  std::size_t n;
  std::vector<Edit> edits;
};

class LocalEdits : public ::testing::TestWithParam<EditCase> {};

// Renamed and edited gives exactly the differences the same edits give without renaming.
TEST_P(LocalEdits, GiveTheDifferencesOfTheNamedCheck) {
  const EditCase& tc = GetParam();
  for (unsigned seed = 0; seed < 10; ++seed) {
    std::mt19937 rng(seed * 7919U + static_cast<unsigned>(tc.n));
    const Circuit layout = generated(tc.n, seed + 100);
    // The edits go into a copy that serves as the reference; the layout stays whole and is only
    // renamed. `named` compares the two under their common names and is the measure: the pairing
    // may neither hide a difference nor add one.
    Circuit edited = layout;
    for (const Edit e : tc.edits) apply(edited, e, rng);
    const Value reference = edited.record();
    const Counts named = counts(compare_records(reference, layout.record()));
    const Value paired = paired_layout(reference, layout.renamed(layout.random_names(rng)).record());
    EXPECT_EQ(counts(compare_records(reference, paired)), named) << tc.what << ", seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Topology, LocalEdits,
                         ::testing::Values(EditCase{"a component swapped", 400, {Edit::SwapComponent}},
                                           EditCase{"a net moved", 400, {Edit::MoveNet}},
                                           EditCase{"an instance removed", 400, {Edit::RemoveInstance}},
                                           EditCase{"an instance added", 400, {Edit::AddInstance}},
                                           EditCase{"a net removed", 400, {Edit::RemoveNet}},
                                           EditCase{
                                               "ten scattered edits",
                                               3000,
                                               {Edit::SwapComponent, Edit::MoveNet, Edit::RemoveInstance,
                                                Edit::AddInstance, Edit::RemoveNet, Edit::SwapComponent, Edit::MoveNet,
                                                Edit::RemoveInstance, Edit::AddInstance, Edit::RemoveNet}}));

// A Mach-Zehnder: a splitter, two identical arms of three waveguides, a combiner.
Circuit interferometer(const std::string& top, const std::string& bottom) {
  // Top and bottom differ in nothing but the splitter ports they hang on, o2 for the top and o3
  // for the bottom, at both ends. The cell ports o1 and o2 fix which splitter is `split` and which
  // is `join`.
  Circuit c;
  c.instances = {{"split", "splitter"}, {"join", "splitter"}};
  for (const auto& arm : {top, bottom}) {
    for (int k = 0; k < 3; ++k) c.instances.emplace(arm + std::to_string(k), "straight");
    c.nets.emplace_back(ep(arm + "0", "o2"), ep(arm + "1", "o1"));
    c.nets.emplace_back(ep(arm + "1", "o2"), ep(arm + "2", "o1"));
  }
  c.nets.emplace_back(ep("split", "o2"), ep(top + "0", "o1"));
  c.nets.emplace_back(ep("split", "o3"), ep(bottom + "0", "o1"));
  c.nets.emplace_back(ep("join", "o2"), ep(top + "2", "o2"));
  c.nets.emplace_back(ep("join", "o3"), ep(bottom + "2", "o2"));
  c.ports = {{"o1", ep("split", "o1")}, {"o2", ep("join", "o1")}};
  return c;
}

TEST(Topology, InterferometerWithIdenticalArmsIsCleanUnderEitherNaming) {
  const Value reference = interferometer("top", "bottom").record();
  // The second naming is the hard one: the layout's "bottom0" sits where the reference has "top0",
  // so a pairing that trusted equal names would cross the arms.
  for (const auto& [top, bottom] : {std::pair{"top", "bottom"}, std::pair{"bottom", "top"}, std::pair{"a", "b"}}) {
    const Value layout = paired_layout(reference, interferometer(top, bottom).record());
    EXPECT_TRUE(compare_records(reference, layout).empty()) << top << "/" << bottom;
  }
}

// An n x n lattice of equal four-port cells, joined east-west and north-south, with no cell port.
Circuit lattice(std::size_t n, const std::string& prefix) {
  // Cells on the rim have no net on their outward ports, and this alone tells places apart: the
  // corner at 0, 0 is the cell with neither a "w" nor an "n" net. For n = 8 there are 2 * 8 * 7 =
  // 112 nets.
  Circuit c;
  auto name = [&](std::size_t i, std::size_t j) { return prefix + std::to_string(i) + "_" + std::to_string(j); };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      c.instances.emplace(name(i, j), "cell");
      if (j + 1 < n) c.nets.emplace_back(ep(name(i, j), "e"), ep(name(i, j + 1), "w"));
      if (i + 1 < n) c.nets.emplace_back(ep(name(i, j), "s"), ep(name(i + 1, j), "n"));
    }
  }
  return c;
}

TEST(Topology, LatticeOfEqualCellsRenamedIsCleanWithinTheLimits) {
  const Value reference = lattice(8, "r").record();
  // Transposed names: structure alone must place each cell.
  Circuit renamed;
  // The new names exist in the reference too, but at the mirrored place: r1_2 becomes r2_1, while
  // r3_3 keeps its name. Of 64 cells 8 lie on the diagonal, and an unchanged name makes no rename,
  // which leaves the 56 expected below.
  std::map<std::string, std::string> to;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      to.emplace("r" + std::to_string(i) + "_" + std::to_string(j), "r" + std::to_string(j) + "_" + std::to_string(i));
    }
  }
  topo::RecordPairing p;
  const Value layout = paired_layout(reference, lattice(8, "r").renamed(to).record(), {}, {}, &p);
  EXPECT_TRUE(compare_records(reference, layout).empty());
  EXPECT_FALSE(p.pairing.stopped);
  EXPECT_EQ(p.renames.size(), 56U);  // all but the diagonal
}

TEST(Topology, SearchLimitEndsWithThePairingByOrderAndSaysSo) {
  // Five identical disconnected pairs: every pairing is a choice.
  Circuit c;
  for (int k = 0; k < 5; ++k) {
    const std::string a = "a" + std::to_string(k), b = "b" + std::to_string(k);
    c.instances.emplace(a, "straight");
    c.instances.emplace(b, "straight");
    c.nets.emplace_back(ep(a, "o2"), ep(b, "o1"));
  }
  std::mt19937 rng(3);
  const Value reference = c.record();
  // The renaming takes the equal names away; with them the names would settle the ties and no
  // choice would be counted.
  const Value renamed = c.renamed(c.random_names(rng)).record();
  topo::RecordPairing searched, stopped;
  EXPECT_TRUE(compare_records(reference, paired_layout(reference, renamed, {}, {}, &searched)).empty());
  EXPECT_FALSE(searched.pairing.stopped);
  EXPECT_EQ(searched.pairing.choices, 4U);  // the fifth pair is what is left
  topo::Limits limits;
  // Each choice settles one pair of two joined instances, so two choices place four of the ten and
  // leave six.
  limits.max_choices = 2;
  // Only the pairing is of interest here, so the renamed layout is dropped.
  paired_layout(reference, renamed, {}, limits, &stopped);
  EXPECT_TRUE(stopped.pairing.stopped);
  EXPECT_EQ(stopped.pairing.choices, 2U);
  EXPECT_EQ(stopped.pairing.paired_unsearched, 6U);  // three pairs' six instances, by order
}

TEST(Topology, EqualNamesDecideWhereStructureLeavesAChoice) {
  Circuit c;
  // Three equal instances without nets: structure cannot tell them apart, so pairing each with its
  // namesake takes neither a rename nor a choice.
  for (const char* name : {"p", "q", "r"}) c.instances.emplace(name, "straight");
  const Value reference = c.record();
  topo::RecordPairing p;
  const Value layout = paired_layout(reference, c.record(), {}, {}, &p);
  EXPECT_TRUE(p.renames.empty());
  EXPECT_EQ(p.pairing.choices, 0U);
}

TEST(Topology, UnpairedInstanceWhoseNameAPairTakesIsMovedAside) {
  // The layout's "b" stands where the reference's "a" does; the layout's "a" is an extra one.
  Circuit reference;
  reference.instances = {{"a", "straight"}};
  reference.ports = {{"o1", ep("a", "o1")}};
  Circuit layout;
  layout.instances = {{"a", "bend"}, {"b", "straight"}};
  layout.ports = {{"o1", ep("b", "o1")}};
  // Cell port o1 ties the layout's "b" to the reference's "a", and the bend has no counterpart. If
  // "b" took the name "a" while the bend kept it, two instances would share one name; hence the
  // bend becomes "a (layout)", with `paired` false to mark a rename that is no match.
  const topo::RecordPairing p = topo::pair_records(reference.record(), layout.record(), {}, {});
  ASSERT_EQ(p.renames.size(), 2U);
  EXPECT_EQ(p.renames[0].layout, "a");
  EXPECT_EQ(p.renames[0].reference, "a (layout)");
  EXPECT_FALSE(p.renames[0].paired);
  EXPECT_EQ(p.renames[1].layout, "b");
  EXPECT_EQ(p.renames[1].reference, "a");
  EXPECT_TRUE(p.renames[1].paired);
}

// A 2x2 MMI between four waveguides; `exchanged` wires o1/o2 and o3/o4 the other way round.
Circuit mmi(bool exchanged) {
  Circuit c;
  c.instances = {{"m", "mmi2x2"}, {"w1", "straight"}, {"w2", "straight"}, {"w3", "straight"}, {"w4", "straight"}};
  const std::vector<std::string> ports =
      exchanged ? std::vector<std::string>{"o2", "o1", "o4", "o3"} : std::vector<std::string>{"o1", "o2", "o3", "o4"};
  for (int k = 0; k < 4; ++k)
    c.nets.emplace_back(ep("m", ports[static_cast<std::size_t>(k)]), ep("w" + std::to_string(k + 1), "o1"));
  // Each waveguide leads to the cell port of its own number, which fixes its place. Exchanged
  // wires at the MMI therefore cannot be explained by pairing w1 with w2.
  for (int k = 0; k < 4; ++k) c.ports.emplace_back("o" + std::to_string(k + 1), ep("w" + std::to_string(k + 1), "o2"));
  return c;
}

// The component's ports come first, then the permutations, read by position: o1 goes to o2, o2 to
// o1, o3 to o4 and o4 to o3. The identity is not listed.
topo::PortSymmetries mmi_symmetry() { return {{"mmi2x2", {{"o1", "o2", "o3", "o4"}, {{"o2", "o1", "o4", "o3"}}}}}; }

TEST(Topology, SymmetricPortsMakeAnExchangedMmiEqual) {
  const Value reference = mmi(false).record();
  // The symmetry has to work by both routes, after a pairing by structure and on records whose
  // names already agree.
  for (const bool topology : {false, true}) {
    Value layout = mmi(true).record();
    if (topology) {
      layout = paired_layout(reference, std::move(layout), mmi_symmetry());
    } else {
      topo::apply_port_symmetries(reference, layout, mmi_symmetry());
    }
    EXPECT_TRUE(compare_records(reference, layout).empty()) << (topology ? "topology" : "names");
  }
  const Counts without = counts(compare_records(reference, mmi(true).record()));
  EXPECT_EQ(without, (Counts{0, 0, 4, 4, 0}));  // each of the four nets is missing and unknown
}

TEST(Topology, DeclaredSymmetriesAreClosedUnderComposition) {
  // Mirrored and turned half round: the two together exchange o1 with o4 and o2 with o3.
  const topo::Declarations declared = {{"mmi2x2", {{"o2", "o1", "o4", "o3"}, {"o3", "o4", "o1", "o2"}}}};
  const topo::PortSymmetries s = topo::resolve_symmetries(declared, {{"mmi2x2", {"o1", "o2", "o3", "o4"}}});
  // The closure holds four permutations with the identity, which is left out, so three remain. The
  // last is the product of the two declared ones: o1 goes to o2 and then to o4, o2 goes to o1 and
  // then to o3.
  const auto& permutations = s.at("mmi2x2").permutations;
  ASSERT_EQ(permutations.size(), 3U);
  EXPECT_EQ(permutations[2], (std::vector<std::string>{"o4", "o3", "o2", "o1"}));
  // A component the layout does not place is checked, then left out.
  EXPECT_TRUE(topo::resolve_symmetries({{"other", {{"b", "a"}}}}, {}).empty());
  // The list of placed components is empty here too, so the permutation is checked before the
  // component is dropped.
  EXPECT_THROW(topo::resolve_symmetries({{"other", {{"b", "b"}}}}, {}), ValueError);
}

TEST(Topology, SymmetryDoesNotHideARealMiswiring) {
  // Only o1 and o2 exchanged: no declared permutation explains it.
  Circuit wrong = mmi(false);
  // The first two nets are those of o1 and o2 at the MMI. The declared permutation exchanges both
  // pairs of ports at once: applied here it would put o1 and o2 right and o3 and o4 wrong, so some
  // difference has to remain either way.
  wrong.nets[0].first = ep("m", "o2");
  wrong.nets[1].first = ep("m", "o1");
  Circuit reference = mmi(false);
  Value layout = wrong.record();
  topo::PortSymmetries two_axes = {{"mmi2x2", {{"o1", "o2", "o3", "o4"}, {{"o2", "o1", "o4", "o3"}}}}};
  topo::apply_port_symmetries(reference.record(), layout, two_axes);
  EXPECT_FALSE(compare_records(reference.record(), layout).empty());
}

struct BadSymmetry {
  const char* what;
  std::vector<std::string> permutation;
  const char* message;
};

class BadSymmetries : public ::testing::TestWithParam<BadSymmetry> {};

// Compares the whole message, so a change of wording in validate_symmetries shows up here.
// Permutations are counted from 1 in the text.
TEST_P(BadSymmetries, AreRefusedBeforeTheCheck) {
  const BadSymmetry& tc = GetParam();
  const topo::PortSymmetries s = {{"mmi2x2", {{"o1", "o2", "o3", "o4"}, {tc.permutation}}}};
  try {
    topo::validate_symmetries(s);
    FAIL() << tc.what << ": accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), tc.message) << tc.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Topology, BadSymmetries,
    ::testing::Values(
        BadSymmetry{"a port twice",
                    {"o2", "o2", "o4", "o3"},
                    "port symmetry 1 of 'mmi2x2' is no permutation: it lists 'o2' twice"},
        BadSymmetry{"an unknown port",
                    {"o2", "o1", "o4", "o5"},
                    "port symmetry 1 of 'mmi2x2' names the port 'o5', which it does not have"},
        BadSymmetry{"too few ports", {"o2", "o1"}, "port symmetry 1 of 'mmi2x2' lists 2 ports; the component has 4"}));

TEST(Topology, LinksNamingNoInstanceAreRefused) {
  // The link joins port 0 of instance 0 to port 0 of instance 5, but this side has only instance
  // 0.
  topo::Side a{{"x"}, {0}, {{0, 0, 5, 0}}};
  topo::Side b{{"y"}, {0}, {}};
  EXPECT_THROW(topo::pair_instances(a, b, {}), ValueError);
}

}  // namespace

// Rows of waveguides from the cell's ports, each ending in a splitter that feeds two branches of
// two waveguides; in the `cut` rows the splitter is removed with its nets, the branches left apart.
topo::Side rows_with_splitters(std::size_t rows, std::size_t length, const std::vector<std::size_t>& cut,
                               const std::string& prefix) {
  // Components and ports are plain numbers on a Side. Both sides must use the same numbers, since
  // the pairing compares them.
  constexpr std::uint32_t kWg = 0, kSplitter = 1, kO1 = 0, kO2 = 1, kO3 = 2;
  topo::Side s;
  // Keeps names and components in step and returns the new instance's index, which the links refer
  // to.
  auto add = [&](const std::string& name, std::uint32_t component) {
    s.names.push_back(prefix + name);
    s.components.push_back(component);
    return static_cast<std::uint32_t>(s.names.size() - 1);
  };
  for (std::size_t r = 0; r < rows; ++r) {
    const std::string row = "r" + std::to_string(r) + "_";
    const bool removed = std::find(cut.begin(), cut.end(), r) != cut.end();
    std::uint32_t last = add(row + "w0", kWg);
    // Ties the head of the row to the cell's port number r. Without this anchor, rows of the same
    // shape could not be told from one another.
    s.links.push_back({last, kO1, topo::kAnchor, static_cast<std::uint32_t>(r)});
    for (std::size_t k = 1; k < length; ++k) {
      const std::uint32_t w = add(row + "w" + std::to_string(k), kWg);
      s.links.push_back({last, kO2, w, kO1});
      last = w;
    }
    // In a cut row kUnpaired only fills the variable; the links that would use it are skipped
    // under the same condition.
    const std::uint32_t split = removed ? topo::kUnpaired : add(row + "s", kSplitter);
    if (!removed) s.links.push_back({last, kO2, split, kO1});
    // The branches are added in cut rows too, with the net between their two waveguides, so such a
    // row ends in two loose pairs named like "r2_b1_0" and "r2_b1_1".
    for (const std::uint32_t port : {kO2, kO3}) {
      const std::string branch = row + "b" + std::to_string(port);
      const std::uint32_t first = add(branch + "_0", kWg);
      const std::uint32_t second = add(branch + "_1", kWg);
      if (!removed) s.links.push_back({split, port, first, kO1});
      s.links.push_back({first, kO2, second, kO1});
    }
  }
  return s;
}

// A splitter the reference lacks, with its nets, in rows that all look alike: the branches it fed
// still pair with the reference's loose branches of that row, so the splitter is the one difference.
TEST(Topology, ASplitterRemovedWithItsNetsLeavesOnlyItselfUnpaired) {
  for (const std::vector<std::size_t>& cut : std::vector<std::vector<std::size_t>>{{0}, {2}, {7}, {1, 3}}) {
    const topo::Side layout = rows_with_splitters(8, 5, {}, "");
    const topo::Side reference = rows_with_splitters(8, 5, cut, "x_");
    // The layout is the first side, so `partner` is indexed by layout instance and holds indices
    // into the reference.
    const topo::Pairing p = topo::pair_instances(layout, reference, {});
    std::size_t unpaired = 0;
    for (std::uint32_t i = 0; i < layout.names.size(); ++i) {
      const std::string& name = layout.names[i];
      if (p.partner[i] == topo::kUnpaired) {
        ++unpaired;
        // Only splitter names end in 's'; those of waveguides end in a digit.
        EXPECT_EQ(name.back(), 's') << name << " is unpaired";
        continue;
      }
      const std::string& to = reference.names[p.partner[i]];
      // A branch waveguide has to stay in its row: "r2_b1_0" needs a partner starting with
      // "x_r2_". The fixed lengths 3 and 5 hold while row numbers have one digit, as they do for 8
      // rows.
      if (name.find("_b") != std::string::npos) {
        // The two loose branches of a cut row may change places: nothing tells them apart.
        EXPECT_EQ(to.substr(0, 5), "x_" + name.substr(0, 3)) << name << " -> " << to;
        // The last character is the place within the branch, so the first waveguide must not pair
        // with the second.
        EXPECT_EQ(to.back(), name.back()) << name << " -> " << to;
      } else {
        // Row waveguides and the remaining splitters have one right partner. A splitter of a cut
        // row has no namesake in the reference, so any partner for it fails here.
        EXPECT_EQ(to, "x_" + name);
      }
    }
    // One unpaired instance per cut row; together with the checks above, these are the splitters
    // of just those rows.
    EXPECT_EQ(unpaired, cut.size());
  }
}
