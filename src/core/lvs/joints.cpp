#include "core/lvs/joints.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/common/errors.hpp"

namespace photonyx::lvs {
namespace {

using extraction::kNone;

// A grid cell: the floor of each coordinate divided by the cell's width. 64 bits, since a cell of
// kPointTolerance (1e-6 µm) over a layout of centimetres has 10^10 cells a side; far beyond, the
// cells clamp (and only the search's speed suffers).
struct CellKey {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const CellKey&, const CellKey&) = default;
  friend bool operator<(const CellKey& a, const CellKey& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }
};

struct CellKeyHash {
  std::size_t operator()(const CellKey& k) const noexcept {
    auto mix = [](std::uint64_t v) {
      v ^= v >> 33;
      v *= 0xff51afd7ed558ccdULL;
      v ^= v >> 33;
      v *= 0xc4ceb9fe1a85ec53ULL;
      v ^= v >> 33;
      return v;
    };
    return static_cast<std::size_t>(
        mix(static_cast<std::uint64_t>(k.x) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(k.y)));
  }
};

std::int64_t cell_coordinate(double value, double width) {
  constexpr double limit = 4.0e18;
  const double c = std::floor(value / width);
  return static_cast<std::int64_t>(std::clamp(c, -limit, limit));
}

}  // namespace

std::vector<JointPort> joint_ports(const extraction::LayoutSnapshot& snapshot, const extraction::Pairing& pairing,
                                   const std::vector<std::vector<std::optional<PortFrame>>>& child_frames) {
  std::unordered_map<std::string_view, std::uint32_t> circuit_by_name;
  for (std::uint32_t c = 0; c < snapshot.circuit_names.size(); ++c) {
    circuit_by_name.emplace(snapshot.circuit_names[c], c);
  }
  std::vector<std::uint32_t> subcircuit_of(snapshot.instances.size(), kNone);
  for (std::size_t k = 0; k < pairing.instances.size(); ++k) {
    subcircuit_of[pairing.instances[k]] = pairing.subcircuits[k];
  }
  const extraction::PinNets pins = extraction::pin_nets(snapshot);

  std::vector<JointPort> ports;
  ports.reserve(pins.net.size());
  for (std::uint32_t i = 0; i < snapshot.instances.size(); ++i) {
    const extraction::Instance& inst = snapshot.instances[i];
    const std::uint32_t sc = subcircuit_of[i];
    std::uint32_t circuit = kNone;
    if (sc != kNone) {
      circuit = snapshot.subcircuits[sc].circuit;
    } else if (const auto found = inst.cell < snapshot.cell_names.size()
                                      ? circuit_by_name.find(snapshot.cell_names[inst.cell])
                                      : circuit_by_name.end();
               found != circuit_by_name.end()) {
      circuit = found->second;
    }
    if (circuit == kNone || circuit >= child_frames.size()) continue;
    const std::vector<std::optional<PortFrame>>& frames = child_frames[circuit];
    const std::size_t count = std::min(frames.size(), snapshot.circuits[circuit].ids.size());
    for (std::uint32_t p = 0; p < count; ++p) {
      if (!frames[p].has_value()) continue;
      JointPort port;
      port.frame = place_port(inst.trans, *frames[p]);
      port.instance = i;
      port.pin = p;
      port.circuit = circuit;
      port.net = sc == kNone ? kNone : pins.net[pins.first[sc] + p];
      ports.push_back(port);
    }
  }
  return ports;
}

std::vector<PortPair> net_joints(std::span<const JointPort> ports) {
  std::uint32_t nets = 0;
  for (const JointPort& p : ports) {
    if (p.net != kNone) nets = std::max(nets, p.net + 1);
  }
  std::vector<std::uint32_t> first_on(nets, kNone);
  std::vector<PortPair> joints;
  for (std::uint32_t i = 0; i < ports.size(); ++i) {
    const std::uint32_t net = ports[i].net;
    if (net == kNone) continue;
    if (first_on[net] == kNone) {
      first_on[net] = i;
    } else {
      joints.push_back({first_on[net], i});
    }
  }
  return joints;
}

std::vector<PortPair> width_mismatches(std::span<const JointPort> ports) {
  std::vector<PortPair> pairs;
  for (const PortPair& joint : net_joints(ports)) {
    // NaN widths compare unequal to everything: such a port has no width to match.
    const double a = ports[joint.first].frame.width, b = ports[joint.second].frame.width;
    if (!(std::abs(a - b) <= kWidthTolerance)) pairs.push_back(joint);
  }
  return pairs;
}

NearMissSearch near_misses(std::span<const JointPort> ports, double tolerance, std::size_t limit) {
  if (!std::isfinite(tolerance) || tolerance < 0.0) {
    throw ValueError("the near-miss tolerance must be a finite number of micrometres, at least 0, not " +
                     micrometres(tolerance));
  }
  const double width = std::max(tolerance, kPointTolerance);
  // Floating-point noise of a distance computed from coordinates near `width` apart.
  const double reach = width + kPointTolerance * 1e-3;

  // A port meets neither the ports of its own instance nor those of its own net. Within a grid
  // cell the entries are ordered so that each of the two is skipped in whole runs, never port by
  // port: by instance, and within an instance by net, so that an instance's ports are one run and
  // its ports on one net a run inside it. The instances whose ports in the cell all lie on one net
  // (the common case: a waveguide end joined to its neighbour) come first, ordered by that net, so
  // that a port skips every instance that holds only its own net in one jump too. Each examined
  // entry after those jumps is then a candidate pair, and the search costs time linear in the ports
  // and the candidates, whatever one instance or one net holds.
  struct Entry {
    CellKey cell;
    std::uint32_t key;  // the one net of the instance's ports in this cell, or kNone
    std::uint32_t instance;
    std::uint32_t net;
    std::uint32_t port;
  };
  auto by_cell_instance_net = [](const Entry& a, const Entry& b) {
    if (!(a.cell == b.cell)) return a.cell < b.cell;
    if (a.instance != b.instance) return a.instance < b.instance;
    if (a.net != b.net) return a.net < b.net;
    return a.port < b.port;
  };
  std::vector<Entry> entries;
  entries.reserve(ports.size());
  for (std::uint32_t i = 0; i < ports.size(); ++i) {
    const PortFrame& f = ports[i].frame;
    if (!std::isfinite(f.x) || !std::isfinite(f.y)) continue;
    entries.push_back(
        {{cell_coordinate(f.x, width), cell_coordinate(f.y, width)}, kNone, ports[i].instance, ports[i].net, i});
  }
  std::sort(entries.begin(), entries.end(), by_cell_instance_net);
  auto same_group = [&](std::size_t a, std::size_t b) {
    return entries[a].cell == entries[b].cell && entries[a].instance == entries[b].instance;
  };
  for (std::size_t e = 0; e < entries.size();) {
    std::size_t end = e + 1;
    while (end < entries.size() && same_group(e, end)) ++end;
    // Sorted by net within the group: one net when the first and the last agree.
    const std::uint32_t net = entries[e].net;
    const std::uint32_t key = net != kNone && entries[end - 1].net == net ? net : kNone;
    for (std::size_t k = e; k < end; ++k) entries[k].key = key;
    e = end;
  }
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (!(a.cell == b.cell)) return a.cell < b.cell;
    if (a.key != b.key) return a.key < b.key;
    return by_cell_instance_net(a, b);
  });
  // For each entry, the end of its instance's run, of its net's run within that, and of the run of
  // instances that hold only its key's net (kNone: no such run, the entry's own end).
  const auto n = static_cast<std::uint32_t>(entries.size());
  std::vector<std::uint32_t> group_end(n);
  std::vector<std::uint32_t> net_end(n);
  std::vector<std::uint32_t> key_end(n);
  for (std::uint32_t e = n; e-- > 0;) {
    const Entry& here = entries[e];
    const bool next = e + 1 < n && entries[e + 1].cell == here.cell;
    const bool group = next && entries[e + 1].instance == here.instance && entries[e + 1].key == here.key;
    group_end[e] = group ? group_end[e + 1] : e + 1;
    net_end[e] = group && here.net != kNone && entries[e + 1].net == here.net ? net_end[e + 1] : e + 1;
    key_end[e] = next && here.key != kNone && entries[e + 1].key == here.key ? key_end[e + 1] : e + 1;
  }
  struct Range {
    std::uint32_t begin;
    std::uint32_t end;
  };
  std::unordered_map<CellKey, Range, CellKeyHash> cells;
  cells.reserve(entries.size());
  std::vector<Range> ranges;
  for (std::uint32_t e = 0; e < n;) {
    std::uint32_t end = e + 1;
    while (end < n && entries[end].cell == entries[e].cell) ++end;
    cells.emplace(entries[e].cell, Range{e, end});
    ranges.push_back({e, end});
    e = end;
  }

  NearMissSearch result;
  // The entries of [from, to) that `a` may pair with; in its own cell (`after`) each pair is kept
  // from its earlier entry only.
  auto visit = [&](std::uint32_t a, std::uint32_t from, std::uint32_t to, bool after) {
    const Entry& ea = entries[a];
    const JointPort& pa = ports[ea.port];
    for (std::uint32_t b = from; b < to;) {
      const Entry& eb = entries[b];
      if (eb.instance == ea.instance) {
        b = group_end[b];
        continue;
      }
      if (ea.net != kNone && eb.key == ea.net) {
        b = key_end[b];
        continue;
      }
      if (ea.net != kNone && eb.net == ea.net) {
        b = net_end[b];
        continue;
      }
      ++b;
      ++result.examined;
      if (after && b - 1 < a) continue;
      const JointPort& pb = ports[eb.port];
      if (!(std::hypot(pb.frame.x - pa.frame.x, pb.frame.y - pa.frame.y) <= reach)) continue;
      if (result.pairs.size() == limit) {
        result.truncated = true;
        return false;
      }
      result.pairs.push_back({std::min(ea.port, eb.port), std::max(ea.port, eb.port)});
    }
    return true;
  };
  // Each pair of cells once: a cell with itself and with the four neighbours that come after it.
  constexpr std::int64_t kForward[4][2] = {{0, 1}, {1, -1}, {1, 0}, {1, 1}};
  for (const Range& range : ranges) {
    const CellKey here = entries[range.begin].cell;
    Range neighbours[4];
    int found = 0;
    for (const auto& step : kForward) {
      const auto it = cells.find({here.x + step[0], here.y + step[1]});
      if (it != cells.end()) neighbours[found++] = it->second;
    }
    for (std::uint32_t a = range.begin; a < range.end; ++a) {
      if (!visit(a, range.begin, range.end, true)) break;
      bool go_on = true;
      for (int k = 0; k < found && go_on; ++k) go_on = visit(a, neighbours[k].begin, neighbours[k].end, false);
      if (!go_on) break;
    }
    if (result.truncated) break;
  }
  std::sort(result.pairs.begin(), result.pairs.end(), [](const PortPair& a, const PortPair& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  return result;
}

}  // namespace photonyx::lvs
