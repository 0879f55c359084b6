/*
 * Finds points where three or more ports meet, and joined ports whose cross-sections differ. The
 * first check sorts the ports by grid cell, merges close pairs in a disjoint-set forest and reads
 * the groups back in port order; the second filters the pairs that net_joints gives. Both return
 * positions into the caller's `ports` and keep no state between calls.
 */
#include "core/lvs/joint_checks.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "core/common/errors.hpp"

namespace photonyx::lvs {
namespace {

using extraction::kNone;

struct Cell {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
  friend auto operator<=>(const Cell&, const Cell&) = default;
};

// The clamp keeps the cast defined for huge quotients and leaves room for the neighbour steps of
// 1. NaN would pass through it, so callers drop non-finite values first. Floor, not truncation,
// keeps cells equally wide across zero: -0.0004 at width 0.001 gives -1, not 0.
std::int64_t coordinate(double value, double width) {
  constexpr double limit = 4.0e18;
  return static_cast<std::int64_t>(std::clamp(std::floor(value / width), -limit, limit));
}

class Groups {
 public:
  explicit Groups(std::size_t n) : parent_(n), size_(n, 1) { std::iota(parent_.begin(), parent_.end(), 0U); }

  // Halves the path as it climbs, so later lookups are shorter.
  std::uint32_t find(std::uint32_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    // The smaller tree goes under the larger, which keeps paths short. Only a root's size is kept
    // up to date, hence the find in size_of.
    if (size_[a] < size_[b]) std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
  }
  std::uint32_t size_of(std::uint32_t i) { return size_[find(i)]; }

 private:
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint32_t> size_;
};

}  // namespace

std::vector<std::vector<std::uint32_t>> crowded_joints(std::span<const JointPort> ports, double tolerance) {
  if (!std::isfinite(tolerance) || tolerance < 0.0) {
    throw ValueError("the crowded-joint tolerance must be a finite number of micrometres, at least 0, not " +
                     micrometres(tolerance));
  }
  // The lower bound also prevents a division by zero at tolerance 0. With cells as wide as the
  // search distance, ports within reach are at most one cell apart on each axis.
  const double width = std::max(tolerance, kPointTolerance);
  // The ports sorted by grid cell: the ports of one cell form a run, found by binary search.
  struct Entry {
    Cell cell;
    std::uint32_t port;
  };
  std::vector<Entry> entries;
  entries.reserve(ports.size());
  for (std::uint32_t i = 0; i < ports.size(); ++i) {
    const PortFrame& f = ports[i].frame;
    // A port skipped here stays a group of one and is never reported.
    if (!std::isfinite(f.x) || !std::isfinite(f.y)) continue;
    entries.push_back({{coordinate(f.x, width), coordinate(f.y, width)}, i});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.cell != b.cell ? a.cell < b.cell : a.port < b.port; });
  auto run_of = [&](const Cell& c) {
    return std::equal_range(entries.begin(), entries.end(), Entry{c, 0},
                            [](const Entry& a, const Entry& b) { return a.cell < b.cell; });
  };
  Groups groups(ports.size());
  for (const Entry& e : entries) {
    const PortFrame& a = ports[e.port].frame;
    // Each pair once: the neighbours at or after this cell in the grid's order.
    for (std::int64_t dx = 0; dx <= 1; ++dx) {
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        // The cell below reaches this one through its own step (0, 1).
        if (dx == 0 && dy < 0) continue;
        const auto [begin, end] = run_of({e.cell.x + dx, e.cell.y + dy});
        for (auto it = begin; it != end; ++it) {
          if (dx == 0 && dy == 0 && it->port <= e.port) continue;
          const PortFrame& b = ports[it->port].frame;
          // Closeness chains: at width 0.001, ports at x = 0, 0.0008 and 0.0016 form one group,
          // though the outer two are 0.0016 apart.
          if (std::hypot(a.x - b.x, a.y - b.y) <= width) groups.join(e.port, it->port);
        }
      }
    }
  }
  std::vector<std::vector<std::uint32_t>> out;
  std::vector<std::uint32_t> slot(ports.size(), kNone);  // group root -> position in out
  for (std::uint32_t i = 0; i < ports.size(); ++i) {
    if (groups.size_of(i) < 3) continue;
    const std::uint32_t root = groups.find(i);
    if (slot[root] == kNone) {
      slot[root] = static_cast<std::uint32_t>(out.size());
      out.emplace_back();
    }
    out[slot[root]].push_back(i);
  }
  return out;
}

std::vector<PortPair> cross_section_mismatches(std::span<const JointPort> ports,
                                               std::span<const std::uint32_t> cross_sections) {
  if (cross_sections.size() != ports.size()) {
    std::string message = "cross_section_mismatches: ";
    message += std::to_string(cross_sections.size());
    message += " cross-sections for ";
    message += std::to_string(ports.size());
    message += " ports";
    throw ValueError(message);
  }
  std::vector<PortPair> pairs;
  for (const PortPair& joint : net_joints(ports)) {
    const std::uint32_t first = joint.first, i = joint.second;
    // A NaN width makes this false, so such a pair is not reported here.
    const bool equal_widths = std::abs(ports[first].frame.width - ports[i].frame.width) <= kWidthTolerance;
    const bool known = cross_sections[first] != kNone && cross_sections[i] != kNone;
    if (equal_widths && known && cross_sections[first] != cross_sections[i]) pairs.push_back(joint);
  }
  return pairs;
}

}  // namespace photonyx::lvs
