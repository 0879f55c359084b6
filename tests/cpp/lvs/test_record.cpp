/*
 * Checks how the layout record is built and sorted, and how a loaded reference netlist is brought
 * into the same form so that the two can be compared. Endpoints become texts and nets become pairs
 * whose smaller value comes first; sorting then puts nets and instances in order, while ports keep
 * theirs. Layout records are sorted in place once filled, whereas a reference is returned
 * normalised. Expected records are written out in full, because equality counts the order of keys
 * and of sequence items. Malformed input has to fail with the right error type and a message that
 * names the place.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/common/errors.hpp"
#include "core/lvs/record.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::lvs;
using namespace photonyx::testing;

// Takes the free place in a net or port entry that has no partner. It is sorted like any other
// text, after endpoints such as "A1,o1" and before lower-case ones, so it can land in p1 as well
// as in p2.
const std::string kNC(kNoConnection);

// The two parts are joined with a comma and nothing is escaped. Instance "a,b" with port "o1"
// gives the same text as instance "a" with port "b,o1".
TEST(Endpoint, IsInstanceCommaPortAndNothingElse) {
  EXPECT_EQ(make_endpoint("mmi1", "o2"), "mmi1,o2");
  EXPECT_EQ(make_endpoint("my mmi", "o 1"), "my mmi,o 1");
  EXPECT_EQ(make_endpoint("a,b", "o1"), "a,b,o1");  // ambiguous, as documented: nothing guards it
}

// Only a net of exactly two endpoints keeps both. One endpoint is paired with the placeholder, and
// three or more are cut down to the smallest, also paired with the placeholder: C, B and D leave
// B,o2, which sorts ahead of the placeholder. The order in which endpoints were collected has no
// effect.
TEST(NetEntry, FromTheEndpointsOfOneNet) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::optional<Value> expected;
  };
  // The last case needs bytes compared as unsigned. The accented letter starts with byte 0xC3,
  // above the 0x7A of z; as a signed char it would be negative and sort first.
  const std::vector<Case> cases = {
      {"no endpoint, no entry", {}, std::nullopt},
      {"two endpoints in order", {"a,o2", "b,o1"}, Net("a,o2", "b,o1")},
      {"two endpoints reversed", {"b,o1", "a,o2"}, Net("a,o2", "b,o1")},
      {"single lower-case endpoint sorts after the placeholder", {"mmi1,o1"}, Net(kNC, "mmi1,o1")},
      {"single upper-case endpoint sorts before the placeholder", {"A1,o1"}, Net("A1,o1", kNC)},
      {"three endpoints keep only the smallest", {"c,o1", "a,o2", "b,o1"}, Net(kNC, "a,o2")},
      {"three upper-case endpoints", {"C,o1", "B,o2", "D,o1"}, Net("B,o2", kNC)},
      {"code-point order: upper before lower", {"b,o1", "Z,o1"}, Net("Z,o1", "b,o1")},
      {"code-point order: e acute after z", {"\xC3\xA9,o1", "z,o1"}, Net("z,o1", "\xC3\xA9,o1")},
  };
  for (const Case& c : cases) {
    const std::optional<Value> entry = make_net_entry(c.endpoints);
    // Ends the test if only one side has an entry, so that the expected value is not dereferenced
    // while empty.
    ASSERT_EQ(entry.has_value(), c.expected.has_value()) << c.name;
    if (entry) {
      EXPECT_EQ(*entry, *c.expected) << c.name << ": got " << *entry;
    }
  }
  // The keys are exactly p1 then p2.
  const Value entry = *make_net_entry({"b,o1", "a,o2"});
  // The endpoints were passed in reverse, so finding p1 first shows that the key order does not
  // depend on the input. The size has to hold before entries 0 and 1 are read.
  ASSERT_EQ(entry.as_mapping().size(), 2U);
  EXPECT_EQ(entry.as_mapping().entries()[0].key, T("p1"));
  EXPECT_EQ(entry.as_mapping().entries()[1].key, T("p2"));
}

// Unlike a net entry, nothing is sorted here: the first element becomes the key and the second its
// partner, so the caller must collect the cell's own port first. Further elements are dropped
// without an error.
TEST(PortEntry, MapsTheFirstCollectedElementToTheSecond) {
  struct Case {
    const char* name;
    std::vector<std::string> collected;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"cell port to child port", {"o1", "mmi1,o2"}, M({{"o1", T("mmi1,o2")}})},
      {"two cell ports joined directly", {"o1", "o2"}, M({{"o1", T("o2")}})},
      {"elements after the second left out", {"o1", "mmi1,o2", "mmi2,o1"}, M({{"o1", T("mmi1,o2")}})},
      {"cell port reaching nothing is unconnected", {"o1"}, M({{"o1", T(kNC)}})},
  };
  for (const Case& c : cases) EXPECT_EQ(make_port_entry(c.collected), c.expected) << c.name;
  // With no element there is no port to use as the key, so this is an error, whereas a net without
  // endpoints just gives no entry.
  EXPECT_THROW(make_port_entry({}), photonyx::IndexError);
}

// The record is filled out of order and then sorted in place. Names compare character by
// character, not by number: Mmi3, mmi1, mmi10, mmi2. Nets compare by p1 and then by p2, so the two
// that start with a,o1 are settled by a,o2 before d,o1.
TEST(SortLvsMapping, PutsNetsAndInstancesIntoTextOrderAndLeavesPortsAlone) {
  Value record = new_lvs_mapping();
  Mapping& top = record.as_mapping();
  // The result of find is used unchecked, here and for nets and ports below, so a new record has
  // to hold all three keys from the start.
  Mapping& instances = top.find("instances")->as_mapping();
  for (const char* name : {"mmi2", "Mmi3", "mmi10", "mmi1"})
    instances.insert_or_assign(T(name), make_instance_entry("mmi1x2"));
  Sequence& nets = top.find("nets")->as_sequence();
  for (const std::vector<std::string>& endpoints : std::vector<std::vector<std::string>>{
           {"c,o1", "b,o1"}, {"d,o1", "a,o1"}, {"a,o1", "a,o2"}, {"x,o1"}, {"B,o1"}}) {
    // The entry may be dereferenced because each list above has at least one endpoint. The two
    // single ones, x,o1 and B,o1, get the placeholder on opposite sides.
    nets.push_back(*make_net_entry(endpoints));
  }
  Sequence& ports = top.find("ports")->as_sequence();
  ports.push_back(make_port_entry({"o2", "mmi1,o1"}));
  ports.push_back(make_port_entry({"o1", "mmi2,o1"}));

  sort_lvs_mapping(record);

  const Value expected = M({
      {"instances", M({{"Mmi3", make_instance_entry("mmi1x2")},
                       {"mmi1", make_instance_entry("mmi1x2")},
                       {"mmi10", make_instance_entry("mmi1x2")},
                       {"mmi2", make_instance_entry("mmi1x2")}})},
      {"nets", S({Net("B,o1", kNC), Net(kNC, "x,o1"), Net("a,o1", "a,o2"), Net("a,o1", "d,o1"), Net("b,o1", "c,o1")})},
      {"ports", S({M({{"o2", T("mmi1,o1")}}), M({{"o1", T("mmi2,o1")}})})},
  });
  EXPECT_EQ(record, expected) << record;  // == is exact: key order and sequence order included
}

// A net without p2 is reported with its index as well as the missing key, so that it can be found
// in a long list. A record that is no mapping fails by type instead.
TEST(SortLvsMapping, RefusesWhatIsNoLayoutRecord) {
  Value no_nets = M({{"instances", M({})}});
  EXPECT_TRUE(ThrowsWith<photonyx::KeyError>([&] { sort_lvs_mapping(no_nets); }, {"'nets'"}));
  Value bad_net = M({{"instances", M({})}, {"nets", S({M({{"p1", T("a,o1")}})})}});
  EXPECT_TRUE(ThrowsWith<photonyx::KeyError>([&] { sort_lvs_mapping(bad_net); }, {"nets[0]", "'p2'"}));
  Value not_mapping = S({});
  EXPECT_THROW(sort_lvs_mapping(not_mapping), photonyx::TypeError);
}

// ---- the reference netlist -----------------------------------------------------------------------

TEST(NormaliseRefNetlist, RebuildsNetsAndOrdersInstances) {
  // A net of three values keeps its two smallest here: z, y and x leave x,o1 and y,o1. This
  // differs from make_net_entry, which keeps one endpoint and adds the placeholder.
  Value loaded = M({
      {"name", T("demo")},
      {"nets", S({
                   M({{"p1", T("b,o1")}, {"p2", T("a,o2")}}),                     // stored reversed
                   M({{"from", T("d,o1")}, {"to", T("c,o1")}}),                   // keys are ignored
                   M({{"p1", T("z,o1")}, {"p2", T("y,o1")}, {"p3", T("x,o1")}}),  // three values: two smallest
                   M({{"p1", T("a,o1")}, {"p2", T("e,o1")}}),
               })},
      {"instances", M({{"b", M({{"component", T("straight")}})},
                       {"a", M({{"component", T("mmi1x2")}, {"settings", M({{"length", R(10.5)}})}})}})},
      {"ports", S({M({{"o2", T("b,o2")}}), M({{"o1", T("a,o1")}})})},
  });

  const Value reference = normalise_ref_netlist(loaded);

  // The top-level keys stay in the loaded order, with nets before instances, and an instance's
  // settings are carried over unchanged. The from and to keys have become p1 and p2.
  const Value expected = M({
      {"name", T("demo")},
      {"nets", S({Net("a,o1", "e,o1"), Net("a,o2", "b,o1"), Net("c,o1", "d,o1"), Net("x,o1", "y,o1")})},
      {"instances", M({{"a", M({{"component", T("mmi1x2")}, {"settings", M({{"length", R(10.5)}})}})},
                       {"b", M({{"component", T("straight")}})}})},
      {"ports", S({M({{"o2", T("b,o2")}}), M({{"o1", T("a,o1")}})})},
  });
  EXPECT_EQ(reference, expected) << reference;
}

// A boolean takes part as a number: false counts as 0 and goes ahead of 9. Inside a net, the
// values 2 and 1.5 swap places, and the nets are then ordered by the sorted pairs.
TEST(NormaliseRefNetlist, OrdersOtherScalarsAsPythonDoes) {
  // Integer instance names sort numerically; numbers of different kinds sort by value, and equal
  // ones (1 and true) keep their order.
  const Value numbers = normalise_ref_netlist(M({
      {"instances", M({{I(10), N()}, {I(9), N()}, {B(false), N()}})},
      {"nets",
       S({M({{"p1", I(2)}, {"p2", R(1.5)}}), M({{"p1", R(1.0)}, {"p2", I(3)}}), M({{"p1", I(1)}, {"p2", B(true)}})})},
  }));
  // [1, True] < [1.0, 3] < [1.5, 2]: 1 == 1.0, so the second values decide between the first two.
  const Value expected_numbers = M({
      {"instances", M({{B(false), N()}, {I(9), N()}, {I(10), N()}})},
      {"nets",
       S({M({{"p1", I(1)}, {"p2", B(true)}}), M({{"p1", R(1.0)}, {"p2", I(3)}}), M({{"p1", R(1.5)}, {"p2", I(2)}})})},
  });
  EXPECT_EQ(numbers, expected_numbers) << numbers;

  // Sequences as values sort lexicographically; a None inside is fine while nothing has to order it.
  const Value sequences = normalise_ref_netlist(M({
      {"instances", M({})},
      {"nets", S({M({{"p1", S({T("b")})}, {"p2", S({T("a"), N()})}})})},
  }));
  // The first items, a and b, already decide the order, so the None behind a is never compared.
  EXPECT_EQ(*sequences.as_mapping().find("nets"), S({M({{"p1", S({T("a"), N()})}, {"p2", S({T("b")})}})}));
}

// Each case lists phrases the message has to carry: the place, what was expected there and what
// was found, with the value itself where that helps.
TEST(NormaliseRefNetlist, ErrorsNameWhatToFix) {
  const Value good_instances = M({{"mmi1", M({{"component", T("mmi1x2")}})}});
  struct Case {
    const char* name;
    Value loaded;
    std::vector<std::string_view> message;
  };
  // Puts well-formed instances beside the nets under test, so that an error can only come from the
  // nets.
  const auto with_nets = [&](Value nets) { return M({{"instances", good_instances}, {"nets", std::move(nets)}}); };
  // Several net cases put a good net first, so the message has to give index 1 and not just the
  // first entry. In the last case each net can be sorted within itself, 1 before 2 and a,o1 before
  // b,o1; it fails only when the two nets are compared with each other, and both are named.
  const std::vector<Case> type_errors = {
      {"empty file", N(), {"must be a mapping", "got None", "empty document"}},
      {"top level a sequence", S({T("instances")}), {"must be a mapping", "got a sequence"}},
      {"instances not a mapping",
       M({{"instances", S({T("mmi1")})}, {"nets", S({})}}),
       {"'instances' must be a mapping", "got a sequence ['mmi1']"}},
      {"instances empty", M({{"instances", N()}, {"nets", S({})}}), {"'instances' must be a mapping", "got None"}},
      {"instance names of different kinds",
       M({{"instances", M({{"mmi1", N()}, {I(2), N()}})}, {"nets", S({})}}),
       {"names in 'instances' cannot be sorted", "an integer 2", "a text 'mmi1'"}},
      {"nets not a sequence", with_nets(M({{"p1", T("a,o1")}})), {"'nets' must be a sequence", "got a mapping"}},
      {"nets empty", with_nets(N()), {"'nets' must be a sequence", "got None"}},
      {"net not a mapping",
       with_nets(S({Net("a,o1", "b,o1"), S({T("a,o1"), T("b,o1")})})),
       {"nets[1] must be a mapping", "got a sequence ['a,o1', 'b,o1']"}},
      {"text beside number in one net",
       with_nets(S({Net("a,o1", "b,o1"), M({{"p1", T("a,o1")}, {"p2", I(5)}})})),
       {"values of nets[1] = {'p1': 'a,o1', 'p2': 5} cannot be sorted", "a text 'a,o1'", "an integer 5"}},
      {"two None values", with_nets(S({M({{"p1", N()}, {"p2", N()}})})), {"nets[0]", "cannot order None against None"}},
      {"nets whose values cannot be ordered against each other",
       with_nets(S({Net("a,o1", "b,o1"), M({{"p1", I(1)}, {"p2", I(2)}})})),
       {"cannot be sorted against each other", "nets[0]", "nets[1]", "a text 'a,o1'", "an integer 1"}},
  };
  for (const Case& c : type_errors) {
    EXPECT_TRUE(ThrowsWith<photonyx::TypeError>([&] { (void)normalise_ref_netlist(c.loaded); }, c.message)) << c.name;
  }

  // Too few values is an IndexError, not a TypeError. A reference net with one value is refused,
  // while a layout net with one endpoint is completed with the placeholder.
  const std::vector<Case> index_errors = {
      {"net with one value",
       with_nets(S({Net("a,o1", "b,o1"), M({{"p1", T("c,o1")}})})),
       {"nets[1] = {'p1': 'c,o1'} holds 1 value", "needs two endpoint values"}},
      {"net with no value", with_nets(S({M({})})), {"nets[0] = {} holds 0 values"}},
  };
  for (const Case& c : index_errors) {
    EXPECT_TRUE(ThrowsWith<photonyx::IndexError>([&] { (void)normalise_ref_netlist(c.loaded); }, c.message)) << c.name;
  }
}

// In the second case the mapping has an entry, but under the integer 1, which does not count as
// 'instances'. In the third, an empty instances mapping is accepted, so the error is about nets.
TEST(NormaliseRefNetlist, MissingKeysAreKeyErrorsNamingTheKey) {
  for (const auto& [key, loaded] : std::vector<std::pair<std::string, Value>>{
           {"instances", M({{"nets", S({})}})},
           {"instances", M({{I(1), M({})}})},
           {"nets", M({{"instances", M({})}, {"ports", S({})}})},
       }) {
    // Caught by hand because the key stored in the exception is checked too, and the message has
    // to match as a whole, not by phrases.
    try {
      (void)normalise_ref_netlist(loaded);
      // Reached only if the call returns, so a missing exception is recorded as a failure and the
      // loop goes on to the next key.
      ADD_FAILURE() << "no KeyError for " << key;
    } catch (const photonyx::KeyError& e) {
      EXPECT_EQ(e.key(), key);
      EXPECT_EQ(std::string(e.what()), "reference netlist has no '" + key + "' entry");
    }
  }
}

}  // namespace
