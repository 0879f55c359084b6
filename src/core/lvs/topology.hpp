// Pairing the instances of two circuits by their structure, when their names differ.
//
// Each side is a list of instances (a name and a component) and the links between their ports:
// two instance ports joined by a net, or an instance port on one of the circuit's own ports (an
// anchor, named alike on both sides). pair_instances finds, for each layout instance, the reference
// instance that stands at the same place of the circuit, or none:
//
//   topology::Side layout, reference;   // filled by the caller, or by pair_records below
//   topology::Pairing p = topology::pair_instances(layout, reference, {});
//   p.partner[i]                        // the reference instance of layout instance i, or kUnpaired
//
// How, in this order (each pass linear in the size of the circuits, or close to it):
//   1. colours: every instance starts with its component; a few rounds of refinement then add, for
//      each of its ports, the partner's port and colour (or the anchor), so that two instances of
//      one colour have the same neighbourhood up to that many links;
//   2. seeds: an instance on a cell port is paired with the reference instance on that port (same
//      component, same port), then the instances whose colour only one instance holds on each side;
//   3. propagation from every pair: the partners at the same port with the same port, component
//      and colour are paired, and so on along the links;
//   4. near differences, where colours differ: an unpaired instance is proposed the unpaired
//      reference instance that its paired neighbours point at; proposals are taken when they are
//      unambiguous (the only proposal of one side and the best of the other), then the best one;
//      a proposal of another component (a swapped component) ranks after those of the same one;
//   5. what structure leaves open: equal names (and components) pair first; then the instances
//      still unpaired are refined again among themselves (a link to a paired instance standing for
//      its pair) until their colours no longer split, and going back through those rounds, a colour
//      that one instance holds on each side pairs them (a piece that a difference cut off finds its
//      counterpart by its far end); where a round pairs nothing, its smallest group of one colour
//      on both sides gives a choice; then the leftovers are refined once more without the links
//      that no pairing can keep (a link to a pair whose counterpart has nothing free at that port),
//      so that the rest of a piece an edit cut off looks like its counterpart, and seeded again, a
//      seed held by a link to a pair first (the rounds are kept as ids, and a round looks only at
//      the instances next to a class that split); then, in each group of one final colour, smallest group first,
//      the first unpaired instances in order are paired. After every choice the propagation goes
//      on. Each choice counts against `Limits::max_choices`; at the limit the rest of every group is
//      paired in order with nothing propagated, and `stopped` says how many instances were paired
//      that way;
//   6. what a difference left without a paired neighbour (a waveguide whose only net was removed)
//      pairs with the one unpaired reference instance of its component whose links agree with its
//      own more often than not;
//   7. repair: each instance with a link that its partner lacks tries, as its partner, the reference
//      instances its neighbours' partners reach at that port (or, on a cell port, the instance
//      there; an unpaired instance that nothing paired touches, the few unpaired reference
//      instances with one of its links); the piece around it follows along its links. A move is kept only when the
//      links that disagree, on both sides, strictly drop, and the trials are bounded by a multiple of the circuit's
//      size, so what the guesses of step 5 put in the wrong place is moved back.
// Unpaired instances stay unpaired: an added or removed instance is one difference, not a cascade.
//
// Known limits: a splitter removed together with its nets, beside another removed instance in a
// row of the same shape, may leave the other row's splitter and waveguide unpaired where the named
// check leaves this one's (a loose waveguide of the reference that structure cannot place); and a
// net moved between two long
// chains of equal components (two rows of waveguides
// exchanging their tails) looks the same locally as the layout; the pairing may follow the moved
// net and pair the tails crosswise, which is consistent but puts the differences at the chains'
// ends (instances left over where the tails differ in length) instead of at the moved net.
//
// Symmetric ports: a port's id is its class (the caller gives the same id to ports that a declared
// permutation exchanges); the propagation then matches the partners of a class by their port and
// colour where that is unambiguous.
//
// pair_records does the same on the two LVS mapping records (record.hpp) and says which layout
// instances take which reference names; rename_instances rewrites the layout record under them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/value.hpp"

namespace photonyx::lvs::topology {

inline constexpr std::uint32_t kUnpaired = 0xFFFFFFFFU;
// A link's partner that is no instance: `b_port` is then an anchor id.
inline constexpr std::uint32_t kAnchor = 0xFFFFFFFEU;

struct Link {
  std::uint32_t a = 0;       // an instance
  std::uint32_t a_port = 0;  // its port (class) id
  std::uint32_t b = 0;       // an instance, or kAnchor
  std::uint32_t b_port = 0;  // its port (class) id, or the anchor id
};

struct Side {
  std::vector<std::string> names;
  // Component ids: equal ids on the two sides are the same component.
  std::vector<std::uint32_t> components;
  std::vector<Link> links;
};

struct Limits {
  std::size_t refinement_rounds = 4;
  // Choices made where structure leaves several (step 5), each followed by the propagation.
  std::size_t max_choices = 100000;
};

struct Pairing {
  std::vector<std::uint32_t> partner;  // per layout instance
  std::size_t choices = 0;             // step 5's choices made with propagation
  bool stopped = false;                // the limit was reached
  std::size_t paired_unsearched = 0;   // instances paired by name or order after the limit
};

// Throws ValueError when a link names an instance a side does not have.
Pairing pair_instances(const Side& layout, const Side& reference, const Limits& limits);

// Port symmetries: component name -> its ports in their order, and the permutations declared for it
// (each lists, for the ports in their order, the port each one becomes).
struct PortSymmetry {
  std::vector<std::string> ports;
  std::vector<std::vector<std::string>> permutations;
};
using PortSymmetries = std::map<std::string, PortSymmetry>;

// Throws ValueError, naming the component and the permutation, for a permutation that is not one of
// the component's ports (a port it does not have, one listed twice, another number of ports).
void validate_symmetries(const PortSymmetries& symmetries);

// Declarations as written: component -> permutations, each the list of port names.
using Declarations = std::map<std::string, std::vector<std::vector<std::string>>>;

// Adds the declarations of `value` (a mapping from component name to a sequence of permutations,
// each a sequence of port names; None adds nothing) to `into`, after what it holds. Throws TypeError
// naming `where` and the entry when the value has another form.
void read_declarations(const Value& value, std::string_view where, Declarations& into);

// The declarations with the ports of each component in their order (`component_ports`, the
// components the layout places), validated. A component the layout does not place is checked only
// as far as its permutations go (each lists distinct ports, all the same ones) and then left out.
// Throws ValueError as validate_symmetries does.
PortSymmetries resolve_symmetries(const Declarations& declarations,
                                  const std::map<std::string, std::vector<std::string>>& component_ports);

struct Rename {
  std::string layout;     // the layout's name
  std::string reference;  // the name it takes in the record
  bool paired = true;     // false: an unpaired instance moved aside from a name a pair took
};

struct RecordPairing {
  std::vector<Rename> renames;  // only the names that change, in the layout record's order
  Pairing pairing;
};

// Pairs the layout record's instances with the reference record's. An unpaired layout instance
// whose name a pair takes is moved aside as "<name> (layout)" (with a number when that is taken too).
RecordPairing pair_records(const Value& reference, const Value& layout, const PortSymmetries& symmetries,
                           const Limits& limits);

// Rewrites the layout record's instance names (its `instances` keys, the endpoints of its `nets` and
// `ports`) and puts it back into canonical order.
void rename_instances(Value& layout, const std::vector<Rename>& renames);
// The same for a sequence of port entries ({port: endpoint}) kept beside the record.
void rename_port_entries(Sequence& ports, const std::vector<Rename>& renames);

// Under port symmetries, each instance of a symmetric component takes the declared permutation (or
// the identity, which wins ties) under which most of its connections agree with the reference's,
// and its layout endpoints are renamed to the ports the reference names. Run after the instance
// names agree. Returns the number of instances whose ports were renamed.
// `extra_ports`, when given, is a sequence of port entries kept beside the record, renamed alike;
// `chosen`, when given, receives for each instance whose ports were renamed the layout port -> the
// reference's port.
using PortRenames = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;
std::size_t apply_port_symmetries(const Value& reference, Value& layout, const PortSymmetries& symmetries,
                                  Sequence* extra_ports = nullptr, PortRenames* chosen = nullptr);

}  // namespace photonyx::lvs::topology
