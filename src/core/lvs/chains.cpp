/*
 * Follows optical connections through instances that have no name, and searches for the ports
 * nearest to open ones. The PortChains constructor marks open ports and unnamed ("dissolved")
 * instances and groups the ports by net and by instance; its other methods read those arrays and
 * change nothing. ends() searches outwards from one port, lone_named_ports() merges all ports into
 * connected sets at once, and closest_ends() compares the ends of two chains. nearest_ports()
 * works on positions alone with a grid, and the last two functions put the measured geometry into
 * words.
 */
#include "core/lvs/chains.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>

#include "core/common/repr.hpp"
#include "core/lvs/port_pairs.hpp"

namespace photonyx::lvs {
namespace {

using extraction::kNone;

// Offsets and members of a grouping of `count` items into `groups` groups (kNone: in none).
void group(const std::vector<std::uint32_t>& group_of, std::size_t groups, std::vector<std::uint32_t>& first,
           std::vector<std::uint32_t>& members) {
  // A counting sort: sizes are counted one slot to the right, so that the running sum turns them
  // into start offsets. For group_of {1, kNone, 0, 1} and two groups, first becomes {0, 1, 3} and
  // members {2, 0, 3}. Each value other than kNone must be below `groups`, as it is used as an
  // index unchecked.
  first.assign(groups + 1, 0);
  for (const std::uint32_t g : group_of) {
    if (g != kNone) ++first[g + 1];
  }
  for (std::size_t g = 0; g < groups; ++g) first[g + 1] += first[g];
  members.assign(first.back(), 0);
  // A separate write position per group leaves `first` intact. Items are placed in ascending
  // order, so the members of each group are ascending too.
  std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
  for (std::uint32_t i = 0; i < group_of.size(); ++i) {
    if (group_of[i] != kNone) members[next[group_of[i]]++] = i;
  }
}

std::string count_text(std::uint32_t unnamed) {
  return std::to_string(unnamed) + (unnamed == 1 ? " unnamed instance" : " unnamed instances");
}

std::string quoted_text(const std::string& text) { return python_text_repr(text); }

}  // namespace

PortChains::PortChains(const extraction::LayoutSnapshot& snapshot, const extraction::Pairing& pairing,
                       const std::vector<std::optional<std::string>>& instance_names, std::span<const JointPort> ports)
    : ports_(ports), open_(ports.size(), 0), dissolved_(snapshot.instances.size(), 0) {
  // instance_names runs parallel to pairing.instances, not to the snapshot's instances. An
  // instance is dissolved only if it is paired and its name is empty of a value; one outside the
  // pairing, or past the end of the names, is not dissolved.
  std::vector<std::uint8_t> paired(snapshot.instances.size(), 0);
  for (std::size_t k = 0; k < pairing.instances.size(); ++k) {
    paired[pairing.instances[k]] = 1;
    if (k < instance_names.size() && !instance_names[k].has_value()) dissolved_[pairing.instances[k]] = 1;
  }
  const extraction::Nets& nets = snapshot.nets;
  cell_port_net_.assign(nets.size(), 0);
  // Marks nets that reach a port of the cell, which lone_named_ports() treats as a connection of
  // its own.
  for (std::size_t n = 0; n < nets.size(); ++n) cell_port_net_[n] = nets.cell_pins(n).empty() ? 0 : 1;
  std::vector<std::uint32_t> net_of(ports.size(), kNone);
  std::vector<std::uint32_t> instance_of(ports.size(), kNone);
  for (std::uint32_t p = 0; p < ports.size(); ++p) {
    const JointPort& port = ports[p];
    instance_of[p] = port.instance;
    // A port without a usable net counts as open only when its instance takes part in the pairing.
    // Its entry in net_of stays kNone, so group() leaves it out instead of indexing with a net
    // number that does not exist.
    if (port.net == kNone || port.net >= nets.size()) {
      open_[p] = port.instance < paired.size() && paired[port.instance] != 0 ? 1 : 0;
      continue;
    }
    net_of[p] = port.net;
    // A net with this single reference and no cell pin joins the port to nothing; a cell pin on it
    // means the light leaves through the cell's own port, so the port is not open.
    open_[p] = nets.refs(port.net).size() == 1 && nets.cell_pins(port.net).empty() ? 1 : 0;
  }
  group(net_of, nets.size(), net_first_, net_ports_);
  group(instance_of, snapshot.instances.size(), instance_first_, instance_ports_);
}

std::vector<std::uint32_t> PortChains::open_ports() const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t p = 0; p < open_.size(); ++p) {
    if (open_[p] != 0) out.push_back(p);
  }
  return out;
}

// instance_first_ has one entry more than there are instances, so the last one has an end offset
// as well. The result is a view into instance_ports_ and must not outlive this object.
std::span<const std::uint32_t> PortChains::ports_of_instance(std::uint32_t instance) const {
  if (instance + 1 >= instance_first_.size()) return {};
  return std::span<const std::uint32_t>(instance_ports_)
      .subspan(instance_first_[instance], instance_first_[instance + 1] - instance_first_[instance]);
}

// The result is never empty: the start comes first with a count of 0, open or not, followed by the
// other open ports reached, in order of rising count. If the start's net leads to a port of an
// unnamed instance whose other port is open, the result is the start with 0 and that other port
// with 1.
std::vector<ChainEnd> PortChains::ends(std::uint32_t start) const {
  std::vector<ChainEnd> out{{start, 0}};
  // Ports visited and the fewest unnamed instances to each; a deque for the 0-1 search: along a net
  // costs nothing (front), through an instance one (back).
  std::unordered_map<std::uint32_t, std::uint32_t> best{{start, 0}};
  std::deque<ChainEnd> todo{{start, 0}};
  std::unordered_map<std::uint32_t, std::uint8_t> done;
  // Queues a port only when it is new or now reached through fewer unnamed instances, which also
  // keeps loops of instances from running for ever.
  const auto reach = [&](std::uint32_t port, std::uint32_t unnamed, bool front) {
    const auto [it, fresh] = best.emplace(port, unnamed);
    if (!fresh) {
      if (it->second <= unnamed) return;
      it->second = unnamed;
    }
    if (front) {
      todo.push_front({port, unnamed});
    } else {
      todo.push_back({port, unnamed});
    }
  };
  while (!todo.empty()) {
    const ChainEnd here = todo.front();
    todo.pop_front();
    // A port may be queued again after a cheaper way to it is found. The entry with the outdated
    // count is dropped here, and `done` keeps a port from being expanded or reported twice.
    if (best[here.port] != here.unnamed || !done.emplace(here.port, 1).second) continue;
    if (here.port != start && open_[here.port] != 0) out.push_back(here);
    const JointPort& port = ports_[here.port];
    // Nets beyond the grouping are passed over, matching the constructor, which gave them no
    // group.
    if (port.net != kNone && port.net + 1 < net_first_.size()) {
      for (std::uint32_t i = net_first_[port.net]; i < net_first_[port.net + 1]; ++i) {
        const std::uint32_t other = net_ports_[i];
        if (other != here.port) reach(other, here.unnamed, true);
      }
    }
    // Through an unnamed instance, never back out of the start's own (named) one.
    if (here.port == start || port.instance >= dissolved_.size() || dissolved_[port.instance] == 0) continue;
    // Leaving by another port of the same unnamed instance costs one, so these go to the back of
    // the queue, behind everything reachable at the present count.
    for (const std::uint32_t other : ports_of_instance(port.instance)) {
      if (other != here.port) reach(other, here.unnamed + 1, false);
    }
  }
  return out;
}

// For each port, gives the one port of a named instance in its connected set, which may be the
// port itself. The entry is kNone when the set holds no such port, more than one, or a net with a
// cell port.
std::vector<std::uint32_t> PortChains::lone_named_ports() const {
  // The ports joined along nets and through unnamed instances, as a union of sets.
  std::vector<std::uint32_t> parent(ports_.size());
  for (std::uint32_t p = 0; p < parent.size(); ++p) parent[p] = p;
  const auto root = [&](std::uint32_t p) {
    while (parent[p] != p) {
      // Points each visited port at its grandparent, which shortens later walks to the root.
      parent[p] = parent[parent[p]];
      p = parent[p];
    }
    return p;
  };
  const auto join = [&](std::uint32_t a, std::uint32_t b) { parent[root(a)] = root(b); };
  for (std::size_t n = 0; n + 1 < net_first_.size(); ++n) {
    // Joining neighbours in the list is enough to merge a whole net: three ports need two joins.
    // An empty net or one with a single port joins nothing.
    for (std::uint32_t i = net_first_[n] + 1; i < net_first_[n + 1]; ++i) join(net_ports_[i - 1], net_ports_[i]);
  }
  for (std::uint32_t instance = 0; instance < dissolved_.size(); ++instance) {
    // Ports of instances that are not dissolved are left apart, so a set never continues through a
    // named instance.
    if (dissolved_[instance] == 0) continue;
    const std::span<const std::uint32_t> own = ports_of_instance(instance);
    for (std::size_t i = 1; i < own.size(); ++i) join(own[i - 1], own[i]);
  }
  // A marker that must differ from kNone and from every port index, so that "none yet" and "too
  // many" stay distinct.
  constexpr std::uint32_t kSeveral = kNone - 1;
  std::vector<std::uint32_t> named(ports_.size(), kNone);  // by root
  for (std::uint32_t p = 0; p < ports_.size(); ++p) {
    const JointPort& port = ports_[p];
    // The entry moves from kNone to a port to kSeveral and never back, so the order of the ports
    // does not affect which sets end as kSeveral. If a set has named ports 4 and 9, port 4 is
    // stored first and port 9 turns the entry into kSeveral.
    std::uint32_t& found = named[root(p)];
    const bool on_cell_port = port.net != kNone && port.net < cell_port_net_.size() && cell_port_net_[port.net] != 0;
    if (on_cell_port) {
      found = kSeveral;
    } else if (port.instance < dissolved_.size() && dissolved_[port.instance] == 0) {
      found = found == kNone ? p : kSeveral;
    }
  }
  std::vector<std::uint32_t> out(ports_.size(), kNone);
  for (std::uint32_t p = 0; p < ports_.size(); ++p) {
    const std::uint32_t found = named[root(p)];
    out[p] = found == kSeveral ? kNone : found;
  }
  return out;
}

// Tries each end of one chain against each end of the other. On equal distances the earlier pair
// stays, and since ends() lists lower counts first, that favours fewer unnamed instances on the
// first side.
ClosestEnds closest_ends(const PortChains& chains, std::uint32_t first, std::uint32_t second) {
  const std::vector<ChainEnd> a = chains.ends(first);
  const std::vector<ChainEnd> b = chains.ends(second);
  const std::span<const JointPort> ports = chains.ports();
  ClosestEnds best;
  bool found = false;
  for (const ChainEnd& ea : a) {
    for (const ChainEnd& eb : b) {
      // Both chains can reach the same open port, whose distance to itself would otherwise win as
      // zero.
      if (ea.port == eb.port) continue;
      const double d = pair_geometry(ports[ea.port].frame, ports[eb.port].frame).distance;
      if (found && !(d < best.distance)) continue;
      best = {ea, eb, d};
      found = true;
    }
  }
  // Happens when the only pairing is a port with itself, as for first == second with no further
  // ends. front() exists because ends() always includes its start.
  if (!found) best = {a.front(), b.front(), 0.0};
  return best;
}

std::vector<NearestPort> nearest_ports(std::span<const JointPort> ports, std::span<const std::uint32_t> from,
                                       double reach) {
  std::vector<NearestPort> out(from.size());
  // Written as a negated comparison so that a NaN reach is refused as well. The result still has
  // one entry per searched port, left at its default.
  if (from.empty() || !(reach > 0.0) || !std::isfinite(reach)) return out;
  // Cells are `reach` wide, so a port within reach lies in the same cell or a neighbouring one:
  // with reach 5, x = 12 is in cell 2 and partners from 7 to 17 are in cells 1 to 3. The clamp
  // keeps the cast within 64 bits and leaves room for the steps of one either way.
  const auto cell_of = [&](double v) {
    const double c = std::floor(v / reach);
    return static_cast<std::int64_t>(std::clamp(c, -4.0e18, 4.0e18));
  };
  const auto key = [](std::int64_t x, std::int64_t y) {
    return static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(y);
  };
  struct Cell {
    std::int64_t x;
    std::int64_t y;
    std::vector<std::uint32_t> ports;
  };
  // Cells by a hash of their coordinates; colliding cells are told apart by their coordinates.
  // Only the cells around the ports searched from are made (open ports are few): the other ports
  // cost one look-up each.
  std::unordered_multimap<std::uint64_t, Cell> cells;
  cells.reserve(9 * from.size());
  const auto find_cell = [&](std::int64_t x, std::int64_t y) -> Cell* {
    const auto [begin, end] = cells.equal_range(key(x, y));
    for (auto it = begin; it != end; ++it) {
      if (it->second.x == x && it->second.y == y) return &it->second;
    }
    return nullptr;
  };
  for (const std::uint32_t p : from) {
    const PortFrame& f = ports[p].frame;
    if (!std::isfinite(f.x) || !std::isfinite(f.y)) continue;
    const std::int64_t x = cell_of(f.x);
    const std::int64_t y = cell_of(f.y);
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        // Neighbourhoods of nearby ports overlap; the look-up first keeps a cell from being made
        // twice, which would split its ports between two entries.
        if (find_cell(x + dx, y + dy) == nullptr) cells.emplace(key(x + dx, y + dy), Cell{x + dx, y + dy, {}});
      }
    }
  }
  for (std::uint32_t p = 0; p < ports.size(); ++p) {
    const PortFrame& f = ports[p].frame;
    if (!std::isfinite(f.x) || !std::isfinite(f.y)) continue;
    Cell* cell = find_cell(cell_of(f.x), cell_of(f.y));
    if (cell != nullptr) cell->ports.push_back(p);
  }
  for (std::size_t i = 0; i < from.size(); ++i) {
    const JointPort& port = ports[from[i]];
    if (!std::isfinite(port.frame.x) || !std::isfinite(port.frame.y)) continue;
    const std::int64_t x = cell_of(port.frame.x);
    const std::int64_t y = cell_of(port.frame.y);
    NearestPort& best = out[i];
    // A port within the point tolerance ends the search early: the inner break leaves its cell,
    // and this condition stops further columns.
    for (std::int64_t dx = -1; dx <= 1 && !(best.port != kNone && best.distance <= kPointTolerance); ++dx) {
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        const Cell* cell = find_cell(x + dx, y + dy);
        if (cell == nullptr) continue;
        for (const std::uint32_t other : cell->ports) {
          // Skips the port itself along with its siblings, since a port's own instance is no
          // candidate.
          if (ports[other].instance == port.instance) continue;
          const double d = std::hypot(ports[other].frame.x - port.frame.x, ports[other].frame.y - port.frame.y);
          if (!(d <= reach)) continue;
          // Cells are not visited in port order, so equal distances are settled by the lower
          // index: of ports 7 and 3, both 2.0 away, 3 is kept.
          if (best.port == kNone || d < best.distance || (d == best.distance && other < best.port)) best = {other, d};
          if (d <= kPointTolerance) break;
        }
      }
    }
  }
  return out;
}

// The distance, angle and widths come from a and b, so these must be the frames of the chain ends
// and not of the named ports when unnamed instances lie between. With a count of 0 the end's name
// is not used and the named port stands alone.
std::string chain_diagnosis_text(const std::string& first, const std::string& first_end, std::uint32_t first_unnamed,
                                 const std::string& second, const std::string& second_end, std::uint32_t second_unnamed,
                                 const PortFrame& a, const PortFrame& b) {
  const PairGeometry g = pair_geometry(a, b);
  std::string text = first_unnamed == 0 ? quoted_text(first)
                                        : "after " + count_text(first_unnamed) + " from " + quoted_text(first) + ", " +
                                              quoted_text(first_end);
  text += " is " + micrometres(g.distance) + " µm from ";
  text += second_unnamed == 0 ? quoted_text(second)
                              : quoted_text(second_end) + " (after " + count_text(second_unnamed) + " from " +
                                    quoted_text(second) + ")";
  text += ", directions " + degrees(g.angle) + "° apart, widths " + micrometres(a.width) + " and " +
          micrometres(b.width) + " µm";
  return text;
}

// The widths are printed in argument order, the open port's first, so swapping the frames would
// attribute them wrongly.
std::string nearest_port_text(const std::string& nearest, const PortFrame& open, const PortFrame& other) {
  const PairGeometry g = pair_geometry(open, other);
  return "nearest: " + quoted_text(nearest) + " " + micrometres(g.distance) + " µm away, directions " +
         degrees(g.angle) + "° apart, widths " + micrometres(open.width) + " and " + micrometres(other.width) + " µm";
}

}  // namespace photonyx::lvs
