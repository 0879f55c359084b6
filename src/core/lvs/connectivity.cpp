#include "core/lvs/connectivity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/common/errors.hpp"
#include "core/lvs/record.hpp"

namespace photonyx::lvs::extraction {
namespace {

// round(value * scale) as an integer. Values beyond the integer range, and NaN, take the ends of
// the range, so that every placement still has a key and the order stays total.
std::int64_t quantise(double value, double scale) {
  const double scaled = value * scale;
  constexpr double limit = 9.0e18;
  if (std::isnan(scaled) || scaled >= limit) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::llround(scaled));
}

// The angle in [0, 360) degrees on a grid of 1e-9 degrees; 360 itself wraps to 0, so that -90, 270
// and 269.9999999999 (rounding noise of a computed angle) are one key.
std::int64_t angle_key(double degrees) {
  constexpr double kScale = 1e9;
  constexpr std::int64_t kFull = 360'000'000'000;
  if (!std::isfinite(degrees)) return quantise(degrees, kScale);
  double a = std::fmod(degrees, 360.0);
  if (a < 0.0) a += 360.0;
  std::int64_t q = quantise(a, kScale);
  if (q >= kFull) q -= kFull;
  return q;
}

// Stable order of positions 0..n-1 by (key, name).
template <class Item>
std::vector<std::uint32_t> placement_order(const std::vector<Item>& items, const std::vector<std::string>& names,
                                           const std::vector<PlacementKey>& keys) {
  std::vector<std::uint32_t> order(items.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return names[a] < names[b];
  });
  return order;
}

// The nets as a union of the original nets. Joining keeps the main net as the representative and
// chains the joined net's original nets behind the main net's, which is the order in which their
// pins and subcircuit pins then follow one another.
class NetJoins {
 public:
  explicit NetJoins(std::size_t count) : parent_(count), next_(count, kNone), tail_(count) {
    std::iota(parent_.begin(), parent_.end(), std::uint32_t{0});
    std::iota(tail_.begin(), tail_.end(), std::uint32_t{0});
  }

  std::uint32_t find(std::uint32_t net) {
    while (parent_[net] != net) {
      parent_[net] = parent_[parent_[net]];
      net = parent_[net];
    }
    return net;
  }

  // Joins the net `other` into the net `main`; both are representatives.
  void join(std::uint32_t main, std::uint32_t other) {
    if (main == other) return;
    parent_[other] = main;
    next_[tail_[main]] = other;
    tail_[main] = tail_[other];
  }

  bool is_representative(std::uint32_t net) const { return parent_[net] == net; }
  // The original nets that make up the representative `net`, in their order.
  std::uint32_t next(std::uint32_t net) const { return next_[net]; }

 private:
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> tail_;
};

}  // namespace

PlacementKey placement_key(const Transformation& t) {
  return {quantise(t.x, 1e6), quantise(t.y, 1e6), angle_key(t.angle), t.mirror ? 1 : 0, quantise(t.magnification, 1e9)};
}

std::uint32_t CircuitPins::position(std::int64_t id) const {
  // Pin ids are usually 0..n-1 in order; otherwise search the few pins a component has.
  if (id >= 0 && static_cast<std::uint64_t>(id) < ids.size() && ids[static_cast<std::size_t>(id)] == id) {
    return static_cast<std::uint32_t>(id);
  }
  const auto found = std::find(ids.begin(), ids.end(), id);
  return found == ids.end() ? kNone : static_cast<std::uint32_t>(found - ids.begin());
}

Pairing pair_by_placement(const LayoutSnapshot& snapshot) {
  const auto& subcircuits = snapshot.subcircuits;
  const auto& instances = snapshot.instances;
  std::vector<PlacementKey> keys(subcircuits.size());
  std::vector<std::string> names(subcircuits.size());
  for (std::size_t i = 0; i < subcircuits.size(); ++i) {
    keys[i] = placement_key(subcircuits[i].trans);
    const std::uint32_t c = subcircuits[i].circuit;
    names[i] = c == kNone ? std::string() : snapshot.circuit_names[c];
  }
  Pairing pairing;
  pairing.subcircuits = placement_order(subcircuits, names, keys);

  keys.assign(instances.size(), PlacementKey{});
  names.assign(instances.size(), std::string());
  for (std::size_t i = 0; i < instances.size(); ++i) {
    keys[i] = placement_key(instances[i].trans);
    names[i] = instances[i].cell_name;
  }
  pairing.instances = placement_order(instances, names, keys);

  const std::size_t pairs = std::min(pairing.subcircuits.size(), pairing.instances.size());
  pairing.subcircuits.resize(pairs);
  pairing.instances.resize(pairs);
  return pairing;
}

PinNets pin_nets(const LayoutSnapshot& snapshot) {
  const auto& subcircuits = snapshot.subcircuits;
  PinNets pins;
  pins.first.assign(subcircuits.size() + 1, 0);
  for (std::size_t sc = 0; sc < subcircuits.size(); ++sc) {
    const std::uint32_t c = subcircuits[sc].circuit;
    pins.first[sc + 1] = pins.first[sc] + (c == kNone ? 0 : snapshot.circuits[c].ids.size());
  }
  pins.net.assign(pins.first.back(), kNone);
  for (std::size_t n = 0; n < snapshot.nets.size(); ++n) {
    for (const PinRef& ref : snapshot.nets[n].refs) {
      if (ref.pin == kNone) continue;
      pins.net[pins.first[ref.subcircuit] + ref.pin] = static_cast<std::uint32_t>(n);
    }
  }
  return pins;
}

Value build_lvs_mapping(const LayoutSnapshot& snapshot, const Pairing& pairing,
                        const std::vector<std::optional<std::string>>& instance_names) {
  const auto& subcircuits = snapshot.subcircuits;
  const auto& nets = snapshot.nets;
  const std::size_t pairs = pairing.subcircuits.size();
  if (pairing.instances.size() != pairs || instance_names.size() != pairs) {
    throw ValueError("build_lvs_mapping: pairing and instance names differ in length");
  }

  // net_for_pin: the original net on each subcircuit pin, in one flat table.
  const PinNets pins = pin_nets(snapshot);
  const std::vector<std::size_t>& first_pin = pins.first;
  const std::vector<std::uint32_t>& pin_net = pins.net;
  auto pin_count = [&](std::size_t sc) { return first_pin[sc + 1] - first_pin[sc]; };

  // Dissolving: the nets on all pins of an unnamed instance are joined into the net on its first
  // pin, pair by pair in the paired order; its subcircuit then leaves the netlist.
  NetJoins joins(nets.size());
  std::vector<std::uint8_t> removed(subcircuits.size(), 0);
  for (std::size_t k = 0; k < pairs; ++k) {
    if (instance_names[k].has_value()) continue;
    const std::uint32_t sc = pairing.subcircuits[k];
    const std::size_t count = pin_count(sc);
    if (count > 0) {
      const std::uint32_t first = pin_net[first_pin[sc]];
      const std::uint32_t main = first == kNone ? kNone : joins.find(first);
      for (std::size_t p = 1; p < count; ++p) {
        const std::uint32_t net = pin_net[first_pin[sc] + p];
        if (net == kNone || main == kNone) continue;
        joins.join(main, joins.find(net));
      }
    }
    removed[sc] = 1;
  }

  // The kept pairs: subcircuit name -> instance name (a later pair with the same subcircuit name
  // wins), and the instance entries.
  Value record = new_lvs_mapping();
  Mapping& top = record.as_mapping();
  Mapping& instances = top.find("instances")->as_mapping();
  std::unordered_map<std::string_view, const std::string*> sc_mapping;
  sc_mapping.reserve(pairs);
  instances.reserve(pairs);
  for (std::size_t k = 0; k < pairs; ++k) {
    if (!instance_names[k].has_value()) continue;
    const Subcircuit& sc = subcircuits[pairing.subcircuits[k]];
    const std::string& name = *instance_names[k];
    sc_mapping[sc.name] = &name;
    const std::string component = sc.circuit == kNone ? std::string() : snapshot.circuit_names[sc.circuit];
    instances.insert_or_assign(Value::text(name), make_instance_entry(component));
  }

  // What each subcircuit that is still in the netlist stands for; null for one that took part in
  // no pair and shares its name with no kept one.
  std::vector<const std::string*> instance_of(subcircuits.size(), nullptr);
  for (std::size_t sc = 0; sc < subcircuits.size(); ++sc) {
    if (removed[sc] != 0) continue;
    const auto found = sc_mapping.find(subcircuits[sc].name);
    if (found != sc_mapping.end()) instance_of[sc] = found->second;
  }

  auto endpoint = [&](const PinRef& ref) {
    const Subcircuit& sc = subcircuits[ref.subcircuit];
    const std::string* instance = instance_of[ref.subcircuit];
    if (instance == nullptr) {
      throw KeyError(sc.name, "subcircuit '" + sc.name +
                                  "' of the cell's netlist stands for no instance of the cell (the cell has " +
                                  std::to_string(snapshot.instances.size()) + " instances and the netlist " +
                                  std::to_string(subcircuits.size()) + " subcircuits)");
    }
    const std::string& pin = ref.pin == kNone ? ref.pin_name : snapshot.circuits[sc.circuit].names[ref.pin];
    return make_endpoint(*instance, pin);
  };

  Sequence& net_entries = top.find("nets")->as_sequence();
  Sequence& port_entries = top.find("ports")->as_sequence();
  std::vector<std::string> collected;
  for (std::uint32_t n = 0; n < nets.size(); ++n) {
    if (!joins.is_representative(n)) continue;
    collected.clear();
    for (std::uint32_t m = n; m != kNone; m = joins.next(m)) {
      for (const std::string& pin : nets[m].cell_pins) collected.push_back(pin);
    }
    const bool carries_port = !collected.empty();
    for (std::uint32_t m = n; m != kNone; m = joins.next(m)) {
      for (const PinRef& ref : nets[m].refs) {
        if (removed[ref.subcircuit] != 0) continue;
        collected.push_back(endpoint(ref));
      }
    }
    if (carries_port) {
      port_entries.push_back(make_port_entry(std::move(collected)));
    } else if (auto entry = make_net_entry(std::move(collected))) {
      net_entries.push_back(std::move(*entry));
    }
  }

  sort_lvs_mapping(record);
  return record;
}

}  // namespace photonyx::lvs::extraction
