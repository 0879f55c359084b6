// What the two records say differently beyond the instances and nets that the record comparison
// reports: the component an instance places, and the partner of each port of the cell. Both are
// read straight from the records (reference first, layout second, as compare_records takes them),
// by hashed look-up, in time linear in their size.
//
//   for (const ComponentMismatch& m : component_mismatches(reference, layout))
//     text = component_mismatch_text(m);   // Instance 'arm_top' is a 'straight_length40' in the
//                                           // layout but a 'mmi2x2' in the reference netlist
//   for (const PortMismatch& m : port_mismatches(reference, layout)) text = port_mismatch_text(m);
//
// Texts quote names and values as the report's other items do (quoted()).
#pragma once

#include <string>
#include <vector>

#include "core/common/value.hpp"

namespace photonyx::lvs {

// A value as the report quotes it: a text (an opaque value by its canonical text) as Python's
// repr() shows it ('mmi_1', "it's"), anything else as repr shows it (7, None, {'a': 1}).
std::string quoted(const Value& v);

// An instance both records hold whose `component` differs: a different text, or a value of
// another kind. Points into the records, which must outlive it.
struct ComponentMismatch {
  const Value* name = nullptr;       // the instance name (a layout key)
  const Value* layout = nullptr;     // the layout's component
  const Value* reference = nullptr;  // the reference's component
};

// In the layout record's order of instances. A reference instance that states no component (its
// entry is no mapping, has no `component`, or has `component: null`, as an empty YAML value loads)
// gives nothing.
std::vector<ComponentMismatch> component_mismatches(const Value& reference, const Value& layout);

// "Instance 'arm_top' is a 'straight_length40' in the layout but a 'mmi2x2' in the reference netlist".
std::string component_mismatch_text(const ComponentMismatch& m);

enum class PortDifference {
  OtherPartner,     // both records list the port, with different partners
  OnlyInLayout,     // the layout's ports list it, the reference's do not
  OnlyInReference,  // the reference's ports list it, the layout's do not
};

struct PortMismatch {
  PortDifference kind = PortDifference::OtherPartner;
  const Value* port = nullptr;               // the port's name (a key of a port entry)
  const Value* layout_partner = nullptr;     // null for OnlyInReference
  const Value* reference_partner = nullptr;  // null for OnlyInLayout
};

// The ports of the two records, compared port by port. Nothing at all when the reference has no
// `ports` entry or `ports: null`: a reference that states nothing about the cell's ports is not
// checked against them. The reference's `ports` may be a sequence of port entries ({port: partner},
// the record's form; an entry of several keys counts as that many ports) or one mapping from port to
// partner. A port the reference lists twice with the same partner counts once.
// The layout's `ports` may list every cell port (extraction's `cell_ports`): two cell ports joined
// to each other, {o5: o6} and {o6: o5}, are then one joint that the reference states by either
// entry or both; one of them on another partner in the reference is a mismatch, and a reference
// that states neither gives an item for each.
// Order: the reference's ports in its order (a port only it lists, or one whose partner differs,
// where it stands), then the ports only the layout lists, in the layout's order.
// Throws TypeError naming the place when the reference's `ports` has neither form.
std::vector<PortMismatch> port_mismatches(const Value& reference, const Value& layout);

// OtherPartner:    "Port 'o1' connects to 'split,o1' in the layout but to 'split,o2' in the reference netlist"
// OnlyInLayout:    "Port 'o3' connects to 'leaf,o2' in the layout but is not present in the reference netlist"
// OnlyInReference: "Port 'o3' connects to 'monitor,o1' in the reference netlist but is not present in the layout"
std::string port_mismatch_text(const PortMismatch& m);

}  // namespace photonyx::lvs
