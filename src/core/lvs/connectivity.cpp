#include "core/lvs/connectivity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>
#include <utility>

#include "core/common/errors.hpp"
#include "core/common/hash_index.hpp"
#include "core/lvs/radix_order.hpp"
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

// The rank of each text in text order: equal texts share a rank, so that comparing ranks compares
// the texts. `texts` are few (the distinct components of a cell), the items ranked many.
std::vector<std::uint32_t> text_ranks(const std::vector<const std::string*>& texts) {
  const std::vector<std::uint32_t> order = detail::radix_text_order(texts, {});
  std::vector<std::uint32_t> rank(texts.size(), 0);
  std::uint32_t r = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && *texts[order[k]] != *texts[order[k - 1]]) ++r;
    rank[order[k]] = r;
  }
  return rank;
}

// Positions 0..n-1 in the stable order of (placement key, rank of the component name): radix
// sorts by y, then by x (radix_order.hpp), each stable; the rare runs of placements that share x and
// y (components stacked on one point) are then sorted by the rest of the key, stably.
std::vector<std::uint32_t> placement_order(const std::vector<PlacementKey>& keys,
                                           const std::vector<std::uint32_t>& ranks) {
  // The signed coordinates with the sign bit flipped: unsigned order is signed order.
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  const auto word = [&](std::uint32_t position, std::size_t part) {
    return static_cast<std::uint64_t>(keys[position][part]) ^ kSign;
  };
  const std::size_t n = keys.size();
  std::vector<detail::RadixItem> items(n);
  for (std::size_t i = 0; i < n; ++i)
    items[i] = {word(static_cast<std::uint32_t>(i), 1), static_cast<std::uint32_t>(i)};
  detail::radix_sort_words(items);
  for (detail::RadixItem& item : items) item.word = word(item.position, 0);
  detail::radix_sort_words(items);

  const auto rest_less = [&](const detail::RadixItem& a, const detail::RadixItem& b) {
    const PlacementKey& ka = keys[a.position];
    const PlacementKey& kb = keys[b.position];
    for (std::size_t i = 2; i < ka.size(); ++i) {
      if (ka[i] != kb[i]) return ka[i] < kb[i];
    }
    return ranks[a.position] < ranks[b.position];
  };
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin + 1;
    while (end < n && keys[items[end].position][0] == keys[items[begin].position][0] &&
           keys[items[end].position][1] == keys[items[begin].position][1]) {
      ++end;
    }
    if (end - begin > 1) {
      std::stable_sort(items.begin() + static_cast<std::ptrdiff_t>(begin),
                       items.begin() + static_cast<std::ptrdiff_t>(end), rest_less);
    }
    begin = end;
  }
  std::vector<std::uint32_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = items[k].position;
  return order;
}

// A text -> payload table over texts the caller keeps, for the names of 10^5 subcircuits.
class NameTable {
 public:
  explicit NameTable(std::size_t expected) : index_(expected) {}
  // The payload of `name`, or kNone.
  std::uint32_t find(std::string_view name) const {
    const std::uint32_t slot = index_.find(text_hash(name), [&](std::uint32_t s) { return names_[s] == name; });
    return slot == photonyx::detail::HashIndex::npos ? kNone : payloads_[slot];
  }
  // Sets the payload of `name` (which must outlive the table).
  void assign(std::string_view name, std::uint32_t payload) {
    const std::uint64_t hash = text_hash(name);
    const std::uint32_t slot = index_.find(hash, [&](std::uint32_t s) { return names_[s] == name; });
    if (slot != photonyx::detail::HashIndex::npos) {
      payloads_[slot] = payload;
      return;
    }
    index_.insert(hash, static_cast<std::uint32_t>(names_.size()));
    names_.push_back(name);
    payloads_.push_back(payload);
  }

 private:
  photonyx::detail::HashIndex index_;
  std::vector<std::string_view> names_;
  std::vector<std::uint32_t> payloads_;
};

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

void Nets::reserve(std::size_t nets, std::size_t refs) {
  cell_pin_end_.reserve(nets);
  ref_end_.reserve(nets);
  refs_.reserve(refs);
}

void Nets::close_net() {
  cell_pin_end_.push_back(static_cast<std::uint32_t>(cell_pins_.size()));
  ref_end_.push_back(static_cast<std::uint32_t>(refs_.size()));
}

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
  // Component names are compared by their rank among the few distinct names; a subcircuit without
  // a circuit, or an instance without a cell, goes by the empty name.
  const std::string empty;
  std::vector<const std::string*> names;
  for (const std::string& n : snapshot.circuit_names) names.push_back(&n);
  names.push_back(&empty);
  const std::vector<std::uint32_t> circuit_rank = text_ranks(names);
  std::vector<PlacementKey> subcircuit_keys(subcircuits.size());
  std::vector<std::uint32_t> subcircuit_ranks(subcircuits.size());
  for (std::size_t i = 0; i < subcircuits.size(); ++i) {
    const std::uint32_t c = subcircuits[i].circuit;
    subcircuit_keys[i] = placement_key(subcircuits[i].trans);
    subcircuit_ranks[i] = circuit_rank[c < snapshot.circuit_names.size() ? c : names.size() - 1];
  }
  Pairing pairing;
  pairing.subcircuits = placement_order(subcircuit_keys, subcircuit_ranks);

  // A netlist that lists its subcircuits in the order of the cell's instances, each with the
  // instance's placement and component (as an extraction that makes one subcircuit per instance
  // does), sorts the two lists alike: one sort serves both.
  bool alike = instances.size() == subcircuits.size();
  std::vector<std::uint32_t> same_name(snapshot.circuit_names.size() * snapshot.cell_names.size(), kNone);
  for (std::size_t i = 0; i < instances.size() && alike; ++i) {
    const std::uint32_t c = subcircuits[i].circuit;
    const std::uint32_t cell = instances[i].cell;
    if (c >= snapshot.circuit_names.size() || cell >= snapshot.cell_names.size()) {
      alike = false;
      break;
    }
    std::uint32_t& same = same_name[c * snapshot.cell_names.size() + cell];
    if (same == kNone) same = snapshot.circuit_names[c] == snapshot.cell_names[cell] ? 1 : 0;
    const Transformation& a = instances[i].trans;
    const Transformation& b = subcircuits[i].trans;
    const bool identical =
        a.x == b.x && a.y == b.y && a.angle == b.angle && a.mirror == b.mirror && a.magnification == b.magnification;
    alike = same == 1 && (identical || placement_key(a) == subcircuit_keys[i]);
  }
  if (alike) {
    pairing.instances = pairing.subcircuits;
  } else {
    std::vector<PlacementKey> keys(instances.size());
    std::vector<std::uint32_t> ranks(instances.size());
    names.clear();
    for (const std::string& n : snapshot.cell_names) names.push_back(&n);
    names.push_back(&empty);
    const std::vector<std::uint32_t> cell_rank = text_ranks(names);
    for (std::size_t i = 0; i < instances.size(); ++i) {
      const std::uint32_t c = instances[i].cell;
      keys[i] = placement_key(instances[i].trans);
      ranks[i] = cell_rank[c < snapshot.cell_names.size() ? c : names.size() - 1];
    }
    pairing.instances = placement_order(keys, ranks);
  }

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
    for (const PinRef& ref : snapshot.nets.refs(n)) {
      if (ref.pin == kNone) continue;
      pins.net[pins.first[ref.subcircuit] + ref.pin] = static_cast<std::uint32_t>(n);
    }
  }
  return pins;
}

namespace {

// ---- the stages of build_lvs_mapping -------------------------------------------------------------

// The nets once the unnamed instances are dissolved, and which subcircuits left the netlist.
struct Dissolved {
  NetJoins joins;
  std::vector<std::uint8_t> removed;  // per subcircuit: 1 when it left the netlist
};

// Dissolving: the nets on all pins of an unnamed instance are joined into the net on its first
// pin, pair by pair in the paired order; its subcircuit then leaves the netlist.
Dissolved dissolve_unnamed(const LayoutSnapshot& snapshot, const Pairing& pairing,
                           const std::vector<std::optional<std::string>>& instance_names, const PinNets& pins) {
  Dissolved d{NetJoins(snapshot.nets.size()), std::vector<std::uint8_t>(snapshot.subcircuits.size(), 0)};
  for (std::size_t k = 0; k < pairing.subcircuits.size(); ++k) {
    if (instance_names[k].has_value()) continue;
    const std::uint32_t sc = pairing.subcircuits[k];
    const std::size_t first_pin = pins.first[sc];
    const std::size_t count = pins.first[sc + 1] - first_pin;
    if (count > 0) {
      const std::uint32_t first = pins.net[first_pin];
      const std::uint32_t main = first == kNone ? kNone : d.joins.find(first);
      for (std::size_t p = 1; p < count; ++p) {
        const std::uint32_t net = pins.net[first_pin + p];
        if (net == kNone || main == kNone) continue;
        d.joins.join(main, d.joins.find(net));
      }
    }
    d.removed[sc] = 1;
  }
  return d;
}

// The named instances: the pairs they stand in, and the record's `instances` in its final order.
struct KeptInstances {
  std::vector<std::uint32_t> pairs;       // pair positions of the named instances, in pair order
  std::vector<const std::string*> names;  // their names, in the same order
  std::vector<MappingEntry> entries;      // `instances`, by name
  bool names_repeat = false;              // two kept pairs share a name
};

// `instances` by name, a later pair with the same instance name giving the entry.
KeptInstances keep_named(const LayoutSnapshot& snapshot, const Pairing& pairing,
                         const std::vector<std::optional<std::string>>& instance_names) {
  KeptInstances kept;
  const std::size_t pairs = pairing.subcircuits.size();
  kept.pairs.reserve(pairs);
  for (std::size_t k = 0; k < pairs; ++k) {
    if (instance_names[k].has_value()) kept.pairs.push_back(static_cast<std::uint32_t>(k));
  }
  kept.names.resize(kept.pairs.size());
  for (std::size_t j = 0; j < kept.pairs.size(); ++j) kept.names[j] = &*instance_names[kept.pairs[j]];
  const std::vector<std::uint32_t> by_name = detail::radix_text_order(kept.names, {});
  kept.entries.reserve(kept.pairs.size());
  for (std::size_t j = 0; j < by_name.size(); ++j) {
    const std::string& name = *kept.names[by_name[j]];
    if (j + 1 < by_name.size() && *kept.names[by_name[j + 1]] == name) {  // a later pair follows
      kept.names_repeat = true;
      continue;
    }
    const Subcircuit& sc = snapshot.subcircuits[pairing.subcircuits[kept.pairs[by_name[j]]]];
    MappingEntry& entry = kept.entries.emplace_back();
    entry.key.set_text(name);
    std::vector<MappingEntry> component(1);
    component[0].key.set_text("component");
    component[0].value.set_text(sc.circuit == kNone ? std::string_view()
                                                    : std::string_view(snapshot.circuit_names[sc.circuit]));
    entry.value.set_mapping(Mapping::from_entries(std::move(component)));
  }
  return kept;
}

// What each subcircuit still in the netlist stands for: the instance of the last kept pair whose
// subcircuit has its name (none for one that took part in no pair and shares its name with no
// kept one). When every kept subcircuit is named like its instance and the instance names do not
// repeat, that is the subcircuit's own pair, and only subcircuits outside the pairs need the
// table of names.
std::vector<const std::string*> subcircuit_instances(const LayoutSnapshot& snapshot, const Pairing& pairing,
                                                     const KeptInstances& kept,
                                                     const std::vector<std::uint8_t>& removed) {
  const auto& subcircuits = snapshot.subcircuits;
  std::vector<const std::string*> instance_of(subcircuits.size(), nullptr);
  bool named_alike = !kept.names_repeat;
  for (std::size_t j = 0; j < kept.pairs.size() && named_alike; ++j) {
    named_alike = subcircuits[pairing.subcircuits[kept.pairs[j]]].name == *kept.names[j];
  }
  std::vector<std::uint8_t> in_pair(subcircuits.size(), 0);
  for (const std::uint32_t sc : pairing.subcircuits) in_pair[sc] = 1;
  std::optional<NameTable> by_name;
  auto table = [&]() -> const NameTable& {
    if (!by_name) {
      by_name.emplace(kept.pairs.size());
      for (std::size_t j = 0; j < kept.pairs.size(); ++j) {
        by_name->assign(subcircuits[pairing.subcircuits[kept.pairs[j]]].name, static_cast<std::uint32_t>(j));
      }
    }
    return *by_name;
  };
  if (named_alike) {
    for (std::size_t j = 0; j < kept.pairs.size(); ++j) instance_of[pairing.subcircuits[kept.pairs[j]]] = kept.names[j];
  }
  for (std::size_t sc = 0; sc < subcircuits.size(); ++sc) {
    if (removed[sc] != 0 || (named_alike && in_pair[sc] != 0)) continue;
    const std::uint32_t found = table().find(subcircuits[sc].name);
    if (found != kNone) instance_of[sc] = kept.names[found];
  }
  return instance_of;
}

// The nets as the walk found them: the port entries, and each net entry's two endpoints, written one
// after the other into one buffer.
struct WalkedNets {
  Sequence port_entries;                             // in the order of the nets
  Sequence cell_port_entries;                        // one per cell port, when asked for
  std::string texts;                                 // p1 and p2 of each net entry, back to back
  std::vector<std::array<std::uint32_t, 3>> bounds;  // where p1 starts, where p2 starts, where it ends
};

// The walk of the nets: port entries in the order of the nets; net entries as their two endpoints,
// to be put into text order at the end and only then made into values, each where it stays (a text
// is copied once, nothing is moved after). The endpoint buffers keep their storage from net to net.
WalkedNets walk_nets(const LayoutSnapshot& snapshot, const Dissolved& dissolved,
                     const std::vector<const std::string*>& instance_of, bool every_cell_port) {
  const auto& subcircuits = snapshot.subcircuits;
  const Nets& nets = snapshot.nets;
  auto endpoint_into = [&](const PinRef& ref, std::string& out) {
    const Subcircuit& sc = subcircuits[ref.subcircuit];
    const std::string* instance = instance_of[ref.subcircuit];
    if (instance == nullptr) {
      throw KeyError(sc.name, "subcircuit '" + sc.name +
                                  "' of the cell's netlist stands for no instance of the cell (the cell has " +
                                  std::to_string(snapshot.instances.size()) + " instances and the netlist " +
                                  std::to_string(subcircuits.size()) + " subcircuits)");
    }
    const std::string& pin =
        ref.pin == kNone ? snapshot.pin_names[ref.name] : snapshot.circuits[sc.circuit].names[ref.pin];
    out.assign(*instance);
    out.push_back(',');
    out.append(pin);
  };

  WalkedNets walked;
  walked.texts.reserve(nets.size() * 20);
  walked.bounds.reserve(nets.size());
  std::vector<std::string> collected;
  std::size_t count = 0;
  auto next_slot = [&]() -> std::string& {
    if (count == collected.size()) collected.emplace_back();
    return collected[count++];
  };
  const std::string no_connection(kNoConnection);
  const NetJoins& joins = dissolved.joins;
  for (std::uint32_t n = 0; n < nets.size(); ++n) {
    if (!joins.is_representative(n)) continue;
    count = 0;
    for (std::uint32_t m = n; m != kNone; m = joins.next(m)) {
      for (const std::string& pin : nets.cell_pins(m)) next_slot().assign(pin);
    }
    const std::size_t cell_pin_count = count;
    const bool carries_port = count != 0;
    for (std::uint32_t m = n; m != kNone; m = joins.next(m)) {
      for (const PinRef& ref : nets.refs(m)) {
        if (dissolved.removed[ref.subcircuit] != 0) continue;
        endpoint_into(ref, next_slot());
      }
    }
    if (carries_port) {
      // Each cell port with the first other thing on its net: two cell ports joined to each other
      // name each other, which the record's one entry per net cannot say.
      for (std::size_t i = 0; every_cell_port && i < cell_pin_count; ++i) {
        const std::size_t other = i == 0 ? 1 : 0;
        walked.cell_port_entries.push_back(
            make_port_entry(other < count ? std::vector<std::string>{collected[i], collected[other]}
                                          : std::vector<std::string>{collected[i]}));
      }
      walked.port_entries.push_back(make_port_entry(
          std::vector<std::string>(collected.begin(), collected.begin() + static_cast<std::ptrdiff_t>(count))));
      continue;
    }
    if (count == 0) continue;  // a net that nothing lies on any more
    // make_net_entry: the smallest endpoint and, for a net of two, the other one; else the placeholder.
    std::size_t smallest = 0;
    for (std::size_t e = 1; e < count; ++e) {
      if (collected[e] < collected[smallest]) smallest = e;
    }
    const std::string& partner = count == 2 ? collected[1 - smallest] : no_connection;
    const bool swap = partner < collected[smallest];
    const auto start = static_cast<std::uint32_t>(walked.texts.size());
    walked.texts.append(swap ? partner : collected[smallest]);
    const auto middle = static_cast<std::uint32_t>(walked.texts.size());
    walked.texts.append(swap ? collected[smallest] : partner);
    walked.bounds.push_back({start, middle, static_cast<std::uint32_t>(walked.texts.size())});
  }
  return walked;
}

// The record's `nets`: the walked net entries in text order of (p1, p2).
Sequence net_entries(const WalkedNets& walked) {
  const std::string_view texts(walked.texts);
  std::vector<std::string_view> first(walked.bounds.size());
  std::vector<std::string_view> second(walked.bounds.size());
  for (std::size_t k = 0; k < walked.bounds.size(); ++k) {
    const auto& b = walked.bounds[k];
    first[k] = texts.substr(b[0], b[1] - b[0]);
    second[k] = texts.substr(b[1], b[2] - b[1]);
  }
  const std::vector<std::uint32_t> net_order =
      detail::radix_text_order(std::span<const std::string_view>(first), std::span<const std::string_view>(second));
  Sequence entries;
  entries.reserve(net_order.size());
  for (const std::uint32_t k : net_order) {
    std::vector<MappingEntry> entry(2);
    entry[0].key.set_text("p1");
    entry[0].value.set_text(first[k]);
    entry[1].key.set_text("p2");
    entry[1].value.set_text(second[k]);
    entries.emplace_back().set_mapping(Mapping::from_entries(std::move(entry)));
  }
  return entries;
}

}  // namespace

Value build_lvs_mapping(const LayoutSnapshot& snapshot, const Pairing& pairing,
                        const std::vector<std::optional<std::string>>& instance_names, Sequence* cell_ports) {
  const std::size_t pairs = pairing.subcircuits.size();
  if (pairing.instances.size() != pairs || instance_names.size() != pairs) {
    throw ValueError("build_lvs_mapping: pairing and instance names differ in length");
  }
  const PinNets pins = pin_nets(snapshot);
  const Dissolved dissolved = dissolve_unnamed(snapshot, pairing, instance_names, pins);
  KeptInstances kept = keep_named(snapshot, pairing, instance_names);
  const std::vector<const std::string*> instance_of = subcircuit_instances(snapshot, pairing, kept, dissolved.removed);
  WalkedNets walked = walk_nets(snapshot, dissolved, instance_of, cell_ports != nullptr);
  if (cell_ports != nullptr) *cell_ports = std::move(walked.cell_port_entries);

  Value record = new_lvs_mapping();
  Mapping& top = record.as_mapping();
  *top.find("instances") = Value::mapping(Mapping::from_entries(std::move(kept.entries)));
  *top.find("nets") = Value::sequence(net_entries(walked));
  *top.find("ports") = Value::sequence(std::move(walked.port_entries));
  return record;
}

}  // namespace photonyx::lvs::extraction
