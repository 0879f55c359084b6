/*
 * Compares a reference record with a layout record and lists where instance components and cell
 * port partners differ. Both comparisons flatten or look up entries as pointers into the two
 * records, so nothing is copied and the results are usable only while the records live. The port
 * comparison makes two passes: the first walks the reference's ports and remembers what they
 * state, the second walks the layout's ports and needs that memory to tell which are unstated. The
 * text functions then turn one result into a sentence, dereferencing its pointers.
 */
#include "core/lvs/mismatches.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/common/errors.hpp"
#include "core/common/repr.hpp"

namespace photonyx::lvs {
namespace {

constexpr std::string_view kReference = "reference netlist";

// Gives null alike for a record that is no mapping, a missing key and a value of another kind, so
// callers need one test.
const Mapping* top_entry_mapping(const Value& record, std::string_view key) {
  const Mapping* top = record.if_mapping();
  const Value* v = top == nullptr ? nullptr : top->find(key);
  return v == nullptr ? nullptr : v->if_mapping();
}

// Keys are hashed and compared by the value pointed to, since the same port name is a different
// node in each record. The pointers are dereferenced on each look-up and must not be null.
struct ValueHash {
  std::size_t operator()(const Value* v) const { return static_cast<std::size_t>(equivalence_hash(*v)); }
};
struct ValueEqual {
  bool operator()(const Value* a, const Value* b) const { return equivalent(*a, *b); }
};

using Partners = std::vector<std::pair<const Value*, const Value*>>;  // (port, partner)

// Flattens either accepted form into one list in the given order. An entry {o1: a, o2: b} gives
// two pairs, an empty one gives none.
Partners reference_ports(const Value& ports) {
  Partners out;
  if (const Mapping* m = ports.if_mapping()) {
    for (const MappingEntry& e : *m) out.emplace_back(&e.key, &e.value);
    return out;
  }
  const Sequence* s = ports.if_sequence();
  if (s == nullptr) {
    throw TypeError(std::string(kReference) +
                    ": 'ports' must be a sequence of port entries such as {o1: 'split,o1'}, or a mapping from "
                    "port to partner, got " +
                    describe(ports));
  }
  // The index goes into the message, so that a bad entry can be found in a long list.
  for (std::size_t i = 0; i < s->size(); ++i) {
    const Mapping* entry = (*s)[i].if_mapping();
    if (entry == nullptr) {
      throw TypeError(std::string(kReference) + ": ports[" + std::to_string(i) +
                      "] must be a port entry such as {o1: 'split,o1'}, got " + describe((*s)[i]));
    }
    for (const MappingEntry& e : *entry) out.emplace_back(&e.key, &e.value);
  }
  return out;
}

}  // namespace

std::string quoted(const Value& v) {
  if (v.is_text()) return python_text_repr(v.as_text());
  if (v.kind() == Kind::Opaque) return python_text_repr(v.opaque_text());
  return repr(v);
}

std::vector<ComponentMismatch> component_mismatches(const Value& reference, const Value& layout) {
  std::vector<ComponentMismatch> out;
  const Mapping* layout_instances = top_entry_mapping(layout, "instances");
  const Mapping* reference_instances = top_entry_mapping(reference, "instances");
  if (layout_instances == nullptr || reference_instances == nullptr) return out;
  for (const MappingEntry& e : *layout_instances) {
    const Value* stated = reference_instances->find(e.key);
    const Mapping* stated_entry = stated == nullptr ? nullptr : stated->if_mapping();
    const Value* component = stated_entry == nullptr ? nullptr : stated_entry->find("component");
    if (component == nullptr || component->is_none()) continue;
    const Mapping* placed_entry = e.value.if_mapping();
    const Value* placed = placed_entry == nullptr ? nullptr : placed_entry->find("component");
    // A layout instance without a component gives no item, as there is nothing to show against the
    // reference's.
    if (placed == nullptr || equivalent(*placed, *component)) continue;
    out.push_back({&e.key, placed, component});
  }
  return out;
}

std::string component_mismatch_text(const ComponentMismatch& m) {
  return "Instance " + quoted(*m.name) + " is a " + quoted(*m.layout) + " in the layout but a " + quoted(*m.reference) +
         " in the reference netlist";
}

std::vector<PortMismatch> port_mismatches(const Value& reference, const Value& layout) {
  std::vector<PortMismatch> out;
  const Mapping* top = reference.if_mapping();
  const Value* ports = top == nullptr ? nullptr : top->find("ports");
  // This test must come before reference_ports, which would throw for a null value.
  if (ports == nullptr || ports->is_none()) return out;
  const Partners stated = reference_ports(*ports);

  Partners placed;
  const Mapping* layout_top = layout.if_mapping();
  const Value* layout_ports = layout_top == nullptr ? nullptr : layout_top->find("ports");
  // Unlike the reference, a layout of another shape does not throw: it leaves `placed` empty, and
  // each stated port is then reported as only in the reference.
  if (layout_ports != nullptr && layout_ports->is_sequence()) {
    for (const Value& entry : layout_ports->as_sequence()) {
      if (const Mapping* m = entry.if_mapping()) {
        for (const MappingEntry& e : *m) placed.emplace_back(&e.key, &e.value);
      }
    }
  }
  std::unordered_map<const Value*, const Value*, ValueHash, ValueEqual> layout_partner;
  layout_partner.reserve(placed.size());
  // emplace keeps the first partner when the layout lists a port again, so later ones are not
  // compared with the reference.
  for (const auto& [port, partner] : placed) layout_partner.emplace(port, partner);

  // The partners the reference gave each port so far, so that a repeated entry counts once.
  std::unordered_map<const Value*, std::vector<const Value*>, ValueHash, ValueEqual> seen;
  seen.reserve(stated.size());
  for (const auto& [port, partner] : stated) {
    // The look-up also creates the entry, which is what marks the port as stated for the second
    // pass.
    std::vector<const Value*>& before = seen[port];
    bool repeated = false;
    for (const Value* p : before) repeated = repeated || equivalent(*p, *partner);
    // With o1 on a in the layout and the reference listing o1 as a, b, a, the first agrees, b
    // gives one OtherPartner item and the last is skipped.
    if (repeated) continue;
    before.push_back(partner);
    const auto found = layout_partner.find(port);
    if (found == layout_partner.end()) {
      out.push_back({PortDifference::OnlyInReference, port, nullptr, partner});
    } else if (!equivalent(*found->second, *partner)) {
      out.push_back({PortDifference::OtherPartner, port, found->second, partner});
    }
  }
  // Two cell ports joined to each other are one joint: the reference states it by either entry or
  // both. A port the reference leaves out is stated all the same when its partner is a cell port
  // (the layout lists it) that the reference gives this port as partner.
  const auto states_joint = [&](const Value* port, const Value* partner) {
    // A partner such as 'leaf,o2' that the layout does not list as a port ends the test here.
    if (layout_partner.find(partner) == layout_partner.end()) return false;
    const auto stated_partner = seen.find(partner);
    if (stated_partner == seen.end()) return false;
    for (const Value* p : stated_partner->second) {
      if (equivalent(*p, *port)) return true;
    }
    return false;
  };
  for (const auto& [port, partner] : placed) {
    // With {o5: o6} and {o6: o5} in the layout and only {o5: o6} in the reference, o6 is absent
    // from `seen`, but its partner o5 is there with o6, so no item is given.
    if (seen.find(port) != seen.end() || states_joint(port, partner)) continue;
    out.push_back({PortDifference::OnlyInLayout, port, partner, nullptr});
  }
  return out;
}

std::string port_mismatch_text(const PortMismatch& m) {
  const std::string port = "Port " + quoted(*m.port);
  // Each case dereferences only the partners its kind fills in; the other one is null.
  switch (m.kind) {
    case PortDifference::OtherPartner:
      return port + " connects to " + quoted(*m.layout_partner) + " in the layout but to " +
             quoted(*m.reference_partner) + " in the reference netlist";
    case PortDifference::OnlyInLayout:
      return port + " connects to " + quoted(*m.layout_partner) +
             " in the layout but is not present in the reference netlist";
    case PortDifference::OnlyInReference:
      return port + " connects to " + quoted(*m.reference_partner) +
             " in the reference netlist but is not present in the layout";
  }
  return port;
}

}  // namespace photonyx::lvs
