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

std::vector<PortPair> width_mismatches(std::span<const JointPort> ports) {
  std::uint32_t nets = 0;
  for (const JointPort& p : ports) {
    if (p.net != kNone) nets = std::max(nets, p.net + 1);
  }
  std::vector<std::uint32_t> first_on(nets, kNone);
  std::vector<PortPair> pairs;
  for (std::uint32_t i = 0; i < ports.size(); ++i) {
    const std::uint32_t net = ports[i].net;
    if (net == kNone) continue;
    if (first_on[net] == kNone) {
      first_on[net] = i;
      continue;
    }
    const JointPort& first = ports[first_on[net]];
    // NaN widths compare unequal to everything: such a port has no width to match.
    if (!(std::abs(first.frame.width - ports[i].frame.width) <= kWidthTolerance)) pairs.push_back({first_on[net], i});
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

  struct Entry {
    CellKey cell;
    std::uint32_t net;
    std::uint32_t port;
  };
  std::vector<Entry> entries;
  entries.reserve(ports.size());
  for (std::uint32_t i = 0; i < ports.size(); ++i) {
    const PortFrame& f = ports[i].frame;
    if (!std::isfinite(f.x) || !std::isfinite(f.y)) continue;
    entries.push_back({{cell_coordinate(f.x, width), cell_coordinate(f.y, width)}, ports[i].net, i});
  }
  // Within a cell, the ports of one net stand together, so that a port skips its own net's run.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (!(a.cell == b.cell)) return a.cell < b.cell;
    if (a.net != b.net) return a.net < b.net;
    return a.port < b.port;
  });
  // The end of each entry's run of one net within its cell (a port on no net is a run of its own).
  std::vector<std::uint32_t> run_end(entries.size());
  for (std::size_t e = entries.size(); e-- > 0;) {
    const bool continues = e + 1 < entries.size() && entries[e + 1].cell == entries[e].cell &&
                           entries[e + 1].net == entries[e].net && entries[e].net != kNone;
    run_end[e] = continues ? run_end[e + 1] : static_cast<std::uint32_t>(e + 1);
  }
  struct Range {
    std::uint32_t begin;
    std::uint32_t end;
  };
  std::unordered_map<CellKey, Range, CellKeyHash> cells;
  cells.reserve(entries.size());
  std::vector<Range> ranges;
  for (std::uint32_t e = 0; e < entries.size();) {
    std::uint32_t end = e + 1;
    while (end < entries.size() && entries[end].cell == entries[e].cell) ++end;
    cells.emplace(entries[e].cell, Range{e, end});
    ranges.push_back({e, end});
    e = end;
  }

  NearMissSearch result;
  auto visit = [&](std::uint32_t a, std::uint32_t from, std::uint32_t to) {
    const Entry& ea = entries[a];
    const JointPort& pa = ports[ea.port];
    for (std::uint32_t b = from; b < to;) {
      const Entry& eb = entries[b];
      if (eb.net == ea.net && ea.net != kNone) {
        b = run_end[b];
        continue;
      }
      ++b;
      const JointPort& pb = ports[eb.port];
      if (pb.instance == pa.instance) continue;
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
      // In its own cell, a port meets the ports after it, beyond its own net's run.
      if (!visit(a, a + 1, range.end)) break;
      bool go_on = true;
      for (int n = 0; n < found && go_on; ++n) go_on = visit(a, neighbours[n].begin, neighbours[n].end);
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
