#include "core/lvs/record.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors.hpp"
#include "core/lvs/order.hpp"

namespace photonyx::lvs {

namespace {

Value net_entry(Value p1, Value p2) {
  Mapping m;
  m.reserve(2);
  m.insert_or_assign(Value::text("p1"), std::move(p1));
  m.insert_or_assign(Value::text("p2"), std::move(p2));
  return Value::mapping(std::move(m));
}

std::string position_text(std::string_view sequence_name, std::size_t position) {
  return std::string(sequence_name) + "[" + std::to_string(position) + "]";
}

Mapping& top_level(Value& record, std::string_view what) {
  Mapping* top = record.if_mapping();
  if (top == nullptr) {
    std::string message = std::string(what) + " must be a mapping with 'instances' and 'nets', got " + describe(record);
    if (record.is_none()) message += " (an empty document loads as None)";
    throw TypeError(message);
  }
  return *top;
}

Value& required_entry(Mapping& top, std::string_view key, std::string_view what) {
  Value* v = top.find(key);
  if (v == nullptr) throw KeyError(std::string(key), std::string(what) + " has no '" + std::string(key) + "' entry");
  return *v;
}

Mapping& mapping_entry(Mapping& top, std::string_view key, std::string_view what, std::string_view expected) {
  Value& v = required_entry(top, key, what);
  Mapping* m = v.if_mapping();
  if (m == nullptr) {
    throw TypeError(std::string(what) + ": '" + std::string(key) + "' must be " + std::string(expected) + ", got " +
                    describe(v));
  }
  return *m;
}

Sequence& sequence_entry(Mapping& top, std::string_view key, std::string_view what, std::string_view expected) {
  Value& v = required_entry(top, key, what);
  Sequence* s = v.if_sequence();
  if (s == nullptr) {
    throw TypeError(std::string(what) + ": '" + std::string(key) + "' must be " + std::string(expected) + ", got " +
                    describe(v));
  }
  return *s;
}

void sort_instances(Mapping& instances, std::string_view what) {
  try {
    instances.stable_sort_by_key(order_less);
  } catch (const TypeError& e) {
    throw TypeError(std::string(what) + ": the names in 'instances' cannot be sorted: " + e.what());
  }
}

// Stable sort of the layout's net entries by (p1, p2). The keys are taken out once; sorting their
// positions keeps the entries untouched should a comparison throw.
void sort_layout_nets(Sequence& nets) {
  struct Key {
    const Value* p1;
    const Value* p2;
  };
  std::vector<Key> keys;
  keys.reserve(nets.size());
  for (std::size_t i = 0; i < nets.size(); ++i) {
    const Mapping* net = nets[i].if_mapping();
    if (net == nullptr) {
      throw TypeError("layout record: " + position_text("nets", i) + " must be a net entry {p1, p2}, got " +
                      describe(nets[i]));
    }
    const Value* p1 = net->find("p1");
    const Value* p2 = net->find("p2");
    if (p1 == nullptr || p2 == nullptr) {
      throw KeyError(p1 == nullptr ? "p1" : "p2", "layout record: " + position_text("nets", i) + " has no '" +
                                                      (p1 == nullptr ? "p1" : "p2") + "' entry: " + repr(nets[i], 200));
    }
    keys.push_back(Key{p1, p2});
  }
  std::vector<std::uint32_t> order(nets.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (a == b) return false;
    if (order_less(*keys[a].p1, *keys[b].p1)) return true;
    if (order_less(*keys[b].p1, *keys[a].p1)) return false;
    return order_less(*keys[a].p2, *keys[b].p2);
  });
  Sequence sorted;
  sorted.reserve(nets.size());
  for (const std::uint32_t p : order) sorted.push_back(std::move(nets[p]));
  nets.swap(sorted);
}

// One reference net while it is normalised: its values, sorted, at [begin, begin + count) of a flat
// store shared by all nets (one allocation instead of one per net), and its position in the file.
struct RefNet {
  std::uint32_t begin;
  std::uint32_t count;
  std::uint32_t position;
};

std::string describe_ref_net(std::size_t position, const Value& net) {
  return position_text("nets", position) + " = " + repr(net, 200);
}

// Moves the values of every stored net, each sorted, into `store`. Checks first what the later
// steps rely on, so that the message can still show the net as it was written.
std::vector<RefNet> collect_ref_nets(Sequence& nets, Sequence& store) {
  std::vector<RefNet> out;
  out.reserve(nets.size());
  store.reserve(2 * nets.size());
  std::vector<std::uint32_t> values;  // positions within the net, sorted by value
  for (std::size_t i = 0; i < nets.size(); ++i) {
    Mapping* net = nets[i].if_mapping();
    if (net == nullptr) {
      throw TypeError("reference netlist: " + position_text("nets", i) +
                      " must be a mapping of two endpoint texts such as {p1: a,o1, p2: b,o1}, got " +
                      describe(nets[i]));
    }
    if (net->size() < 2) {
      throw IndexError("reference netlist: " + describe_ref_net(i, nets[i]) + " holds " + std::to_string(net->size()) +
                       (net->size() == 1 ? " value" : " values") + "; a net needs two endpoint values");
    }
    values.resize(net->size());
    std::iota(values.begin(), values.end(), std::uint32_t{0});
    const auto value = [net](std::uint32_t p) -> const Value& { return net->entries()[p].value; };
    try {
      std::stable_sort(values.begin(), values.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return a != b && order_less(value(a), value(b)); });
    } catch (const TypeError& e) {
      throw TypeError("reference netlist: the values of " + describe_ref_net(i, nets[i]) +
                      " cannot be sorted: " + e.what());
    }
    // Only the two smallest values survive; the others are not kept.
    out.push_back(RefNet{static_cast<std::uint32_t>(store.size()), 2, static_cast<std::uint32_t>(i)});
    store.push_back(std::move(net->value_at(values[0])));
    store.push_back(std::move(net->value_at(values[1])));
  }
  return out;
}

}  // namespace

std::string make_endpoint(std::string_view instance, std::string_view port) {
  std::string out;
  out.reserve(instance.size() + 1 + port.size());
  out.append(instance);
  out.push_back(',');
  out.append(port);
  return out;
}

std::optional<Value> make_net_entry(std::vector<std::string> endpoints) {
  if (endpoints.empty()) return std::nullopt;
  // Sorting the whole list is not needed: only the smallest endpoint and, for a net of two, the
  // other one end up in the entry.
  const auto smallest = std::min_element(endpoints.begin(), endpoints.end());
  std::string first = std::move(*smallest);
  std::string partner;
  if (endpoints.size() == 2) {
    partner = std::move(smallest == endpoints.begin() ? endpoints[1] : endpoints[0]);
  } else {
    partner = kNoConnection;
  }
  if (partner < first) std::swap(first, partner);
  return net_entry(Value::text(std::move(first)), Value::text(std::move(partner)));
}

Value make_port_entry(std::vector<std::string> collected) {
  if (collected.empty()) {
    throw IndexError("a port entry needs at least the name of a port of the cell under check; the net gave nothing");
  }
  Value partner = Value::text(collected.size() >= 2 ? std::move(collected[1]) : std::string(kNoConnection));
  Mapping m;
  m.insert_or_assign(Value::text(std::move(collected[0])), std::move(partner));
  return Value::mapping(std::move(m));
}

Value make_instance_entry(std::string component) {
  Mapping m;
  m.insert_or_assign(Value::text("component"), Value::text(std::move(component)));
  return Value::mapping(std::move(m));
}

Value new_lvs_mapping() {
  Mapping m;
  m.insert_or_assign(Value::text("instances"), Value::mapping());
  m.insert_or_assign(Value::text("nets"), Value::sequence());
  m.insert_or_assign(Value::text("ports"), Value::sequence());
  return Value::mapping(std::move(m));
}

void sort_lvs_mapping(Value& record) {
  constexpr std::string_view what = "layout record";
  Mapping& top = top_level(record, what);
  Mapping& instances = mapping_entry(top, "instances", what, "a mapping from instance name to instance entry");
  Sequence& nets = sequence_entry(top, "nets", what, "a sequence of net entries");
  sort_layout_nets(nets);
  sort_instances(instances, what);
}

Value normalise_ref_netlist(Value loaded) {
  constexpr std::string_view what = "reference netlist";
  Mapping& top = top_level(loaded, what);
  sort_instances(mapping_entry(top, "instances", what, "a mapping from instance name to instance"), what);

  Sequence& nets = sequence_entry(top, "nets", what, "a sequence of nets, each a mapping of two endpoint texts");
  Sequence store;
  std::vector<RefNet> ref_nets = collect_ref_nets(nets, store);
  const auto values_of = [&](const RefNet& n) { return std::span<const Value>(store).subspan(n.begin, n.count); };
  std::stable_sort(ref_nets.begin(), ref_nets.end(), [&](const RefNet& a, const RefNet& b) {
    if (a.position == b.position) return false;
    try {
      return order_sequences(values_of(a), values_of(b)) < 0;
    } catch (const TypeError& e) {
      throw TypeError("reference netlist: " + position_text("nets", a.position) + " and " +
                      position_text("nets", b.position) + " cannot be sorted against each other: " + e.what());
    }
  });

  Sequence normalised;
  normalised.reserve(ref_nets.size());
  for (const RefNet& n : ref_nets) {
    normalised.push_back(net_entry(std::move(store[n.begin]), std::move(store[n.begin + 1])));
  }
  nets.swap(normalised);
  return loaded;
}

}  // namespace photonyx::lvs
