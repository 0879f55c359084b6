/*
 * Checks compare_records(), which compares a reference record with a layout record and sorts the
 * differences into the lists of a DiffResult. Hand-written cases fix the category, path and order
 * of each difference, and generated records then test two general properties: reordering a record
 * gives no difference, and swapping the two records mirrors the result. Mappings are compared key
 * by key and sequences as sets, so a changed sequence element shows as one removed and one added.
 * Most tests turn the result into text lines with lines(), whose fixed order of categories the
 * expected lists have to follow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/common/repr.hpp"
#include "core/lvs/compare.hpp"
#include "core/lvs/record.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::lvs;
using namespace photonyx::testing;

// One line per entry, categories in a fixed order, entries in result order; values by repr, which
// tells 1, 1.0 and True apart.
std::vector<std::string> lines(const DiffResult& d) {
  // Expected lists must name the categories in this order: keys added, keys removed, items added,
  // items removed, changed values, changed types. Within a category the result's own order is
  // kept, so a wrong walk order fails the test instead of being sorted away.
  std::vector<std::string> out;
  for (const KeyEntry& e : d.dictionary_item_added) out.push_back("dictionary_item_added " + e.path);
  for (const KeyEntry& e : d.dictionary_item_removed) out.push_back("dictionary_item_removed " + e.path);
  for (const ItemEntry& e : d.iterable_item_added) out.push_back("iterable_item_added " + e.path + " " + repr(e.value));
  for (const ItemEntry& e : d.iterable_item_removed)
    out.push_back("iterable_item_removed " + e.path + " " + repr(e.value));
  for (const ChangeEntry& e : d.values_changed)
    out.push_back("values_changed " + e.path + " " + repr(e.old_value) + " -> " + repr(e.new_value));
  for (const ChangeEntry& e : d.type_changes)
    out.push_back("type_changes " + e.path + " " + repr(e.old_value) + " -> " + repr(e.new_value));
  return out;
}

// Puts each line on a row of its own for failure messages, where the default print of a long
// vector is hard to read.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& line : v) s += "\n  " + line;
  return s;
}

// The entry holds a component and no settings, which is why a reference instance with settings
// differs from it by exactly that one key.
Value inst(const char* component) { return make_instance_entry(component); }

// A small layout-like record: two instances, two nets, one port.
Value base_record() {
  return M({
      {"instances", M({{"mmi_1", inst("mmi1x2")}, {"wg_1", inst("straight")}})},
      {"nets", S({Net("mmi_1,o2", "wg_1,o1"), Net("mmi_1,o3", "wg_1,o2")})},
      {"ports", S({M({{"o1", T("mmi_1,o1")}})})},
  });
}

// Returns `record` with the top-level entry `key` replaced (or added last).
Value with(Value record, const char* key, Value value) {
  // The record is taken by value, so the caller's base stays as it was and can serve many cases. A
  // key that exists keeps its position, and a new one goes to the end.
  record.as_mapping().insert_or_assign(T(key), std::move(value));
  return record;
}

struct CompareCase {
  const char* name;
  Value reference;
  Value layout;
  // The lines that lines() must give, in its order of categories. An empty list means that the
  // records count as the same.
  std::vector<std::string> expected;
};

// The direction is fixed for all rows: added means that the layout alone has the entry, removed
// that the reference alone has it. A repeated net is no difference. Two nets that share one
// endpoint are not paired as a change, so a,o1-b,o1 against a,o1-c,o1 gives one item added and one
// removed.
std::vector<CompareCase> compare_cases() {
  // NaN has to match itself both as a mapping value and inside a sequence, or a record that holds
  // one would differ from its own copy.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows that use this record on both sides differ in the one section that with() replaces, so a
  // line about another section would be a false report.
  const Value base = base_record();
  return {
      {"identical", base, base, {}},
      {"other order of nets, instances and net keys",
       base,
       M({
           {"ports", S({M({{"o1", T("mmi_1,o1")}})})},
           {"nets", S({M({{"p2", T("wg_1,o2")}, {"p1", T("mmi_1,o3")}}), Net("mmi_1,o2", "wg_1,o1")})},
           {"instances", M({{"wg_1", inst("straight")}, {"mmi_1", inst("mmi1x2")}})},
       }),
       {}},
      {"instance only in the layout",
       base,
       with(base, "instances", M({{"mmi_1", inst("mmi1x2")}, {"mmi_2", inst("mmi1x2")}, {"wg_1", inst("straight")}})),
       {"dictionary_item_added root['instances']['mmi_2']"}},
      {"instance only in the reference",
       with(base, "instances", M({{"mmi_1", inst("mmi1x2")}, {"mmi_2", inst("mmi1x2")}, {"wg_1", inst("straight")}})),
       base,
       {"dictionary_item_removed root['instances']['mmi_2']"}},
      {"net only the reference joins",
       with(base, "nets", S({Net("mmi_1,o2", "wg_1,o1"), Net("mmi_1,o1", "wg_1,o2"), Net("mmi_1,o3", "wg_1,o2")})),
       base,
       {"iterable_item_removed root['nets'][1] {'p1': 'mmi_1,o1', 'p2': 'wg_1,o2'}"}},
      {"net listed twice in the layout",
       base,
       with(base, "nets", S({Net("mmi_1,o2", "wg_1,o1"), Net("mmi_1,o3", "wg_1,o2"), Net("mmi_1,o2", "wg_1,o1")})),
       {}},
      {"net differing in one endpoint is one removed and one added, never paired",
       with(base, "nets", S({Net("a,o1", "b,o1")})),
       with(base, "nets", S({Net("a,o1", "c,o1")})),
       {"iterable_item_added root['nets'][0] {'p1': 'a,o1', 'p2': 'c,o1'}",
        "iterable_item_removed root['nets'][0] {'p1': 'a,o1', 'p2': 'b,o1'}"}},
      {"component changed",
       base,
       with(base, "instances", M({{"mmi_1", inst("mmi2x2")}, {"wg_1", inst("straight")}})),
       {"values_changed root['instances']['mmi_1']['component'] 'mmi1x2' -> 'mmi2x2'"}},
      {"case counts in texts",
       base,
       with(base, "instances", M({{"mmi_1", inst("MMI1x2")}, {"wg_1", inst("straight")}})),
       {"values_changed root['instances']['mmi_1']['component'] 'mmi1x2' -> 'MMI1x2'"}},
      {"entry only a reference instance holds",
       with(base, "instances",
            M({{"mmi_1", M({{"component", T("mmi1x2")}, {"settings", M({{"length", I(10)}})}})},
               {"wg_1", inst("straight")}})),
       base,
       {"dictionary_item_removed root['instances']['mmi_1']['settings']"}},
      {"reference without ports and with an extra entry",
       M({{"name", T("demo")},
          {"instances", *base.as_mapping().find("instances")},
          {"nets", *base.as_mapping().find("nets")}}),
       base,
       {"dictionary_item_added root['ports']", "dictionary_item_removed root['name']"}},
      {"values of different kinds go to type_changes",
       M({{"a", I(1)}, {"b", B(true)}, {"c", N()}, {"d", S({})}, {"e", T("1")}}),
       M({{"a", R(1.0)}, {"b", I(1)}, {"c", T("x")}, {"d", M({})}, {"e", I(1)}}),
       {"type_changes root['a'] 1 -> 1.0", "type_changes root['b'] True -> 1", "type_changes root['c'] None -> 'x'",
        "type_changes root['d'] [] -> {}", "type_changes root['e'] '1' -> 1"}},
      {"whole records of different kinds", M({}), S({}), {"type_changes root {} -> []"}},
      {"scalars of one kind that differ",
       M({{"i", I(1)}, {"r", R(0.5)}, {"b", B(false)}, {"big", BigI("100000000000000000000")}}),
       M({{"i", I(2)}, {"r", R(0.25)}, {"b", B(true)}, {"big", BigI("100000000000000000001")}}),
       {"values_changed root['i'] 1 -> 2", "values_changed root['r'] 0.5 -> 0.25",
        "values_changed root['b'] False -> True",
        "values_changed root['big'] 100000000000000000000 -> 100000000000000000001"}},
      {"keys of other kinds in paths",
       M({{"instances", M({{I(1), inst("a")}, {B(true), inst("a")}, {N(), inst("a")}, {R(1.5), inst("a")}})}}),
       M({{"instances", M({})}}),
       {"dictionary_item_removed root['instances']['1']", "dictionary_item_removed root['instances']['True']",
        "dictionary_item_removed root['instances']['None']", "dictionary_item_removed root['instances']['1.5']"}},
      {"text key and integer key are different keys",
       M({{"instances", M({{I(1), inst("a")}})}}),
       M({{"instances", M({{"1", inst("a")}})}}),
       {"dictionary_item_added root['instances']['1']", "dictionary_item_removed root['instances']['1']"}},
      {"nested sequences compare as sets at every depth",
       M({{"ports", S({M({{"o1", S({T("a"), T("b")})}}), M({{"o2", S({})}})})}}),
       M({{"ports", S({M({{"o2", S({})}}), M({{"o1", S({T("b"), T("a"), T("a")})}})})}}),
       {}},
      {"nested sequence differing is reported whole",
       M({{"ports", S({M({{"o1", S({T("a"), T("b")})}})})}}),
       M({{"ports", S({M({{"o1", S({T("a")})}})})}}),
       {"iterable_item_added root['ports'][0] {'o1': ['a']}",
        "iterable_item_removed root['ports'][0] {'o1': ['a', 'b']}"}},
      {"NaN equals itself", M({{"x", R(nan)}, {"y", S({R(nan)})}}), M({{"x", R(nan)}, {"y", S({R(nan)})}}), {}},
      {"opaque values",
       M({{"same", Value::opaque("date", "2024-01-01")},
          {"text", Value::opaque("date", "2024-01-01")},
          {"type", Value::opaque("date", "2024-01-01")}}),
       M({{"same", Value::opaque("date", "2024-01-01")},
          {"text", Value::opaque("date", "2024-01-02")},
          {"type", Value::opaque("datetime", "2024-01-01")}}),
       {"values_changed root['text'] date(2024-01-01) -> date(2024-01-02)",
        "type_changes root['type'] date(2024-01-01) -> datetime(2024-01-01)"}},
      {"empty nets on one side",
       with(base, "nets", S({})),
       with(base, "nets", S({Net("a,o1", "b,o1")})),
       {"iterable_item_added root['nets'][0] {'p1': 'a,o1', 'p2': 'b,o1'}"}},
  };
}

TEST(CompareRecords, ReportsEachDifferenceInItsCategory) {
  for (const CompareCase& c : compare_cases()) {
    // Copies taken before the call. They are compared with the strict ==, so even a reordering of
    // the inputs during the comparison would be noticed.
    const Value reference_before = c.reference;
    const Value layout_before = c.layout;
    const DiffResult diff = compare_records(c.reference, c.layout);
    EXPECT_EQ(lines(diff), c.expected) << c.name << "; got:" << joined(lines(diff));
    // empty() must agree with the lists: a category it forgot to look at would make a real
    // difference pass as a match.
    EXPECT_EQ(diff.empty(), c.expected.empty()) << c.name;
    EXPECT_EQ(c.reference, reference_before) << c.name << ": the reference was changed";
    EXPECT_EQ(c.layout, layout_before) << c.name << ": the layout was changed";
  }
}

// Entries come in walk order: in a mapping the reference's keys in its order, then the layout's own
// keys in its order; sequence elements by position on their own side.
TEST(CompareRecords, EntriesComeInADeterministicWalkOrder) {
  // The top-level keys differ on both sides: zeta is the reference's own, alpha the layout's own,
  // and instances and nets are shared but stand in another order. The walk has to follow the
  // reference here.
  const Value reference = M({
      {"zeta", I(0)},
      {"instances", M({{"r2", inst("a")}, {"common", inst("a")}, {"r1", inst("a")}})},
      {"nets", S({Net("a,o1", "b,o1"), Net("x,o1", "y,o1"), Net("c,o1", "d,o1"), Net("e,o1", "f,o1")})},
  });
  // The net from b,o1 to a,o1 joins the same endpoints as the reference's first net, but p1 and p2
  // are exchanged. The entries are compared key by key, so the two do not match. Only e,o1-f,o1 is
  // common to both sides.
  const Value layout = M({
      {"nets", S({Net("g,o1", "h,o1"), Net("e,o1", "f,o1"), Net("b,o1", "a,o1"), Net("i,o1", "j,o1")})},
      {"instances", M({{"l2", inst("a")}, {"common", inst("b")}, {"l1", inst("a")}})},
      {"alpha", I(0)},
  });
  // l2 and l1 come before alpha because the walk goes down into the shared instances first and
  // takes the layout's own top-level keys last. The nets are numbered by their own side: the
  // layout's unmatched ones are 0, 2 and 3, the reference's are 0, 1 and 2.
  const std::vector<std::string> expected = {
      "dictionary_item_added root['instances']['l2']",
      "dictionary_item_added root['instances']['l1']",
      "dictionary_item_added root['alpha']",
      "dictionary_item_removed root['zeta']",
      "dictionary_item_removed root['instances']['r2']",
      "dictionary_item_removed root['instances']['r1']",
      "iterable_item_added root['nets'][0] {'p1': 'g,o1', 'p2': 'h,o1'}",
      "iterable_item_added root['nets'][2] {'p1': 'b,o1', 'p2': 'a,o1'}",
      "iterable_item_added root['nets'][3] {'p1': 'i,o1', 'p2': 'j,o1'}",
      "iterable_item_removed root['nets'][0] {'p1': 'a,o1', 'p2': 'b,o1'}",
      "iterable_item_removed root['nets'][1] {'p1': 'x,o1', 'p2': 'y,o1'}",
      "iterable_item_removed root['nets'][2] {'p1': 'c,o1', 'p2': 'd,o1'}",
      "values_changed root['instances']['common']['component'] 'a' -> 'b'",
  };
  EXPECT_EQ(lines(compare_records(reference, layout)), expected) << joined(lines(compare_records(reference, layout)));
}

// The step count of each entry, which the report relies on where the path text cannot tell: an
// instance whose name holds "']['" is still one step below root['instances'].
TEST(CompareRecords, EntriesCountTheStepsOfTheirPath) {
  // The name a']['b makes the path read as root['instances']['a']['b'], which looks like three
  // steps. The count must stay at 2, as it is a single key below instances.
  const Value reference = M({
      {"instances", M({{"a']['b", inst("x")},
                       {"m", M({{"component", T("x")}, {"settings", M({{"length", I(10)}})}})},
                       {"c", M({{"component", I(1)}})}})},
      {"nets", S({Net("a,o1", "b,o1")})},
      {"only_here", M({{"deep", I(1)}})},
  });
  const Value layout = M({
      {"instances", M({{"m", inst("x")}, {"c", inst("y")}, {"d']['e", inst("x")}})},
      {"nets", S({Net("a,o1", "c,o1")})},
      {"ports", S({M({{"o1", T("a,o1")}})})},
  });
  // Values are left out of the lines below, since this test is about the paths and the step counts
  // beside them.
  const DiffResult diff = compare_records(reference, layout);
  std::vector<std::string> got;
  for (const KeyEntry& e : diff.dictionary_item_added) got.push_back("added " + e.path + " " + std::to_string(e.steps));
  for (const KeyEntry& e : diff.dictionary_item_removed)
    got.push_back("removed " + e.path + " " + std::to_string(e.steps));
  for (const ItemEntry& e : diff.iterable_item_added) got.push_back("item+ " + e.path + " " + std::to_string(e.steps));
  for (const ItemEntry& e : diff.iterable_item_removed)
    got.push_back("item- " + e.path + " " + std::to_string(e.steps));
  for (const ChangeEntry& e : diff.type_changes) got.push_back("type " + e.path + " " + std::to_string(e.steps));
  // The count is the number of keys and indices below root: ports has 1, a net at root['nets'][0]
  // has 2, and the component of instance c has 3. No changed values are expected, because the one
  // component that differs also changes its kind, from the integer 1 to a text.
  const std::vector<std::string> expected = {
      "added root['instances']['d']['e'] 2",
      "added root['ports'] 1",
      "removed root['instances']['a']['b'] 2",
      "removed root['instances']['m']['settings'] 3",
      "removed root['only_here'] 1",
      "item+ root['nets'][0] 2",
      "item- root['nets'][0] 2",
      "type root['instances']['c']['component'] 3",
  };
  EXPECT_EQ(got, expected) << joined(got);
}

// Mappings of more than a few keys and sequences of more than a few elements take the hashed
// paths; their results must keep the same order rules and report every unmatched position.
TEST(CompareRecords, LargeMappingsAndSequencesKeepTheRules) {
  // Each side gets 80 instances, of which the 40 named c are shared. The r ones are the
  // reference's own, the l ones the layout's own, and c5 alone has another component on each side.
  Mapping ref_instances;
  Mapping lay_instances;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    ref_instances.insert_or_assign(T(numbered("r", i)), inst("a"));
    ref_instances.insert_or_assign(T(numbered("c", i)), inst(i == 5 ? "old" : "a"));
  }
  // The layout is filled in descending order, the opposite of the reference. Results that took
  // their order from the wrong side, or from the hash table, would not match the expected lines.
  for (int i = 39; i >= 0; --i) {
    lay_instances.insert_or_assign(T(numbered("c", i)), inst(i == 5 ? "new" : "a"));
    lay_instances.insert_or_assign(T(numbered("l", i)), inst("a"));
  }
  // Added keys follow the layout's order, which runs from l39 down to l0, while the removed keys
  // below follow the reference's order from r0 up.
  for (int i = 39; i >= 0; --i)
    expected.push_back("dictionary_item_added " + std::string("root['instances']['") + numbered("l", i) + "']");
  for (int i = 0; i < 40; ++i)
    expected.push_back("dictionary_item_removed " + std::string("root['instances']['") + numbered("r", i) + "']");

  Sequence ref_nets;
  Sequence lay_nets;
  // Both sides hold the same 50 nets, the layout in reverse, so that no net has its partner at the
  // same position by rule of order alone and the match has to go by content.
  for (int i = 0; i < 50; ++i) {
    ref_nets.push_back(Net(numbered("a", i, ",o1"), "z,o1"));
    lay_nets.push_back(Net(numbered("a", 49 - i, ",o1"), "z,o1"));
  }
  // Only the reference holds this net, three times; only the layout holds the other, twice.
  for (const int position : {3, 20, 51}) ref_nets.insert(ref_nets.begin() + position, Net("gone,o1", "z,o1"));
  // Inserting in ascending order makes each number a final position, since a later insertion lies
  // behind it. With 50 nets, 0 and then 50 give 52 elements with the new net at exactly these two
  // places. The reference's 3, 20 and 51 work the same way.
  for (const int position : {0, 50}) lay_nets.insert(lay_nets.begin() + position, Net("new,o1", "z,o1"));
  for (const int position : {0, 50}) {
    expected.push_back("iterable_item_added " + numbered("root['nets'][", position, "]") +
                       " {'p1': 'new,o1', 'p2': 'z,o1'}");
  }
  // All three copies are expected, not one. Repetition does not make a difference by itself, but
  // once an element has no partner, each position that holds it is reported.
  for (const int position : {3, 20, 51}) {
    expected.push_back("iterable_item_removed " + numbered("root['nets'][", position, "]") +
                       " {'p1': 'gone,o1', 'p2': 'z,o1'}");
  }
  // Comes last because lines() puts the changed values behind all keys and items.
  expected.push_back("values_changed root['instances']['c5']['component'] 'old' -> 'new'");

  const Value reference = M({{"instances", Value::mapping(ref_instances)}, {"nets", Value::sequence(ref_nets)}});
  const Value layout = M({{"instances", Value::mapping(lay_instances)}, {"nets", Value::sequence(lay_nets)}});
  EXPECT_EQ(lines(compare_records(reference, layout)), expected) << joined(lines(compare_records(reference, layout)));
}

// ---- properties over generated records -----------------------------------------------------------

struct Generator {
  // The tests seed it with fixed numbers, so a failure can be repeated with the same build.
  std::mt19937 rng;

  // The number keeps names with one prefix apart, whatever suffix is drawn. The suffix is drawn
  // anew in each call, so two calls with the same arguments can give different names, and a name
  // that is needed again must be stored.
  std::string name(const char* prefix, int n) {
    static const char* const kSuffixes[] = {"", "_A", "\xC3\xA9", "\xED\xA0\x80"};  // ASCII, upper, e acute, surrogate
    return numbered(prefix, n, kSuffixes[rng() % 4]);
  }

  std::string port() { return numbered("o", static_cast<long>(rng() % 3)); }

  // A layout-like record with `nets` nets over about nets/2 instances, in canonical order.
  Value record(int nets) {
    // The new mapping must already hold instances, nets and ports, because the results of find()
    // are used below without a test for null.
    Value r = new_lvs_mapping();
    Mapping& top = r.as_mapping();
    // At least two instances, even for a record of one net. names must not be empty, as its size
    // is the divisor when endpoints are drawn.
    const int instances = std::max(2, nets / 2);
    std::vector<std::string> names;
    for (int i = 0; i < instances; ++i) {
      // Kept in a list because the nets must refer to the very names the instances got, suffix
      // included.
      names.push_back(name("inst", i));
      top.find("instances")->as_mapping().insert_or_assign(T(names.back()), inst(rng() % 2 ? "mmi1x2" : "straight"));
    }
    Sequence& seq = top.find("nets")->as_sequence();
    for (int i = 0; i < nets; ++i) {
      const std::string a = make_endpoint(names[rng() % names.size()], port());
      const std::string b = make_endpoint(names[rng() % names.size()], port());
      // About one net in ten has a single endpoint, so the comparison also meets entries of
      // another shape. The dereference relies on one or two endpoints being enough to make an
      // entry.
      seq.push_back(*make_net_entry(rng() % 10 == 0 ? std::vector<std::string>{a} : std::vector<std::string>{a, b}));
    }
    // One port with an endpoint and one without, so both forms of a port entry occur in each
    // record.
    top.find("ports")->as_sequence().push_back(make_port_entry({"o1", names[0] + ",o1"}));
    top.find("ports")->as_sequence().push_back(make_port_entry({"o2"}));
    // Sorting comes last, when all sections are filled. An entry added after it would not be in
    // canonical order.
    sort_lvs_mapping(r);
    return r;
  }

  // The same content in another order: shuffled nets with some repeated, instances and every
  // mapping's keys in reverse order.
  Value reordered(const Value& v) {
    // Mappings are rebuilt from the last entry to the first, and their values are reordered in
    // turn. Keys are unique within a mapping, so no entry is lost on the way.
    if (const Mapping* m = v.if_mapping()) {
      Mapping out;
      for (auto e = m->entries().rbegin(); e != m->entries().rend(); ++e)
        out.insert_or_assign(e->key, reordered(e->value));
      return Value::mapping(std::move(out));
    }
    if (const Sequence* s = v.if_sequence()) {
      Sequence out;
      for (const Value& e : *s) {
        out.push_back(reordered(e));
        // Repeats about one element in five, which is allowed because sequences compare as sets.
        // The copy is taken after the inner reordering, and the shuffle then moves it away from
        // its twin.
        if (rng() % 5 == 0) out.push_back(out.back());
      }
      std::shuffle(out.begin(), out.end(), rng);
      return Value::sequence(std::move(out));
    }
    // A scalar has no order, so it is returned unchanged and ends the recursion.
    return v;
  }

  // A copy with about `changes` differences of every kind the check meets.
  Value mutated(Value v, int changes) {
    // v is the function's own copy, so these references change it and not the caller's record.
    // They point into v and stay usable because the top-level mapping itself gets no new keys
    // here.
    Mapping& top = v.as_mapping();
    Mapping& instances = top.find("instances")->as_mapping();
    Sequence& nets = top.find("nets")->as_sequence();
    instances.insert_or_assign(T(name("always", 0)), inst("taper"));  // never an empty difference
    for (int i = 0; i < changes; ++i) {
      switch (rng() % 5) {
        // The remainder needs a net to be left, so there must be more nets than changes. The
        // caller keeps to that: 4 nets get 1 change, 40 get 3 and 300 get 16.
        case 0: nets.erase(nets.begin() + static_cast<std::ptrdiff_t>(rng() % nets.size())); break;
        case 1: nets.push_back(Net(name("new", i) + ",o1", name("new", i) + ",o2")); break;
        case 2: instances.insert_or_assign(T(name("extra", i)), inst("taper")); break;
        case 3:
          // A text replaces a text, which gives a changed value. The next case stores an integer
          // instead, so the same path lands in the type changes. If both hit one instance, the
          // later one stands.
          instances.value_at(rng() % instances.size()).as_mapping().insert_or_assign(T("component"), T("changed"));
          break;
        case 4: instances.value_at(rng() % instances.size()).as_mapping().insert_or_assign(T("component"), I(i)); break;
      }
    }
    return v;
  }
};

TEST(CompareRecordsProperty, AnyReorderingOfARecordGivesNoDifference) {
  Generator gen{std::mt19937(2024)};
  // The sizes run from one net with two instances to 400 nets with 200 instances, so that both the
  // small and the hashed comparisons are used.
  for (const int size : {1, 3, 12, 50, 400}) {
    for (int round = 0; round < 5; ++round) {
      const Value record = gen.record(size);
      const Value other = gen.reordered(record);
      const DiffResult diff = compare_records(record, other);
      EXPECT_TRUE(diff.empty()) << "size " << size << ":" << joined(lines(diff));
      // The other direction matters as well: here the record with the repeated elements is the
      // reference, and its surplus copies must not be reported as removed.
      EXPECT_TRUE(compare_records(other, record).empty()) << "size " << size;
    }
  }
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Puts the step count beside the path, so that two entries with the same path text but another
// depth do not pass as equal.
std::vector<std::string> sorted(const std::vector<KeyEntry>& v) {
  std::vector<std::string> out;
  for (const KeyEntry& e : v) out.push_back(e.path + " " + std::to_string(e.steps));
  return sorted(out);
}

// With swap set, old and new values trade places in the text. A change from x to y found in one
// direction then reads the same as the change from y to x found in the other.
std::vector<std::string> changes(const std::vector<ChangeEntry>& v, bool swap) {
  std::vector<std::string> out;
  for (const ChangeEntry& e : v) {
    out.push_back(e.path + " " + repr(swap ? e.new_value : e.old_value) + " -> " +
                  repr(swap ? e.old_value : e.new_value));
  }
  return sorted(out);
}

// A difference at the bottom of a deep nesting is found once, at the outermost sequence, however
// deep it lies: the elements are compared once per pair, not once from each side at every level.
TEST(CompareRecords, DeepNestingIsComparedInLinearTime) {
  const auto nested = [](const char* leaf) {
    Value v = T(leaf);
    // Each round puts the value into a new sequence with one element, so the leaf ends 1000 levels
    // below the key x.
    for (int k = 0; k < 1000; ++k) v = S({std::move(v)});
    return M({{"x", std::move(v)}});
  };
  EXPECT_TRUE(compare_records(nested("a"), nested("a")).empty());
  const DiffResult d = compare_records(nested("a"), nested("b"));
  // Asserted and not merely expected, because the lines below read element 0 of both lists.
  ASSERT_EQ(d.iterable_item_removed.size(), 1U);
  ASSERT_EQ(d.iterable_item_added.size(), 1U);
  // The path stops at the first sequence although the leaves differ 1000 levels further down: an
  // unmatched element is reported whole, and the comparison does not look for the place inside it.
  EXPECT_EQ(d.iterable_item_removed[0].path, "root['x'][0]");
  EXPECT_EQ(d.iterable_item_added[0].path, "root['x'][0]");
}

// Comparing B with A mirrors comparing A with B: added and removed swap, old and new values swap.
// Sequence elements keep their own side's positions and order, so those lists match exactly.
TEST(CompareRecordsProperty, SwappingTheRecordsMirrorsTheResult) {
  Generator gen{std::mt19937(7)};
  // The divisor in 1 + size / 20 gives 1, 3 and 16 changes for these sizes, on top of the instance
  // that mutated() puts in each time.
  for (const int size : {4, 40, 300}) {
    for (int round = 0; round < 5; ++round) {
      const Value a = gen.record(size);
      // The changes come before the reordering, so real differences are mixed with differences of
      // order alone, and the latter must not show up in either direction.
      const Value b = gen.reordered(gen.mutated(a, 1 + size / 20));
      const DiffResult ab = compare_records(a, b);
      const DiffResult ba = compare_records(b, a);
      EXPECT_FALSE(ab.empty());
      // Key entries are sorted first because the walk follows the reference's key order. With the
      // records swapped, the same entries can come in another order.
      EXPECT_EQ(sorted(ab.dictionary_item_added), sorted(ba.dictionary_item_removed));
      EXPECT_EQ(sorted(ab.dictionary_item_removed), sorted(ba.dictionary_item_added));
      DiffResult only_items_ab;
      only_items_ab.iterable_item_added = ab.iterable_item_added;
      only_items_ab.iterable_item_removed = ab.iterable_item_removed;
      DiffResult only_items_ba;
      // Filled crosswise: what B against A calls removed belongs to the added side of A against B.
      // After that, both results can go through lines() and must agree without sorting, positions
      // included.
      only_items_ba.iterable_item_added = ba.iterable_item_removed;
      only_items_ba.iterable_item_removed = ba.iterable_item_added;
      EXPECT_EQ(lines(only_items_ab), lines(only_items_ba));
      // The second list is written with its values swapped back, so both sides read from a to b.
      EXPECT_EQ(changes(ab.values_changed, false), changes(ba.values_changed, true));
      EXPECT_EQ(changes(ab.type_changes, false), changes(ba.type_changes, true));
    }
  }
}

}  // namespace
