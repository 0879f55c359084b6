// Components and cell ports that the two records state differently, and the texts of their items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/errors.hpp"
#include "core/lvs/mismatches.hpp"
#include "core/lvs/record.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::lvs;
using namespace photonyx::testing;

// Builds small reference and layout records, runs component_mismatches and port_mismatches on them
// and compares the resulting texts. Both checks take the reference first and the layout second,
// and swapping them would swap the two sides in every message. The text helpers keep the order of
// the findings, so a case checks the order as well as the wording. The remaining tests look at the
// findings directly, at references that state no ports, and at malformed port entries that must
// raise a TypeError.
Value layout_record(Value instances, Value ports = S({})) {
  return M({{"instances", std::move(instances)}, {"nets", S({})}, {"ports", std::move(ports)}});
}

// Leaves out the 'ports' key altogether, which the port check treats differently from an empty
// list of ports. Use reference_with_ports when the key has to be there.
Value reference_record(Value instances) { return M({{"instances", std::move(instances)}, {"nets", S({})}}); }

// The key is written whatever the value, so a case can also pass a null or a value of the wrong
// form.
Value reference_with_ports(Value ports) {
  return M({{"instances", M({})}, {"nets", S({})}, {"ports", std::move(ports)}});
}

std::vector<std::string> component_texts(const Value& reference, const Value& layout) {
  std::vector<std::string> texts;
  for (const ComponentMismatch& m : component_mismatches(reference, layout))
    texts.push_back(component_mismatch_text(m));
  return texts;
}

std::vector<std::string> port_texts(const Value& reference, const Value& layout) {
  std::vector<std::string> texts;
  for (const PortMismatch& m : port_mismatches(reference, layout)) texts.push_back(port_mismatch_text(m));
  return texts;
}

TEST(ComponentMismatches, AnInstanceOnBothSidesWhoseComponentDiffers) {
  // One layout serves all the cases. 'only_here' is named by no reference below and must never
  // show up in a text; "it's" is there for its apostrophe, which forces the other kind of quote.
  const Value layout = layout_record(M({{"a", make_instance_entry("wg")},
                                        {"arm_top", make_instance_entry("straight_length40")},
                                        {"b", make_instance_entry("wg")},
                                        {"it's", make_instance_entry("wg")},
                                        {"only_here", make_instance_entry("wg")}}));
  struct Case {
    const char* name;
    Value reference_instances;
    std::vector<std::string> texts;
  };
  // Components are compared as values, not as texts: the number 7 is shown without quotes and a
  // mapping in its own notation. A reference entry that states no component, whether by a missing
  // key, a null or an entry that is no mapping, counts as no statement and yields nothing.
  const std::vector<Case> cases = {
      {"a wrong component",
       M({{"arm_top", M({{"component", T("mmi2x2")}})}}),
       {"Instance 'arm_top' is a 'straight_length40' in the layout but a 'mmi2x2' in the reference netlist"}},
      {"a component of another kind",
       M({{"a", M({{"component", I(7)}})}, {"b", M({{"component", M({{"name", T("wg")}})}})}}),
       {"Instance 'a' is a 'wg' in the layout but a 7 in the reference netlist",
        "Instance 'b' is a 'wg' in the layout but a {'name': 'wg'} in the reference netlist"}},
      {"the same component, and further keys beside it",
       M({{"a", M({{"component", T("wg")}, {"settings", M({})}})}}),
       {}},
      {"no component stated: no key, null, an entry that is no mapping",
       M({{"a", M({{"cell", T("mmi")}})}, {"b", M({{"component", N()}})}, {"arm_top", T("mmi2x2")}}),
       {}},
      {"an instance only one side has is the record comparison's business",
       M({{"ghost", M({{"component", T("x")}})}}),
       {}},
      {"quoted as the other items quote",
       M({{"it's", M({{"component", T("mmi\n1")}})}}),
       {"Instance \"it's\" is a 'wg' in the layout but a 'mmi\\n1' in the reference netlist"}},
      {"case counts",
       M({{"a", M({{"component", T("WG")}})}}),
       {"Instance 'a' is a 'wg' in the layout but a 'WG' in the reference netlist"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(component_texts(reference_record(c.reference_instances), layout), c.texts) << c.name;
  }
}

TEST(ComponentMismatches, InTheLayoutsOrderOfInstances) {
  const Value layout = layout_record(M({{"a", make_instance_entry("wg")}, {"b", make_instance_entry("wg")}}));
  // The reference lists b before a, the reverse of the layout, so findings that followed the
  // reference would come out in the wrong order here.
  const Value reference = reference_record(M({{"b", M({{"component", T("x")}})}, {"a", M({{"component", T("y")}})}}));
  const std::vector<ComponentMismatch> found = component_mismatches(reference, layout);
  // Has to be an ASSERT: the lines below index found[0] and found[1], which would be out of range
  // with fewer findings.
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(*found[0].name, T("a"));
  EXPECT_EQ(*found[0].reference, T("y"));
  EXPECT_EQ(*found[1].name, T("b"));
  EXPECT_EQ(*found[1].layout, T("wg"));
}

TEST(PortMismatches, EachPortThatDiffers) {
  const Value layout = layout_record(
      M({}), S({M({{"o1", T("split,o1")}}), M({{"o2", T("combine,o1")}}), M({{"o3", T("ERROR_NO_CONNECTION")}})}));
  struct Case {
    const char* name;
    Value reference_ports;
    std::vector<std::string> texts;
  };
  // In the case of three ways, the ports the reference names come first in its own order (o1, o9),
  // then the layout ports it never mentions (o3); o2 agrees and is silent. A null partner is a
  // statement here and is reported as None, unlike a null component, which is skipped.
  const std::vector<Case> cases = {
      {"the same ports in another order",
       S({M({{"o3", T("ERROR_NO_CONNECTION")}}), M({{"o2", T("combine,o1")}}), M({{"o1", T("split,o1")}})}),
       {}},
      {"three ways",
       S({M({{"o1", T("split,o2")}}), M({{"o2", T("combine,o1")}}), M({{"o9", T("monitor,o1")}})}),
       {"Port 'o1' connects to 'split,o1' in the layout but to 'split,o2' in the reference netlist",
        "Port 'o9' connects to 'monitor,o1' in the reference netlist but is not present in the layout",
        "Port 'o3' connects to 'ERROR_NO_CONNECTION' in the layout but is not present in the reference netlist"}},
      {"one mapping of port to partner",
       M({{"o1", T("split,o1")}, {"o2", T("x,o1")}, {"o3", T("ERROR_NO_CONNECTION")}}),
       {"Port 'o2' connects to 'combine,o1' in the layout but to 'x,o1' in the reference netlist"}},
      {"an entry of two ports counts as two",
       S({M({{"o1", T("split,o1")}, {"o2", T("combine,o1")}}), M({{"o3", T("ERROR_NO_CONNECTION")}})}),
       {}},
      {"a port listed twice alike counts once",
       S({M({{"o1", T("split,o1")}}), M({{"o1", T("split,o1")}}), M({{"o2", T("combine,o1")}}),
          M({{"o3", T("ERROR_NO_CONNECTION")}})}),
       {}},
      {"a partner of another kind",
       S({M({{"o1", I(1)}}), M({{"o2", T("combine,o1")}}), M({{"o3", N()}})}),
       {"Port 'o1' connects to 'split,o1' in the layout but to 1 in the reference netlist",
        "Port 'o3' connects to 'ERROR_NO_CONNECTION' in the layout but to None in the reference netlist"}},
      {"no ports at all: every layout port is unknown",
       S({}),
       {"Port 'o1' connects to 'split,o1' in the layout but is not present in the reference netlist",
        "Port 'o2' connects to 'combine,o1' in the layout but is not present in the reference netlist",
        "Port 'o3' connects to 'ERROR_NO_CONNECTION' in the layout but is not present in the reference netlist"}},
  };
  for (const Case& c : cases) EXPECT_EQ(port_texts(reference_with_ports(c.reference_ports), layout), c.texts) << c.name;
}

TEST(PortMismatches, AJointOfTwoCellPortsIsStatedByEitherEntryOrBoth) {
  // The layout lists every cell port: o5 and o6 joined to each other, o1 on an instance port.
  const Value layout = layout_record(M({}), S({M({{"o5", T("o6")}}), M({{"o6", T("o5")}}), M({{"o1", T("a,o1")}})}));
  struct Case {
    const char* name;
    Value ports;
    std::vector<std::string> texts;
  };
  // A port's own entry outweighs what its partner's entry implies: with o5: o6 and o6: 'b,o1', o5
  // agrees and only o6 is reported. When o5 names 'b,o1' instead, nothing speaks for o6 any more,
  // so o5 is reported as different and o6 as missing from the reference.
  const std::vector<Case> cases = {
      {"o5: o6", S({M({{"o5", T("o6")}}), M({{"o1", T("a,o1")}})}), {}},
      {"o6: o5", S({M({{"o6", T("o5")}}), M({{"o1", T("a,o1")}})}), {}},
      {"both", S({M({{"o1", T("a,o1")}}), M({{"o6", T("o5")}}), M({{"o5", T("o6")}})}), {}},
      {"one mapping", M({{"o1", T("a,o1")}, {"o6", T("o5")}}), {}},
      {"neither",
       S({M({{"o1", T("a,o1")}})}),
       {"Port 'o5' connects to 'o6' in the layout but is not present in the reference netlist",
        "Port 'o6' connects to 'o5' in the layout but is not present in the reference netlist"}},
      {"o6 on another partner",
       S({M({{"o5", T("o6")}}), M({{"o6", T("b,o1")}}), M({{"o1", T("a,o1")}})}),
       {"Port 'o6' connects to 'o5' in the layout but to 'b,o1' in the reference netlist"}},
      {"o5 on another partner: o6 is not stated by it",
       S({M({{"o5", T("b,o1")}}), M({{"o1", T("a,o1")}})}),
       {"Port 'o5' connects to 'o6' in the layout but to 'b,o1' in the reference netlist",
        "Port 'o6' connects to 'o5' in the layout but is not present in the reference netlist"}},
      // Only a partner that is a cell port of the layout states a port: o1's partner is an endpoint.
      {"an endpoint that names a port is no joint",
       S({M({{"o5", T("o6")}}), M({{"a,o1", T("o1")}})}),
       {"Port 'a,o1' connects to 'o1' in the reference netlist but is not present in the layout",
        "Port 'o1' connects to 'a,o1' in the layout but is not present in the reference netlist"}},
  };
  for (const Case& c : cases) EXPECT_EQ(port_texts(reference_with_ports(c.ports), layout), c.texts) << c.name;
}

TEST(PortMismatches, AReferenceThatStatesNoPortsIsNotChecked) {
  const Value layout = layout_record(M({}), S({M({{"o1", T("split,o1")}})}));
  // A missing key and a null both mean that the reference says nothing about ports, so the
  // layout's o1 is not reported. An empty sequence is a statement that there are none and reports
  // each layout port.
  EXPECT_TRUE(port_mismatches(reference_record(M({})), layout).empty());
  EXPECT_TRUE(port_mismatches(reference_with_ports(N()), layout).empty());
}

TEST(PortMismatches, PortsOfNeitherFormAreRefusedByPlace) {
  // The layout has no ports, so the refusal must come from reading the reference and not from
  // comparing the two sides.
  const Value layout = layout_record(M({}));
  EXPECT_TRUE(ThrowsWith<TypeError>([&] { port_mismatches(reference_with_ports(T("o1")), layout); },
                                    {"'ports' must be a sequence of port entries", "got a text 'o1'"}));
  EXPECT_TRUE(ThrowsWith<TypeError>(
      [&] {
        // The first entry is well formed, which shows that the position in the message counts from
        // zero: the bad second entry is ports[1].
        port_mismatches(reference_with_ports(S({M({{"o1", T("a,o1")}}), T("o2: b,o1")})), layout);
      },
      {"ports[1] must be a port entry such as {o1: 'split,o1'}", "got a text 'o2: b,o1'"}));
}

}  // namespace
