// The layout side of the check in plain C++: a snapshot of the cell's netlist and instances, and the
// walk that turns it into the layout record.
//
// The extraction (extraction.cpp) reads every host object once into a LayoutSnapshot; everything
// after that happens here, on plain values:
//
//   1. pair_by_placement: subcircuits sorted stably by (transformation, circuit name), instances by
//      (transformation, cell name), paired position by position up to the shorter list.
//   2. The extraction reads, for each pair, whether the instance has a name property (and its name).
//   3. build_lvs_mapping: unnamed instances are dissolved, the named pairs become `instances`, and
//      the nets are walked into `nets` and `ports`.
//
// At 10^5 instances all of this takes a few hundredths of a second, and most of that is the record
// itself: 2*10^5 small values made once, where they stay. The sorts are radix sorts of the first
// 64 bits of their keys (radix_order.hpp); a netlist that lists its subcircuits in the order of the
// instances, with their placements and components (one subcircuit per instance, as an extraction
// makes them), is sorted once for both lists; the record is built in its canonical order (the
// order sort_lvs_mapping gives), so nothing is sorted or moved again after.
//
// Dissolving is emulated here instead of being done with the netlist's own join and remove
// operations, which the host's netlist is never asked for:
//   - KLayout's Circuit.join_nets merges the pins of two nets that both carry ports of the cell
//     into one pin named "o1,o2", so a cell whose o1 and o2 meet only through unnamed instances
//     would report a port "o1,o2" instead of the entry o1 -> o2. Here the ports stay apart.
//   - A subcircuit wrapper that was passed to remove_subcircuit must never be touched again;
//     nothing is removed from the host's netlist here, so nothing of it can dangle.
// What is emulated, as KLayout does it (checked against it in the tests): joining net B into the
// main net A keeps A where it stands in the order of the nets, and appends B's pins and subcircuit
// pins, in their order, behind A's; a pin without a net joins nothing, and neither does a first
// pin without a net (main net absent); a net joined with itself stays as it is. Removing a
// subcircuit takes its pin references off the nets; a net left with nothing gives nothing.
//
// Transformations are compared as integers: each component quantised to a fine grid (1e-6 µm for
// the displacement, 1e-9 for the angle in degrees, normalised into [0, 360), and the
// magnification), in the order x, y, angle, mirror, magnification. That is a strict weak order,
// unlike a tolerance comparison of doubles, and a subcircuit and its instance, which carry the
// same placement, always sort equal. Placements that differ by less than the grid sort equal too;
// the second key, the component name, and the stable sort decide among them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/value.hpp"

namespace photonyx::lvs::extraction {

struct Transformation {
  double x = 0.0;
  double y = 0.0;
  double angle = 0.0;  // degrees
  double magnification = 1.0;
  bool mirror = false;
};

using PlacementKey = std::array<std::int64_t, 5>;
PlacementKey placement_key(const Transformation& t);

inline constexpr std::uint32_t kNone = 0xFFFFFFFFU;

// A child circuit: its pins in the library's order.
struct CircuitPins {
  std::vector<std::int64_t> ids;
  std::vector<std::string> names;
  // The position of the pin with `id`, or kNone.
  std::uint32_t position(std::int64_t id) const;
};

struct Subcircuit {
  std::string name;
  Transformation trans;
  std::uint32_t circuit = kNone;  // index into LayoutSnapshot::circuits
};

struct Instance {
  Transformation trans;
  std::uint32_t cell = kNone;  // index into LayoutSnapshot::cell_names
};

// A reference of a net to a subcircuit pin: the subcircuit (index into subcircuits), the pin's
// position among its circuit's pins, or kNone with the pin's name at `name` (an index into
// LayoutSnapshot::pin_names) when the circuit does not list it.
struct PinRef {
  std::uint32_t subcircuit = kNone;
  std::uint32_t pin = kNone;
  std::uint32_t name = kNone;
};

// The nets in the netlist's order, stored flat (one array of cell pins and one of references for
// all nets), so that reading 10^5 nets allocates nothing per net. A net is made by adding its cell
// pins and references and then closing it:
//   nets.add_cell_pin("o1"); nets.add_ref({sc, 0}); nets.close_net();
class Nets {
 public:
  std::size_t size() const noexcept { return ref_end_.size(); }
  // The names of the cell's own ports on net n, and its subcircuit pins, each in the library's order.
  std::span<const std::string> cell_pins(std::size_t n) const noexcept {
    return std::span<const std::string>(cell_pins_)
        .subspan(n == 0 ? 0 : cell_pin_end_[n - 1], cell_pin_end_[n] - (n == 0 ? 0 : cell_pin_end_[n - 1]));
  }
  std::span<const PinRef> refs(std::size_t n) const noexcept {
    return std::span<const PinRef>(refs_).subspan(n == 0 ? 0 : ref_end_[n - 1],
                                                  ref_end_[n] - (n == 0 ? 0 : ref_end_[n - 1]));
  }

  void reserve(std::size_t nets, std::size_t refs);
  void add_cell_pin(std::string name) { cell_pins_.push_back(std::move(name)); }
  void add_ref(const PinRef& ref) { refs_.push_back(ref); }
  void close_net();

 private:
  std::vector<std::string> cell_pins_;
  std::vector<std::uint32_t> cell_pin_end_;
  std::vector<PinRef> refs_;
  std::vector<std::uint32_t> ref_end_;
};

struct LayoutSnapshot {
  std::vector<std::string> circuit_names;
  std::vector<CircuitPins> circuits;
  std::vector<std::string> cell_names;  // the distinct cells the instances place
  std::vector<std::string> pin_names;   // names of pins their circuit does not list (rare)
  std::vector<Subcircuit> subcircuits;  // in the netlist's order
  std::vector<Instance> instances;      // in the cell's order
  Nets nets;                            // in the netlist's order
};

struct Pairing {
  // Positions into the snapshot's lists, pair k = (subcircuits[k], instances[k]).
  std::vector<std::uint32_t> subcircuits;
  std::vector<std::uint32_t> instances;
};

Pairing pair_by_placement(const LayoutSnapshot& snapshot);

// The net the extraction put each subcircuit pin on: pin p of subcircuit s is on net
// `net[first[s] + p]` (an index into the snapshot's nets), or kNone when it is on none.
struct PinNets {
  std::vector<std::size_t> first;  // one more than there are subcircuits
  std::vector<std::uint32_t> net;
};

PinNets pin_nets(const LayoutSnapshot& snapshot);

// The layout record of the snapshot, in canonical order. `instance_names[k]` is the name of pair k's
// instance, or nothing when the instance has no name property (it is then dissolved).
// Throws KeyError when a net reaches a subcircuit that stands for no kept instance.
// `cell_ports`, when given, receives a port entry for every port of the cell, not only the first of
// each net: {port: the first other port or endpoint on its net} (the placeholder when there is
// none), in the order of the nets and, within a net, of its cell ports. Two cell ports joined to
// each other (directly or through unnamed instances) give {o5: o6} and {o6: o5} there, where the
// record holds only {o5: o6}.
Value build_lvs_mapping(const LayoutSnapshot& snapshot, const Pairing& pairing,
                        const std::vector<std::optional<std::string>>& instance_names, Sequence* cell_ports = nullptr);

}  // namespace photonyx::lvs::extraction
