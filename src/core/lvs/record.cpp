#include "core/lvs/record.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors.hpp"
#include "core/common/order.hpp"
#include "core/common/prefetch.hpp"
#include "core/common/repr.hpp"
#include "core/common/text_order.hpp"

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

// Errors name the node they are about (errors.hpp): the record itself, the value of one of its
// top-level entries, or an element of that value. A caller that kept the source positions of those
// nodes (the reference netlist's reader) shows where the fault is without looking again.
const NodePath kRecordNode{};

// A top-level entry of the record with its position, which names its node in errors.
template <class Contents>
struct Entry {
  Contents& contents;
  NodePath node;
};

// The position of the entry whose value is `value` (a record has a handful of top-level entries).
std::uint32_t position_of(const Mapping& top, const Value& value) {
  std::uint32_t position = 0;
  while (&top.entries()[position].value != &value) ++position;
  return position;
}

Mapping& top_level(Value& record, std::string_view what) {
  Mapping* top = record.if_mapping();
  if (top == nullptr) {
    std::string message = std::string(what) + " must be a mapping with 'instances' and 'nets', got " + describe(record);
    if (record.is_none()) message += " (an empty document loads as None)";
    throw at_node(TypeError(message), kRecordNode);
  }
  return *top;
}

Value& required_entry(Mapping& top, std::string_view key, std::string_view what) {
  Value* v = top.find(key);
  if (v == nullptr) {
    throw at_node(KeyError(std::string(key), std::string(what) + " has no '" + std::string(key) + "' entry"),
                  kRecordNode);
  }
  return *v;
}

[[noreturn]] void wrong_entry_kind(const Mapping& top, const Value& v, std::string_view key, std::string_view what,
                                   std::string_view expected) {
  throw at_node(TypeError(std::string(what) + ": '" + std::string(key) + "' must be " + std::string(expected) +
                          ", got " + describe(v)),
                {position_of(top, v)});
}

Entry<Mapping> mapping_entry(Mapping& top, std::string_view key, std::string_view what, std::string_view expected) {
  Value& v = required_entry(top, key, what);
  Mapping* m = v.if_mapping();
  if (m == nullptr) wrong_entry_kind(top, v, key, what, expected);
  return {*m, {position_of(top, v)}};
}

Entry<Sequence> sequence_entry(Mapping& top, std::string_view key, std::string_view what, std::string_view expected) {
  Value& v = required_entry(top, key, what);
  Sequence* s = v.if_sequence();
  if (s == nullptr) wrong_entry_kind(top, v, key, what, expected);
  return {*s, {position_of(top, v)}};
}

// The node of element `position` of the sequence entry `nets`.
NodePath element_node(const NodePath& nets, std::size_t position) {
  NodePath node = nets;
  node.push_back(static_cast<std::uint32_t>(position));
  return node;
}

// Instance names are texts on the layout side and almost always on the reference side; those take
// the prefix-key sort. Other keys (YAML allows integers, booleans, ...) go through Python's order.
void sort_instances(const Entry<Mapping>& entry, std::string_view what) {
  Mapping& instances = entry.contents;
  std::vector<const std::string*> names;
  names.reserve(instances.size());
  for (const MappingEntry& e : instances) {
    const std::string* name = e.key.if_text();
    if (name == nullptr) break;
    names.push_back(name);
  }
  if (names.size() == instances.size()) {
    instances.reorder(detail::stable_text_order(names, {}));
  } else {
    try {
      instances.stable_sort_by_key(order_less);
    } catch (const TypeError& e) {
      throw at_node(TypeError(std::string(what) + ": the names in 'instances' cannot be sorted: " + e.what()),
                    entry.node);
    }
  }
}

// Stable sort of net entries {p1, p2, ...} by (p1, p2), shared by both records. Pairs of texts take
// the prefix-key sort; anything else is ordered as Python orders the lists [p1, p2].
void sort_net_entries(const Entry<Sequence>& entry, std::string_view what) {
  Sequence& nets = entry.contents;
  std::vector<const Value*> p1s(nets.size());
  std::vector<const Value*> p2s(nets.size());
  bool all_texts = true;
  for (std::size_t i = 0; i < nets.size(); ++i) {
    if (i + detail::kPrefetchAhead < nets.size()) detail::prefetch_payload(nets[i + detail::kPrefetchAhead]);
    const Mapping* net = nets[i].if_mapping();
    if (net == nullptr) {
      throw at_node(TypeError(std::string(what) + ": " + position_text("nets", i) +
                              " must be a net entry {p1, p2}, got " + describe(nets[i])),
                    element_node(entry.node, i));
    }
    p1s[i] = net->find("p1");
    p2s[i] = net->find("p2");
    if (p1s[i] == nullptr || p2s[i] == nullptr) {
      const char* missing = p1s[i] == nullptr ? "p1" : "p2";
      throw at_node(KeyError(missing, std::string(what) + ": " + position_text("nets", i) + " has no '" + missing +
                                          "' entry: " + repr(nets[i], 200)),
                    element_node(entry.node, i));
    }
    all_texts = all_texts && p1s[i]->is_text() && p2s[i]->is_text();
  }

  std::vector<std::uint32_t> order;
  if (all_texts) {
    std::vector<const std::string*> t1(nets.size());
    std::vector<const std::string*> t2(nets.size());
    for (std::size_t i = 0; i < nets.size(); ++i) {
      t1[i] = p1s[i]->if_text();
      t2[i] = p2s[i]->if_text();
    }
    order = detail::stable_text_order(t1, t2);
  } else {
    order.resize(nets.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (a == b) return false;
      try {
        return order_pairs(*p1s[a], *p2s[a], *p1s[b], *p2s[b]) < 0;
      } catch (const TypeError& e) {
        throw at_node(TypeError(std::string(what) + ": " + position_text("nets", a) + " and " +
                                position_text("nets", b) + " cannot be sorted against each other: " + e.what()),
                      entry.node);
      }
    });
  }

  Sequence sorted;
  sorted.reserve(nets.size());
  constexpr std::size_t ahead = detail::kPrefetchAhead;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + ahead < order.size()) detail::prefetch(&nets[order[k + ahead]]);
    sorted.push_back(std::move(nets[order[k]]));
  }
  nets.swap(sorted);
}

std::string describe_ref_net(std::size_t position, const Value& net) {
  return position_text("nets", position) + " = " + repr(net, 200);
}

// Turns every stored net, in place, into {p1: smallest value, p2: next value}. Nets that agree in
// their two smallest values become equal entries, so dropping the other values before the nets are
// sorted gives the same sequence as sorting the full value lists first. Rewriting in place reuses
// each net's storage: no allocation per net.
void rewrite_ref_nets(const Entry<Sequence>& entry) {
  Sequence& nets = entry.contents;
  std::vector<std::uint32_t> order;  // positions within one net, sorted by value
  for (std::size_t i = 0; i < nets.size(); ++i) {
    if (i + detail::kPrefetchAhead < nets.size()) detail::prefetch_payload(nets[i + detail::kPrefetchAhead]);
    Mapping* net = nets[i].if_mapping();
    if (net == nullptr) {
      throw at_node(
          TypeError("reference netlist: " + position_text("nets", i) +
                    " must be a mapping of two endpoint texts such as {p1: a,o1, p2: b,o1}, got " + describe(nets[i])),
          element_node(entry.node, i));
    }
    if (net->size() < 2) {
      throw at_node(
          IndexError("reference netlist: " + describe_ref_net(i, nets[i]) + " holds " + std::to_string(net->size()) +
                     (net->size() == 1 ? " value" : " values") + "; a net needs two endpoint values"),
          element_node(entry.node, i));
    }
    const auto value = [net](std::uint32_t p) -> const Value& { return net->entries()[p].value; };
    order.resize(net->size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    try {
      if (order.size() == 2) {
        if (order_less(value(1), value(0))) std::swap(order[0], order[1]);
      } else {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return a != b && order_less(value(a), value(b)); });
      }
    } catch (const TypeError& e) {
      throw at_node(TypeError("reference netlist: the values of " + describe_ref_net(i, nets[i]) +
                              " cannot be sorted: " + e.what()),
                    element_node(entry.node, i));
    }
    Value first = std::move(net->value_at(order[0]));
    Value second = std::move(net->value_at(order[1]));
    net->clear();
    net->insert_or_assign(Value::text("p1"), std::move(first));
    net->insert_or_assign(Value::text("p2"), std::move(second));
  }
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
  const Entry<Mapping> instances =
      mapping_entry(top, "instances", what, "a mapping from instance name to instance entry");
  const Entry<Sequence> nets = sequence_entry(top, "nets", what, "a sequence of net entries");
  sort_net_entries(nets, what);
  sort_instances(instances, what);
}

Value normalise_ref_netlist(Value loaded) {
  constexpr std::string_view what = "reference netlist";
  Mapping& top = top_level(loaded, what);
  sort_instances(mapping_entry(top, "instances", what, "a mapping from instance name to instance"), what);
  const Entry<Sequence> nets =
      sequence_entry(top, "nets", what, "a sequence of nets, each a mapping of two endpoint texts");
  rewrite_ref_nets(nets);
  sort_net_entries(nets, what);
  return loaded;
}

}  // namespace photonyx::lvs
