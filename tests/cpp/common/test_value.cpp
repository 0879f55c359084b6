/*
 * Checks the rules Value and Mapping keep: how decimal integers are parsed, which pairs count as
 * equal, and how look-up, assignment and sorting behave. Two equalities run through the tests. The
 * == operator counts order and repetition, while equivalent() compares sequences as sets and
 * ignores the order of mapping keys, and equivalence_hash() has to agree with equivalent().
 * Containers come both in a handful of entries and in hundreds, because the larger ones go through
 * hashing and must still give the same answers. The tests share no mutable state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <optional>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/common/errors.hpp"
#include "core/common/repr.hpp"
#include "core/common/value.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::testing;

// A plain double comparison finds NaN unequal to itself, so the rows that use this constant pass
// only if Value has its own rule for NaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The text that comes back has no plus sign, no leading zeros and no negative zero: "+007" gives
// "7" and "-0" gives "0". Size does not change the kind, so a number beyond int64 is still
// Kind::Int and as_int64() then holds nothing.
TEST(Integer, DecimalTextIsCanonicalAndFitsInt64WhenItCan) {
  struct Case {
    std::string input;
    std::string decimal;
    // True when as_int64() must hold a value. Both edges are covered: 9223372036854775807 fits and
    // one more does not, -9223372036854775808 fits and one less does not.
    bool small;
  };
  const std::vector<Case> cases = {
      {"0", "0", true},
      {"-0", "0", true},
      {"+007", "7", true},
      {"-9223372036854775808", "-9223372036854775808", true},
      {"9223372036854775807", "9223372036854775807", true},
      {"9223372036854775808", "9223372036854775808", false},
      {"-9223372036854775809", "-9223372036854775809", false},
      {"000123456789012345678901234567890", "123456789012345678901234567890", false},
  };
  for (const Case& c : cases) {
    const Value v = Value::integer_from_decimal(c.input);
    EXPECT_EQ(v.kind(), Kind::Int) << c.input;
    EXPECT_EQ(v.int_decimal(), c.decimal) << c.input;
    EXPECT_EQ(v.as_int64().has_value(), c.small) << c.input;
  }
  // One value, one representation: a big decimal that fits equals the int64 form.
  EXPECT_EQ(Value::integer_from_decimal("-9223372036854775808"), I(std::numeric_limits<std::int64_t>::min()));
  // The hash must not depend on how the number was written, or two equal integers could land in
  // different hash buckets and never be compared.
  EXPECT_EQ(equivalence_hash(BigI("+42")), equivalence_hash(I(42)));
}

TEST(Integer, RefusesWhatIsNoDecimalInteger) {
  // A bad text is refused as a whole, not read up to its first bad character: "1.5" must not
  // become 1, nor "1e3" become 1 or 1000.
  for (const char* bad : {"", "-", "+", "1.5", "0x10", " 1", "1_000", "1e3", "--1"}) {
    EXPECT_THROW(Value::integer_from_decimal(bad), photonyx::ValueError) << '"' << bad << '"';
  }
}

TEST(Value, TypedAccessNamesTheKindFound) {
  EXPECT_TRUE(
      ThrowsWith<photonyx::TypeError>([] { (void)T("mmi1").as_mapping(); }, {"expected a mapping, got a text 'mmi1'"}));
  // Kinds do not convert into each other here, although C++ itself would turn an integer into a
  // double and a bool into an integer. Callers must ask for the kind the value holds.
  EXPECT_THROW((void)I(1).as_real(), photonyx::TypeError);
  EXPECT_THROW((void)B(true).int_decimal(), photonyx::TypeError);
}

TEST(Value, MovedFromIsNoneAndCopiesAreDeep) {
  // The net lies two containers down, so a shallow copy would share its sequence. Clearing that
  // sequence through moved would then leave copy with 0 elements instead of 1.
  Value a = M({{"nets", S({Net("a,o1", "b,o1")})}});
  Value copy = a;
  Value moved = std::move(a);
  EXPECT_TRUE(a.is_none());  // NOLINT(bugprone-use-after-move): documented state
  EXPECT_EQ(moved, copy);
  moved.as_mapping().find("nets")->as_sequence().clear();
  EXPECT_EQ(copy.as_mapping().find("nets")->as_sequence().size(), 1U);
}

// Pairs of values with the expected outcome under both equalities.
struct EqualityCase {
  const char* name;
  Value a;
  Value b;
  // Expected result of ==, for which element order, key order and repetitions count.
  bool identical;
  // Expected result of equivalent(). No row has identical true and this false, since identical
  // values are also equivalent.
  bool equivalent;
};

// Kinds stay apart under both equalities, so the integer 1 equals neither 1.0, true nor the text
// "1". The set rule holds at depth too: [[1, 2], [3]] is equivalent to [[3, 3], [2, 1]], though
// not identical to it.
std::vector<EqualityCase> equality_cases() {
  return {
      {"same text", T("a,o1"), T("a,o1"), true, true},
      {"case counts", T("a,o1"), T("A,o1"), false, false},
      {"int and real", I(1), R(1.0), false, false},
      {"int and bool", I(1), B(true), false, false},
      {"real and bool", R(0.0), B(false), false, false},
      {"text and int", T("1"), I(1), false, false},
      {"none and none", N(), N(), true, true},
      {"none and empty text", N(), T(""), false, false},
      {"nan equals itself", R(kNaN), R(kNaN), true, true},
      {"nans of any sign and payload are one value", R(kNaN), R(-std::nan("7")), true, true},
      {"signed zeros", R(0.0), R(-0.0), true, true},
      {"infinities", R(kInf), R(-kInf), false, false},
      {"big ints", BigI("123456789012345678901234567890"), BigI("123456789012345678901234567890"), true, true},
      {"big ints differ", BigI("123456789012345678901234567890"), BigI("123456789012345678901234567891"), false, false},
      {"sequence order", S({T("a"), T("b")}), S({T("b"), T("a")}), false, true},
      {"sequence multiplicity", S({T("a"), T("a"), T("b")}), S({T("b"), T("a")}), false, true},
      {"sequence missing element", S({T("a"), T("b")}), S({T("a")}), false, false},
      {"empty and non-empty sequence", S({}), S({T("a")}), false, false},
      {"nested sequences as sets", S({S({I(1), I(2)}), S({I(3)})}), S({S({I(3), I(3)}), S({I(2), I(1)})}), false, true},
      {"mapping key order", M({{"p1", T("a")}, {"p2", T("b")}}), M({{"p2", T("b")}, {"p1", T("a")}}), false, true},
      {"mapping values", M({{"p1", T("a")}}), M({{"p1", T("b")}}), false, false},
      {"mapping keys", M({{"p1", T("a")}}), M({{"p2", T("a")}}), false, false},
      {"int key and text key", M({{I(1), T("a")}}), M({{"1", T("a")}}), false, false},
      {"mapping and sequence", M({}), S({}), false, false},
      {"opaque same", Value::opaque("date", "2024-01-01"), Value::opaque("date", "2024-01-01"), true, true},
      {"opaque type differs", Value::opaque("date", "2024-01-01"), Value::opaque("datetime", "2024-01-01"), false,
       false},
      {"opaque and its text", Value::opaque("date", "2024-01-01"), T("2024-01-01"), false, false},
  };
}

TEST(Value, IdentityAndEquivalence) {
  for (const EqualityCase& c : equality_cases()) {
    // Both directions are tested because a comparison that looks for the left elements in the
    // right side alone would accept [a] against [a, b] and refuse the reverse.
    EXPECT_EQ(c.a == c.b, c.identical) << c.name;
    EXPECT_EQ(c.b == c.a, c.identical) << c.name;
    EXPECT_EQ(equivalent(c.a, c.b), c.equivalent) << c.name;
    EXPECT_EQ(equivalent(c.b, c.a), c.equivalent) << c.name;
    // The hash is tested one way only: equivalent values must share it, but values that differ may
    // collide, so unequal hashes are not demanded.
    if (c.equivalent) {
      EXPECT_EQ(equivalence_hash(c.a), equivalence_hash(c.b)) << c.name;
    }
  }
}

// Above a few dozen elements the set comparison buckets by hash instead of comparing every pair.
TEST(Value, LargeSequencesCompareAsSets) {
  Sequence a;
  Sequence b;
  // b holds the same 500 nets in reverse, plus a second copy for i = 0, 7, ..., 497, which makes
  // 572 elements. The sizes differ, so a shortcut that compares sizes would fail here.
  for (int i = 0; i < 500; ++i) {
    a.push_back(Net(numbered("a", i, ",o1"), "b,o1"));
    b.push_back(Net(numbered("a", 499 - i, ",o1"), "b,o1"));
    if (i % 7 == 0) b.push_back(b.back());  // repetitions do not count
  }
  EXPECT_TRUE(equivalent(Value::sequence(a), Value::sequence(b)));
  EXPECT_EQ(equivalence_hash(Value::sequence(a)), equivalence_hash(Value::sequence(b)));
  // The last round, i = 499, adds no repetition, so this overwrites the sole a0 net. Afterwards
  // each side holds a net the other lacks.
  b.back() = Net("zz,o1", "b,o1");
  EXPECT_FALSE(equivalent(Value::sequence(a), Value::sequence(b)));
}

// [[[...[leaf]...]]] of `depth` levels; with `sibling`, each level holds that scalar after the
// nested sequence, so that each level has more than one pair of elements to match.
Value nested(std::size_t depth, Value leaf, std::optional<Value> sibling = std::nullopt) {
  // Wraps from the inside out: nested(2, x, 7) first makes [x, 7] and then [[x, 7], 7]. Moving v
  // into the new level avoids copying the whole nesting in each round.
  Value v = std::move(leaf);
  for (std::size_t k = 0; k < depth; ++k) {
    Sequence level;
    level.push_back(std::move(v));
    if (sibling) level.push_back(*sibling);
    v = Value::sequence(std::move(level));
  }
  return v;
}

// Each level compares its children once per pair, so the cost grows with the depth, not as 2^depth
// (comparing every child once from each side never ends at depth 200).
TEST(Value, DeepNestingComparesInLinearTime) {
  for (const std::optional<Value>& sibling : {std::optional<Value>(), std::optional<Value>(I(7))}) {
    const Value a = nested(1000, T("x"), sibling);
    const Value same = nested(1000, T("x"), sibling);
    const Value other = nested(1000, T("y"), sibling);
    EXPECT_TRUE(equivalent(a, same));
    EXPECT_EQ(equivalence_hash(a), equivalence_hash(same));
    EXPECT_FALSE(equivalent(a, other));
    EXPECT_FALSE(equivalent(other, a));
    // One level less with the same leaf: after 999 levels the text "x" meets the sequence ["x"],
    // and different kinds are not equivalent.
    EXPECT_FALSE(equivalent(a, nested(999, T("x"), sibling)));
  }
  // Mappings and sequences in turn.
  Value m = T("leaf");
  // Each round adds a mapping and a sequence around the old value, so 500 rounds give 1000 levels.
  for (int k = 0; k < 500; ++k) m = S({M({{"k", std::move(m)}})});
  const Value copy = m;
  EXPECT_TRUE(equivalent(m, copy));
}

TEST(Value, SmallSequencesMatchEachElementOnce) {
  // Every pair of a few elements, equivalent ones among them twice and in another order.
  const Value a = S({nested(300, T("p")), nested(300, T("q")), nested(300, T("p")), I(1)});
  const Value b = S({I(1), nested(300, T("q")), nested(300, T("p"))});
  EXPECT_TRUE(equivalent(a, b));
  // Here "p" finds no partner in the second sequence and "r" none in the first, although 1 and the
  // deep "q" match. The differing leaf lies 300 levels down.
  EXPECT_FALSE(equivalent(a, S({I(1), nested(300, T("q")), nested(300, T("r"))})));
  EXPECT_FALSE(equivalent(S({nested(300, T("q")), nested(300, T("r"))}), b));
}

TEST(Mapping, KeepsInsertionOrderAndAssignsInPlace) {
  Mapping m;
  m.insert_or_assign(T("nets"), I(1));
  m.insert_or_assign(T("instances"), I(2));
  m.insert_or_assign(T("nets"), I(3));
  // The third call finds "nets" again and replaces 1 by 3 at position 0. Appending instead would
  // give three entries, and erasing first would move the key behind "instances".
  ASSERT_EQ(m.size(), 2U);
  EXPECT_EQ(m.entries()[0].key, T("nets"));
  EXPECT_EQ(m.entries()[0].value, I(3));
  EXPECT_EQ(m.entries()[1].key, T("instances"));
}

// Large mappings look keys up through their hash index; every look-up path must agree with a linear
// scan, for text and other keys, also after copying and sorting.
TEST(Mapping, LookUpThroughTheIndexMatchesTheEntries) {
  Mapping m;
  const int n = 300;
  // Text and integer keys alternate in descending order, so key inst<i> stands at position 2 * (n
  // - 1 - i) and the integer key i right after it. For inst7 that is 2 * 292 = 584.
  for (int i = n - 1; i >= 0; --i) {
    m.insert_or_assign(T(numbered("inst", i)), I(i));
    m.insert_or_assign(I(i), T(numbered("int key ", i)));
  }
  m.insert_or_assign(T("inst7"), I(-7));  // assignment through the index keeps the position
  ASSERT_EQ(m.size(), 2U * n);
  EXPECT_EQ(m.entries()[2 * (n - 1 - 7)].value, I(-7));

  const Mapping copy = m;
  Mapping sorted = m;
  // Sorting moves the entries, so an index that still held the old positions would return the
  // wrong values in the loop below.
  sorted.stable_sort_by_key([](const Value& a, const Value& b) { return repr(a) < repr(b); });
  for (const Mapping* each : std::vector<const Mapping*>{&m, &copy, &sorted}) {
    for (int i = 0; i < n; ++i) {
      const std::string name = numbered("inst", i);
      ASSERT_NE(each->find(name), nullptr) << name;
      EXPECT_EQ(*each->find(name), I(i == 7 ? -7 : i));
      EXPECT_EQ(*each->find(T(name)), *each->find(name));
      ASSERT_NE(each->find(I(i)), nullptr);
      EXPECT_EQ(*each->find(I(i)), T(numbered("int key ", i)));
    }
    // The result has one position for each entry passed in, in the same order, with Mapping::npos
    // for a key this mapping lacks. In sorted the positions differ from k, so the keys are
    // compared and not the numbers.
    const std::vector<std::uint32_t> positions = each->find_positions(m.entries());
    for (std::size_t k = 0; k < m.size(); ++k) {
      ASSERT_NE(positions[k], Mapping::npos);
      EXPECT_EQ(each->entries()[positions[k]].key, m.entries()[k].key);
    }
    EXPECT_EQ(each->find_positions(Mapping(*M({{"nope", N()}}).if_mapping()).entries()),
              std::vector<std::uint32_t>{Mapping::npos});
    EXPECT_EQ(each->find("inst300"), nullptr);
    EXPECT_EQ(each->find(R(1.0)), nullptr);  // 1.0 is not the key 1
    EXPECT_EQ(each->find(B(true)), nullptr);
  }
}

// The builder's entry points (moved key and value, a whole vector of entries at once) must make the
// very mapping that insert_or_assign makes, repeated keys and non-text keys included, small and
// indexed alike.
TEST(Mapping, BuilderEntryPointsMakeWhatInsertOrAssignMakes) {
  const auto keys_of = [](int n, bool with_other_kinds) {
    std::vector<Value> keys;
    // With n = 40 the indices 3, 10, 17, 24, 31 and 38 repeat k0, which leaves 34 distinct text
    // keys, and k0 ends with the value 38. With n = 3 there is no repeat.
    for (int i = 0; i < n; ++i) keys.push_back(T(numbered("k", i % 7 == 3 ? 0 : i)));  // repeats of k0
    if (with_other_kinds) {
      keys.push_back(I(1));
      keys.push_back(R(1.0));
      keys.push_back(T("1"));
      keys.push_back(I(1));  // again
    }
    return keys;
  };
  for (const int n : {0, 3, 40}) {
    for (const bool other : {false, true}) {
      const std::vector<Value> keys = keys_of(n, other);
      Mapping expected;
      Mapping moved;
      std::vector<MappingEntry> entries;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        expected.insert_or_assign(keys[i], I(static_cast<std::int64_t>(i)));
        // The key is copied before it is moved from, because keys[i] is read again for the entries
        // and in the look-ups below.
        Value key = keys[i];
        moved.insert_or_assign_moved(std::move(key), I(static_cast<std::int64_t>(i)));
        entries.push_back({keys[i], I(static_cast<std::int64_t>(i))});
      }
      const Mapping built = Mapping::from_entries(std::move(entries));
      // This is the strict ==, so the order of the keys has to agree as well as their values: a
      // repeated key stays at its first position and takes its last value.
      EXPECT_EQ(moved, expected) << n << " " << other;
      EXPECT_EQ(built, expected) << n << " " << other;
      for (const Value& key : keys) {
        ASSERT_NE(built.find(key), nullptr) << repr(key);
        EXPECT_EQ(*built.find(key), *expected.find(key));
      }
    }
  }
}

TEST(Value, SetTextAndSetMappingReplaceTheValueInPlace) {
  Value v = T("a long enough text to live on the heap, not in a small buffer");
  v.set_text(std::string_view(v.as_text()).substr(2, 4));  // a view of its own contents
  EXPECT_EQ(v, T("long"));
  // The value's earlier kind does not matter to the setters: None, a sequence and an integer are
  // replaced here without a type error.
  Value from_none;
  from_none.set_text("mmi1,o2");
  EXPECT_EQ(from_none, T("mmi1,o2"));
  Value seq = S({I(1), I(2)});
  seq.set_text("x");
  EXPECT_EQ(seq, T("x"));
  Value m = I(5);
  m.set_mapping(Mapping(*M({{"p1", T("a,o1")}, {"p2", T("b,o1")}}).if_mapping()));
  EXPECT_EQ(m, M({{"p1", T("a,o1")}, {"p2", T("b,o1")}}));
}

TEST(Mapping, SortByKeyIsStableAndLeavesTheMappingAloneWhenItThrows) {
  Mapping m;
  for (const char* k : {"b", "a2", "c", "a1"}) m.insert_or_assign(T(k), T(k));
  // Only the first letter is compared, so "a2" and "a1" tie and keep their insertion order. An
  // unstable sort could swap them.
  m.stable_sort_by_key([](const Value& a, const Value& b) { return a.as_text()[0] < b.as_text()[0]; });
  std::vector<std::string> keys;
  for (const MappingEntry& e : m) keys.push_back(e.key.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"a2", "a1", "b", "c"}));

  const Mapping before = m;
  // With four entries an order must name 0 to 3 once each. The three bad ones are too short, name
  // 1 twice, and name position 4, which does not exist.
  for (const std::vector<std::uint32_t>& bad :
       std::vector<std::vector<std::uint32_t>>{{0, 1, 2}, {0, 1, 1, 3}, {0, 1, 2, 4}}) {
    EXPECT_THROW(m.reorder(bad), photonyx::ValueError);
    EXPECT_EQ(m, before);
  }
  // The exception leaves from inside the sort, so the entries may be touched only after the new
  // order is complete. Otherwise m would be left half sorted.
  EXPECT_THROW(m.stable_sort_by_key([](const Value&, const Value&) -> bool { throw photonyx::TypeError("no"); }),
               photonyx::TypeError);
  EXPECT_EQ(m, before);
}

}  // namespace
