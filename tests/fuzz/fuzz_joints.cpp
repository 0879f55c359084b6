// libFuzzer target over the check's joint checks and mismatch finders (src/core/lvs): the ports of a
// snapshot's instances, joints of two widths, the near-miss grid search, the geometry and texts of
// a pair of ports, and the component and port mismatches of two records. The bytes choose ports
// (clustered, so that near misses and shared nets are common, or with NaN, infinities and 1e300),
// a snapshot, a tolerance and two records. Any input may be refused with the core's typed errors;
// what it must never do is crash, read out of bounds, overflow a conversion, or break these:
//   - the grid search finds exactly the pairs an all-pairs search finds (ports of two instances, no
//     net joining them, at most the tolerance apart), within the floating-point noise of the cell
//     width and where the coordinates are within 2^32 cells of the origin (beyond, a cell of x/w
//     holds less than one cell's precision); it finds no pair the all-pairs search does not, ever,
//     and stops at its limit only when there are more pairs;
//   - joints of two widths are those a naive search finds: each later port of a net whose width
//     differs from the net's first port's;
//   - a placed port's angle lies in [0, 360) and the angle between two ports in [0, 180] wherever
//     the angles are finite; texts and cross-lines take NaN, infinities and 1e300;
//   - the mismatch finders take any two records, and every mismatch they give points into them.
// A violation aborts (__builtin_trap), which libFuzzer reports with the input.
//
//   scripts/test.sh builds it with Clang (cmake -DPHOTONYX_FUZZ=ON) and runs it beside fuzz_reference.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors.hpp"
#include "core/common/value.hpp"
#include "core/lvs/connectivity.hpp"
#include "core/lvs/joint_checks.hpp"
#include "core/lvs/joints.hpp"
#include "core/lvs/mismatches.hpp"
#include "core/lvs/port_pairs.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::lvs;
using extraction::kNone;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  __builtin_trap();
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A number the layout may hold, or one it should not: NaN, infinities, 1e300, the smallest ones.
double wild(FuzzedDataProvider& in) {
  static constexpr double kOdd[] = {kNaN, kInf, -kInf, 1e300, -1e300, 1e-300, 5e-324, -0.0, 0.0, 1e18, 4e18};
  if (in.ConsumeBool()) return kOdd[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kOdd) - 1)];
  return in.ConsumeFloatingPoint<double>();
}

// A coordinate near one of a few points: ports that nearly meet are the rule, not the exception.
double near_point(FuzzedDataProvider& in, double tolerance) {
  static constexpr double kBase[] = {0.0, 10.0, -3.5, 1234.5, 1e4};
  const double base = kBase[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kBase) - 1)];
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return base;
    case 1: return base + in.ConsumeFloatingPointInRange(-2.0, 2.0) * std::max(tolerance, kPointTolerance);
    case 2: return base + static_cast<double>(in.ConsumeIntegralInRange(-3, 3)) * std::max(tolerance, kPointTolerance);
    default: return in.ConsumeFloatingPointInRange(-1e4, 1e4);
  }
}

double some_angle(FuzzedDataProvider& in, bool wild_values) {
  if (wild_values && in.ConsumeBool()) return wild(in);
  if (in.ConsumeBool()) return 90.0 * in.ConsumeIntegralInRange(-8, 8);
  return in.ConsumeFloatingPointInRange(-1000.0, 1000.0);
}

double some_width(FuzzedDataProvider& in, bool wild_values) {
  static constexpr double kWidths[] = {0.5, 0.5 + 1e-10, 0.5 + 1e-8, 0.45, 0.0, 2.0};
  if (wild_values && in.ConsumeBool()) return wild(in);
  return kWidths[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kWidths) - 1)];
}

PortFrame some_frame(FuzzedDataProvider& in, double tolerance, bool wild_values) {
  PortFrame f;
  f.x = wild_values && in.ConsumeBool() ? wild(in) : near_point(in, tolerance);
  f.y = wild_values && in.ConsumeBool() ? wild(in) : near_point(in, tolerance);
  f.angle = some_angle(in, wild_values);
  f.mirror = in.ConsumeBool();
  f.width = some_width(in, wild_values);
  return f;
}

// ---- the near-miss grid search against all pairs ---------------------------------------------------

bool joinable(const JointPort& a, const JointPort& b) {
  return a.instance != b.instance && !(a.net == b.net && a.net != kNone) && std::isfinite(a.frame.x) &&
         std::isfinite(a.frame.y) && std::isfinite(b.frame.x) && std::isfinite(b.frame.y);
}

double distance(const JointPort& a, const JointPort& b) {
  return std::hypot(b.frame.x - a.frame.x, b.frame.y - a.frame.y);
}

void check_near_misses(const std::vector<JointPort>& ports, double tolerance, std::size_t limit) {
  const bool valid = std::isfinite(tolerance) && tolerance >= 0.0;
  NearMissSearch found;
  try {
    found = near_misses(ports, tolerance, limit);
  } catch (const ValueError&) {
    require(!valid, "a valid tolerance is taken");
    return;
  }
  require(valid, "an invalid tolerance is refused");
  const double width = std::max(tolerance, kPointTolerance);
  const double reach = width + kPointTolerance * 1e-3;
  // Within this much of the cell width a pair may be found or not: rounding of x / width.
  const double sure = width * (1.0 - std::ldexp(1.0, -19));
  const double cells = std::ldexp(width, 32);
  bool gridded = true;  // every finite coordinate within 2^32 cells of the origin
  for (const JointPort& p : ports) {
    if (std::isfinite(p.frame.x) && std::isfinite(p.frame.y)) {
      gridded = gridded && std::abs(p.frame.x) <= cells && std::abs(p.frame.y) <= cells;
    }
  }

  std::set<std::pair<std::uint32_t, std::uint32_t>> got;
  for (std::size_t k = 0; k < found.pairs.size(); ++k) {
    const PortPair& p = found.pairs[k];
    require(p.first < p.second && p.second < ports.size(), "a pair is two ports in order");
    if (k > 0) {
      const PortPair& q = found.pairs[k - 1];
      require(q.first < p.first || (q.first == p.first && q.second < p.second), "pairs are sorted, once each");
    }
    const JointPort& a = ports[p.first];
    const JointPort& b = ports[p.second];
    require(joinable(a, b), "a near miss joins two instances that no net joins");
    require(distance(a, b) <= reach, "a near miss lies within the tolerance");
    got.emplace(p.first, p.second);
  }
  std::size_t within_reach = 0;
  std::size_t surely = 0;
  bool missed = false;
  for (std::uint32_t i = 0; i < ports.size(); ++i) {
    for (std::uint32_t j = i + 1; j < ports.size(); ++j) {
      if (!joinable(ports[i], ports[j])) continue;
      const double d = distance(ports[i], ports[j]);
      if (d <= reach) ++within_reach;
      if (d <= sure) {
        ++surely;
        missed = missed || got.count({i, j}) == 0;
      }
    }
  }
  if (found.truncated) {
    require(found.pairs.size() == limit, "a truncated search holds its limit of pairs");
    require(within_reach > limit, "a search is truncated only when there are more pairs");
    return;
  }
  require(found.pairs.size() <= limit, "a search holds at most its limit");
  if (gridded) {
    require(!missed, "the grid search finds every pair the all-pairs search finds");
    require(surely <= limit, "a search with more pairs than its limit says it is truncated");
  }
}

// Each port of a net after the net's first, with that first port, found by a scan of the ports
// before it (quadratic, and plainly right).
std::vector<PortPair> naive_joints(const std::vector<JointPort>& ports) {
  std::vector<PortPair> joints;
  for (std::uint32_t i = 0; i < ports.size(); ++i) {
    if (ports[i].net == kNone) continue;
    std::uint32_t first = i;
    for (std::uint32_t j = 0; j < i && first == i; ++j) {
      if (ports[j].net == ports[i].net) first = j;
    }
    if (first == i) continue;
    joints.push_back({first, i});
  }
  return joints;
}

// ---- joints of two widths against a naive search -------------------------------------------------

void check_width_mismatches(const std::vector<JointPort>& ports) {
  std::vector<PortPair> naive;
  for (const auto& [first, i] : naive_joints(ports)) {
    if (!(std::abs(ports[first].frame.width - ports[i].frame.width) <= kWidthTolerance)) naive.push_back({first, i});
  }
  require(width_mismatches(ports) == naive, "joints of two widths are what a naive search finds");
}

// ---- crowded joints and cross-sections against all pairs -----------------------------------------

void check_crowded_joints(const std::vector<JointPort>& ports, double tolerance) {
  const bool valid = std::isfinite(tolerance) && tolerance >= 0.0;
  std::vector<std::vector<std::uint32_t>> groups;
  try {
    groups = crowded_joints(ports, tolerance);
  } catch (const ValueError&) {
    require(!valid, "a valid tolerance is taken");
    return;
  }
  require(valid, "an invalid tolerance is refused");
  const double width = std::max(tolerance, kPointTolerance);
  const double reach = width * (1.0 + 1e-9);
  const double sure = width * (1.0 - std::ldexp(1.0, -19));
  auto placed = [](const JointPort& p) { return std::isfinite(p.frame.x) && std::isfinite(p.frame.y); };
  // Far from the origin, x / width rounds by more than a cell: a close pair may then be missed.
  const double cells = std::ldexp(width, 32);
  bool gridded = true;
  for (const JointPort& p : ports) {
    if (placed(p)) gridded = gridded && std::abs(p.frame.x) <= cells && std::abs(p.frame.y) <= cells;
  }
  std::vector<std::uint32_t> group_of(ports.size(), kNone);
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    require(groups[g].size() >= 3, "a crowded joint holds three ports or more");
    require(g == 0 || groups[g - 1].front() < groups[g].front(), "groups are ordered by their first port");
    for (std::size_t k = 0; k < groups[g].size(); ++k) {
      const std::uint32_t p = groups[g][k];
      require(p < ports.size() && placed(ports[p]), "a group holds ports with a place");
      require(k == 0 || groups[g][k - 1] < p, "a group's ports are in order, once each");
      require(group_of[p] == kNone, "a port is in one group at most");
      group_of[p] = g;
    }
  }
  // Every pair surely close is in one group when either is in one; a grouped port has a close one
  // in its group.
  for (std::uint32_t i = 0; i < ports.size(); ++i) {
    if (!placed(ports[i])) continue;
    bool close_in_group = false;
    for (std::uint32_t j = 0; j < ports.size(); ++j) {
      if (i == j || !placed(ports[j])) continue;
      const double d = distance(ports[i], ports[j]);
      if (gridded && d <= sure && (group_of[i] != kNone || group_of[j] != kNone)) {
        require(group_of[i] == group_of[j], "two close ports are in one group");
      }
      close_in_group = close_in_group || (d <= reach && group_of[i] != kNone && group_of[i] == group_of[j]);
    }
    require(group_of[i] == kNone || close_in_group, "a grouped port lies close to another of its group");
  }
}

void check_cross_sections(const std::vector<JointPort>& ports, FuzzedDataProvider& in) {
  std::vector<std::uint32_t> cross_sections;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    cross_sections.push_back(in.ConsumeBool() ? kNone : in.ConsumeIntegralInRange<std::uint32_t>(0, 2));
  }
  std::vector<PortPair> naive;
  for (const auto& [first, i] : naive_joints(ports)) {
    const bool equal = std::abs(ports[first].frame.width - ports[i].frame.width) <= kWidthTolerance;
    if (equal && cross_sections[first] != kNone && cross_sections[i] != kNone &&
        cross_sections[first] != cross_sections[i]) {
      naive.push_back({first, i});
    }
  }
  require(cross_section_mismatches(ports, cross_sections) == naive,
          "cross-section mismatches are what a naive search finds");
}

// ---- geometry and texts --------------------------------------------------------------------------

void check_pair(const PortFrame& a, const PortFrame& b) {
  const PairGeometry g = pair_geometry(a, b);
  // (Angles whose difference overflows, near 1e308 degrees, have none between them.)
  if (std::isfinite(a.angle) && std::isfinite(b.angle) && std::isfinite(b.angle - a.angle)) {
    require(g.angle >= 0.0 && g.angle <= 180.0, "the angle between two ports lies in [0, 180]");
  }
  const std::string text = diagnosis_text(a, b);
  require(text.rfind("ports ", 0) == 0, "a diagnosis says what it is of");
  const Segment s = cross_line(a);
  // Finite, and far from the largest double (whose half-width beside it overflows).
  const auto modest = [](double v) { return std::abs(v) <= 1e300; };
  if (modest(a.x) && modest(a.y) && std::isfinite(a.angle) && modest(a.width)) {
    require(std::isfinite(s.x1) && std::isfinite(s.y1) && std::isfinite(s.x2) && std::isfinite(s.y2),
            "a port of modest numbers has a finite cross-line");
  }
  for (const double v : {a.x, a.width, g.distance, b.angle}) {
    const std::string um = micrometres(v);
    const std::string deg = degrees(v);
    require(!um.empty() && !deg.empty(), "every number has a text");
    if (std::isnan(v)) require(um == "nan" && deg == "nan", "NaN shows as nan");
  }
}

extraction::Transformation some_transformation(FuzzedDataProvider& in, bool wild_values) {
  extraction::Transformation t;
  t.x = wild_values && in.ConsumeBool() ? wild(in) : in.ConsumeFloatingPointInRange(-1e4, 1e4);
  t.y = wild_values && in.ConsumeBool() ? wild(in) : in.ConsumeFloatingPointInRange(-1e4, 1e4);
  t.angle = some_angle(in, wild_values);
  t.magnification = wild_values && in.ConsumeBool() ? wild(in) : (in.ConsumeBool() ? 1.0 : 2.0);
  t.mirror = in.ConsumeBool();
  return t;
}

void check_placed(const PortFrame& placed, const extraction::Transformation& t, const PortFrame& local) {
  // (As for a pair: angles whose sum overflows have no angle placed.)
  if (std::isfinite(t.angle + (t.mirror ? -local.angle : local.angle))) {
    require(placed.angle >= 0.0 && placed.angle < 360.0, "a placed port's angle lies in [0, 360)");
  }
}

// ---- a snapshot's ports ----------------------------------------------------------------------------

// A snapshot as the extraction makes one: every index within its list.
extraction::LayoutSnapshot some_snapshot(FuzzedDataProvider& in, bool wild_values) {
  extraction::LayoutSnapshot s;
  const std::size_t circuits = in.ConsumeIntegralInRange<std::size_t>(1, 4);
  for (std::size_t c = 0; c < circuits; ++c) {
    s.circuit_names.push_back("c" + std::to_string(in.ConsumeIntegralInRange(0, 5)));
    extraction::CircuitPins pins;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t p = 0; p < n; ++p) {
      pins.ids.push_back(in.ConsumeBool() ? static_cast<std::int64_t>(p) : in.ConsumeIntegralInRange(-2, 6));
      pins.names.push_back("o" + std::to_string(p + 1));
    }
    s.circuits.push_back(std::move(pins));
  }
  const std::size_t cells = in.ConsumeIntegralInRange<std::size_t>(1, 4);
  for (std::size_t c = 0; c < cells; ++c) s.cell_names.push_back("c" + std::to_string(in.ConsumeIntegralInRange(0, 5)));
  s.pin_names = {"x1", "x2"};
  const std::size_t subcircuits = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t k = 0; k < subcircuits; ++k) {
    extraction::Subcircuit sc;
    sc.name = "s" + std::to_string(k);
    sc.trans = some_transformation(in, wild_values);
    sc.circuit = in.ConsumeIntegralInRange<std::uint32_t>(0, static_cast<std::uint32_t>(circuits - 1));
    s.subcircuits.push_back(sc);
  }
  const std::size_t instances = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t k = 0; k < instances; ++k) {
    extraction::Instance inst;
    // Often where a subcircuit stands, so that they pair.
    inst.trans = !s.subcircuits.empty() && in.ConsumeBool()
                     ? s.subcircuits[in.ConsumeIntegralInRange<std::size_t>(0, s.subcircuits.size() - 1)].trans
                     : some_transformation(in, wild_values);
    inst.cell = in.ConsumeIntegralInRange<std::uint32_t>(0, static_cast<std::uint32_t>(cells - 1));
    s.instances.push_back(inst);
  }
  const std::size_t nets = in.ConsumeIntegralInRange<std::size_t>(0, 5);
  for (std::size_t n = 0; n < nets; ++n) {
    const std::size_t refs = in.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t r = 0; r < refs && !s.subcircuits.empty(); ++r) {
      extraction::PinRef ref;
      ref.subcircuit = in.ConsumeIntegralInRange<std::uint32_t>(0, static_cast<std::uint32_t>(subcircuits - 1));
      const std::size_t pins = s.circuits[s.subcircuits[ref.subcircuit].circuit].ids.size();
      if (pins > 0 && in.ConsumeBool()) {
        ref.pin = in.ConsumeIntegralInRange<std::uint32_t>(0, static_cast<std::uint32_t>(pins - 1));
      } else {
        ref.name = in.ConsumeIntegralInRange<std::uint32_t>(0, 1);
      }
      s.nets.add_ref(ref);
    }
    if (in.ConsumeBool()) s.nets.add_cell_pin("o1");
    s.nets.close_net();
  }
  return s;
}

void check_joint_ports(FuzzedDataProvider& in, bool wild_values) {
  const extraction::LayoutSnapshot snapshot = some_snapshot(in, wild_values);
  const extraction::Pairing pairing = extraction::pair_by_placement(snapshot);
  require(pairing.instances.size() == pairing.subcircuits.size(), "a pairing pairs");
  std::vector<std::vector<std::optional<PortFrame>>> frames(snapshot.circuits.size());
  for (std::size_t c = 0; c < frames.size(); ++c) {
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, snapshot.circuits[c].ids.size() + 1);
    for (std::size_t p = 0; p < n; ++p) {
      frames[c].push_back(in.ConsumeBool() ? std::optional<PortFrame>(some_frame(in, 0.01, wild_values))
                                           : std::nullopt);
    }
  }
  const std::vector<JointPort> ports = joint_ports(snapshot, pairing, frames);
  for (const JointPort& p : ports) {
    require(p.instance < snapshot.instances.size(), "a port belongs to an instance");
    require(p.circuit < snapshot.circuits.size() && p.pin < snapshot.circuits[p.circuit].ids.size(),
            "a port is a pin of its circuit");
    require(p.net == kNone || p.net < snapshot.nets.size(), "a port's net is one of the snapshot's");
    const auto& local = frames[p.circuit][p.pin];
    require(local.has_value(), "a port has a frame");
    check_placed(p.frame, snapshot.instances[p.instance].trans, *local);
  }
  check_width_mismatches(ports);
  check_near_misses(ports, 0.01, 64);
  check_crowded_joints(ports, 0.001);
}

// ---- records for the mismatch finders ----------------------------------------------------------------

Value some_value(FuzzedDataProvider& in, int depth) {
  static const char* const kTexts[] = {"mmi", "straight",  "a",         "b,o1",  "split,o2", "o1",
                                       "o2",  "component", "instances", "ports", ""};
  switch (depth > 3 ? in.ConsumeIntegralInRange(0, 4) : in.ConsumeIntegralInRange(0, 6)) {
    case 0: return Value::none();
    case 1: return Value::integer(in.ConsumeIntegralInRange(-2, 2));
    case 2: return Value::real(wild(in));
    case 3: return Value::boolean(in.ConsumeBool());
    case 4: return Value::text(kTexts[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTexts) - 1)]);
    case 5: {
      Sequence s;
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
      for (std::size_t i = 0; i < n; ++i) s.push_back(some_value(in, depth + 1));
      return Value::sequence(std::move(s));
    }
    default: {
      Mapping m;
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
      for (std::size_t i = 0; i < n; ++i) {
        Value key =
            depth == 0 && in.ConsumeBool() ? Value::text(in.ConsumeBool() ? "instances" : "ports") : some_value(in, 4);
        m.insert_or_assign(std::move(key), some_value(in, depth + 1));
      }
      return Value::mapping(std::move(m));
    }
  }
}

bool points_into(const Value* p, const Value& record) {
  if (p == &record) return true;
  if (const Sequence* s = record.if_sequence()) {
    for (const Value& e : *s) {
      if (points_into(p, e)) return true;
    }
  } else if (const Mapping* m = record.if_mapping()) {
    for (const auto& e : *m) {
      if (points_into(p, e.key) || points_into(p, e.value)) return true;
    }
  }
  return false;
}

void check_mismatch_finders(FuzzedDataProvider& in) {
  const Value reference = some_value(in, 0);
  const Value layout = some_value(in, 0);
  for (const ComponentMismatch& m : component_mismatches(reference, layout)) {
    require(m.name != nullptr && m.layout != nullptr && m.reference != nullptr, "a component mismatch is whole");
    require(points_into(m.name, layout) && points_into(m.layout, layout) && points_into(m.reference, reference),
            "a component mismatch points into its records");
    (void)component_mismatch_text(m);
  }
  try {
    for (const PortMismatch& m : port_mismatches(reference, layout)) {
      require(m.port != nullptr, "a port mismatch names its port");
      require((m.layout_partner == nullptr) == (m.kind == PortDifference::OnlyInReference) &&
                  (m.reference_partner == nullptr) == (m.kind == PortDifference::OnlyInLayout),
              "a port mismatch has the partners its kind says");
      require(points_into(m.port, reference) || points_into(m.port, layout), "a port mismatch points into a record");
      (void)port_mismatch_text(m);
    }
  } catch (const TypeError&) {
    // A reference whose `ports` has neither form.
  }
  (void)quoted(reference);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool wild_values = in.ConsumeBool();
  static constexpr double kTolerances[] = {0.0, 1e-6, 0.001, 0.01, 0.1, 1.0, -1.0, kNaN, kInf};
  const double tolerance = in.ConsumeBool() ? kTolerances[in.ConsumeIntegralInRange<std::size_t>(0, 8)]
                                            : in.ConsumeFloatingPointInRange(0.0, 10.0);
  const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(0, 80);
  std::vector<JointPort> ports(in.ConsumeIntegralInRange<std::size_t>(0, 40));
  for (JointPort& p : ports) {
    p.frame = some_frame(in, std::isfinite(tolerance) ? tolerance : 0.01, wild_values);
    p.instance = in.ConsumeIntegralInRange<std::uint32_t>(0, 4);
    p.net = in.ConsumeIntegralInRange(0, 3) == 0 ? kNone : in.ConsumeIntegralInRange<std::uint32_t>(0, 5);
  }
  check_width_mismatches(ports);
  check_near_misses(ports, tolerance, limit);
  check_crowded_joints(ports, tolerance);
  check_cross_sections(ports, in);
  for (std::size_t i = 0; i + 1 < ports.size() && i < 8; ++i) check_pair(ports[i].frame, ports[i + 1].frame);
  const extraction::Transformation t = some_transformation(in, wild_values);
  const PortFrame local = some_frame(in, 0.01, wild_values);
  check_placed(place_port(t, local), t, local);
  check_joint_ports(in, wild_values);
  check_mismatch_finders(in);
  return 0;
}
