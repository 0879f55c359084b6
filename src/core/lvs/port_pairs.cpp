#include "core/lvs/port_pairs.hpp"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

namespace photonyx::lvs {
namespace {

// cos and sin of an angle in degrees; exact for multiples of 90°, so that Manhattan layouts give
// coordinates without rounding noise (cos(90°) is 6e-17 in floating point).
struct Turn {
  double cos;
  double sin;
};

Turn turn(double degrees) {
  const double quarter = degrees / 90.0;
  if (std::isfinite(quarter) && quarter == std::floor(quarter)) {
    // The inner fmod may be negative, so 4 is added and the outer one folds the sum back: -90°
    // gives -1, then 3, hence {0, -1}; 450° gives 5, then 1, hence {0, 1}.
    switch (static_cast<long long>(std::fmod(std::fmod(quarter, 4.0) + 4.0, 4.0))) {
      case 0: return {1.0, 0.0};
      case 1: return {0.0, 1.0};
      case 2: return {-1.0, 0.0};
      default: return {0.0, -1.0};
    }
  }
  const double radians = degrees * std::numbers::pi / 180.0;
  return {std::cos(radians), std::sin(radians)};
}

// The angle in [0, 360).
double normalised(double degrees) {
  double a = std::fmod(degrees, 360.0);
  if (a < 0.0) a += 360.0;
  // A tiny negative angle such as -1e-20 plus 360 rounds to 360.0 itself, which has to become 0.
  return a >= 360.0 ? 0.0 : a;
}

// -0.0 shows as 0.0.
double unsigned_zero(double v) { return v == 0.0 ? 0.0 : v; }

// A number as printf prints it, however many digits that takes (1e300 µm has 301 before the point).
std::string printed(const char* format, double value) {
  const int size = std::snprintf(nullptr, 0, format, value);
  std::string text(static_cast<std::size_t>(size), '\0');
  std::snprintf(text.data(), text.size() + 1, format, value);
  return text;
}

}  // namespace

PortFrame place_port(const extraction::Transformation& placement, const PortFrame& local) {
  const Turn t = turn(placement.angle);
  const double m = placement.magnification;
  // The mirror must come before the rotation, as the two do not commute. It also reverses the
  // sense of local angles: placed mirrored at 90°, a port at 30° ends up at 60°.
  const double ly = placement.mirror ? -local.y : local.y;
  PortFrame placed;
  placed.x = placement.x + m * (t.cos * local.x - t.sin * ly);
  placed.y = placement.y + m * (t.sin * local.x + t.cos * ly);
  placed.angle = normalised(placement.angle + (placement.mirror ? -local.angle : local.angle));
  placed.mirror = placement.mirror != local.mirror;
  placed.width = local.width * std::abs(m);
  return placed;
}

PairGeometry pair_geometry(const PortFrame& a, const PortFrame& b) {
  PairGeometry g;
  g.distance = std::hypot(b.x - a.x, b.y - a.y);
  const double between = normalised(b.angle - a.angle);
  // Takes the shorter way round: 350° between the directions counts as 10°.
  g.angle = between > 180.0 ? 360.0 - between : between;
  return g;
}

Segment cross_line(const PortFrame& port) {
  const Turn t = turn(port.angle);
  const double half = port.width / 2.0;
  // (0, h) and (0, -h) of the port's frame: mirrored, the y axis points the other way.
  const double h = port.mirror ? -half : half;
  return {port.x - t.sin * h, port.y + t.cos * h, port.x + t.sin * h, port.y - t.cos * h};
}

std::string micrometres(double value) {
  if (!std::isfinite(value)) return value > 0 ? "inf" : value < 0 ? "-inf" : "nan";
  // Past 2^53 a double holds no fraction to round, and value * 1e6 could overflow to inf.
  const double rounded = std::abs(value) < 0x1p53 ? std::round(value * 1e6) / 1e6 : value;
  std::string out = printed("%.6f", unsigned_zero(rounded));
  while (out.size() > 2 && out.back() == '0' && out[out.size() - 2] != '.') out.pop_back();
  return out;
}

std::string degrees(double value) {
  if (!std::isfinite(value)) return value > 0 ? "inf" : value < 0 ? "-inf" : "nan";
  std::string text = printed("%.1f", value);
  return text[0] == '-' && std::round(value * 10.0) == 0.0 ? text.substr(1) : text;
}

std::string diagnosis_text(const PortFrame& a, const PortFrame& b) {
  const PairGeometry g = pair_geometry(a, b);
  return "ports " + micrometres(g.distance) + " µm apart, directions " + degrees(g.angle) + "° apart, widths " +
         micrometres(a.width) + " and " + micrometres(b.width) + " µm";
}

}  // namespace photonyx::lvs
