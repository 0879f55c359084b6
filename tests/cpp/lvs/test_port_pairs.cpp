// Where two ports stand to each other: placing a child's port frame, the distance and angle of a
// pair, the cross-line the markers are built from, and the numbers as the report shows them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/lvs/port_pairs.hpp"

namespace {

using namespace photonyx::lvs;
using photonyx::lvs::extraction::Transformation;

// Checks the port geometry from placement to report text: place_port moves a port frame into its
// parent, pair_geometry and cross_line measure placed frames, and micrometres, degrees and
// diagnosis_text turn the numbers into text. Angles are in degrees and lengths in micrometres. The
// at and frame helpers default to an unrotated, unmirrored placement and a width of 0.5, so a case
// spells out only what it varies.
Transformation at(double x, double y, double angle = 0.0, bool mirror = false, double magnification = 1.0) {
  Transformation t;
  t.x = x;
  t.y = y;
  t.angle = angle;
  t.mirror = mirror;
  t.magnification = magnification;
  return t;
}

// The parameters end in width, mirror, while PortFrame itself is filled with mirror before width;
// the return line swaps them.
PortFrame frame(double x, double y, double angle, double width = 0.5, bool mirror = false) {
  return {x, y, angle, mirror, width};
}

// Angles are compared as plain numbers, not modulo 360, so a result of 360 where 0 is wanted
// fails.
void expect_frame(const PortFrame& got, const PortFrame& want, const char* name) {
  EXPECT_NEAR(got.x, want.x, 1e-12) << name;
  EXPECT_NEAR(got.y, want.y, 1e-12) << name;
  EXPECT_NEAR(got.angle, want.angle, 1e-9) << name;
  EXPECT_EQ(got.mirror, want.mirror) << name;
  EXPECT_NEAR(got.width, want.width, 1e-12) << name;
}

TEST(PlacePort, ComposesThePlacementWithThePortFrameAsKLayoutDoes) {
  struct Case {
    const char* name;
    Transformation placement;
    PortFrame local;
    PortFrame placed;
  };
  // A splitter's upper output: (10, 2) facing east (0°).
  const PortFrame upper = frame(10, 2, 0);
  // The order is mirror, scale, turn, shift. Mirrored and turned left takes (10, 2) to (10, -2)
  // and then to (2, 10); turning first would give (-2, -10). In the magnified case (10, 2) doubles
  // to (20, 4) before the shift by (1, 1) gives (21, 5), so the shift itself is not scaled.
  const std::vector<Case> cases = {
      {"shifted", at(5, -1), upper, frame(15, 1, 0)},
      {"turned left", at(0, 0, 90), upper, frame(-2, 10, 90)},
      {"turned round", at(100, 0, 180), upper, frame(90, -2, 180)},
      {"turned right", at(0, 0, -90), upper, frame(2, -10, 270)},
      // Mirrored at the x axis first: the upper output comes out below, still facing east.
      {"mirrored", at(0, 0, 0, true), upper, frame(10, -2, 0, 0.5, true)},
      // Mirroring turns a port's direction the other way: 90° becomes -90° = 270°.
      {"mirrored port facing north", at(0, 0, 0, true), frame(0, 1, 90), frame(0, -1, 270, 0.5, true)},
      {"mirrored and turned left", at(0, 0, 90, true), upper, frame(2, 10, 90, 0.5, true)},
      {"a mirrored frame placed mirrored is not mirrored", at(0, 0, 0, true), frame(1, 1, 0, 0.5, true),
       frame(1, -1, 0, 0.5, false)},
      {"magnified: positions and width scale", at(1, 1, 0, false, 2.0), upper, frame(21, 5, 0, 1.0)},
      {"at 45°", at(0, 0, 45), frame(1, 0, 0), frame(std::sqrt(0.5), std::sqrt(0.5), 45)},
      {"angles come out in [0, 360)", at(0, 0, 270), frame(0, 0, 180), frame(0, 0, 90)},
  };
  for (const Case& c : cases) expect_frame(place_port(c.placement, c.local), c.placed, c.name);
}

TEST(PlacePort, MultiplesOf90DegreesAreExact) {
  // cos(90°) is 6e-17 in floating point; a Manhattan layout must not carry that noise into its
  // distances ("0.0 µm apart", not "0.000000000000001").
  for (double angle : {90.0, 180.0, 270.0, -90.0, 450.0}) {
    // The long arm of 10000 enlarges any residue: 6e-17 becomes about 6e-13 in x. The check below
    // therefore compares with the rounded value exactly and allows no tolerance. -90 and 450 must
    // be recognised as quarter turns as well.
    const PortFrame placed = place_port(at(0, 0, angle), frame(10000, 0, 0));
    EXPECT_TRUE(placed.x == std::round(placed.x) && placed.y == std::round(placed.y))
        << angle << ": " << placed.x << ", " << placed.y;
  }
}

TEST(PairGeometry, DistanceAndTheAngleBetweenTheDirections) {
  struct Case {
    const char* name;
    PortFrame a;
    PortFrame b;
    double distance;
    double angle;
  };
  // The angle is the smaller one between the two directions, so it stays within 0 to 180: 10° and
  // 350° differ by 340°, which becomes 360 - 340 = 20.
  const std::vector<Case> cases = {
      {"facing each other at one point", frame(10, 0, 0), frame(10, 0, 180), 0.0, 180.0},
      {"facing each other 3 nm apart", frame(10, 0, 0), frame(10.003, 0, 180), 0.003, 180.0},
      {"facing the same way", frame(0, 0, 90), frame(0, 0, 90), 0.0, 0.0},
      {"at right angles", frame(0, 0, 0), frame(3, 4, 90), 5.0, 90.0},
      {"the smaller way round", frame(0, 0, 10), frame(0, 0, 350), 0.0, 20.0},
      {"order does not matter", frame(0, 0, 350), frame(0, 0, 10), 0.0, 20.0},
      {"270° apart is 90°", frame(0, 0, 0), frame(0, 0, 270), 0.0, 90.0},
  };
  for (const Case& c : cases) {
    const PairGeometry g = pair_geometry(c.a, c.b);
    EXPECT_NEAR(g.distance, c.distance, 1e-12) << c.name;
    EXPECT_NEAR(g.angle, c.angle, 1e-9) << c.name;
  }
}

TEST(CrossLine, IsTheEdgeAcrossThePortThroughItsReferencePoint) {
  struct Case {
    const char* name;
    PortFrame port;
    Segment line;
  };
  // The line runs from half a width on the port's left to half a width on its right, seen along
  // its direction. Facing east at (5, 0) with width 0.5 that is (5, 0.25) to (5, -0.25). The order
  // of the ends matters, since mirroring shows only in their swap.
  const std::vector<Case> cases = {
      {"facing east", frame(5, 0, 0), {5, 0.25, 5, -0.25}},
      // (0, 0.25) turned by 270° is (0.25, 0).
      {"facing south", frame(0, 20, 270), {0.25, 20, -0.25, 20}},
      {"facing west", frame(0, 0, 180), {0, -0.25, 0, 0.25}},
      {"mirrored, facing east: the ends swap", frame(5, 0, 0, 0.5, true), {5, -0.25, 5, 0.25}},
      // Half of 0.333 µm lies between database grid points: never rounded.
      {"a width off the grid", frame(5, 0, 0, 0.333), {5, 0.1665, 5, -0.1665}},
  };
  for (const Case& c : cases) {
    const Segment s = cross_line(c.port);
    // EXPECT_DOUBLE_EQ allows four units in the last place, which is next to nothing around zero:
    // for the port facing west, a residue of 3e-17 in x would already fail.
    EXPECT_DOUBLE_EQ(s.x1, c.line.x1) << c.name;
    EXPECT_DOUBLE_EQ(s.y1, c.line.y1) << c.name;
    EXPECT_DOUBLE_EQ(s.x2, c.line.x2) << c.name;
    EXPECT_DOUBLE_EQ(s.y2, c.line.y2) << c.name;
  }
}

TEST(ReportNumbers, LengthsAndAnglesAsTheReportShowsThem) {
  struct Length {
    double value;
    const char* text;
  };
  // Lengths are rounded to six decimals and lose trailing zeros down to one digit after the point:
  // 0.0000016 gives 0.000002, while 1e-7 rounds away to 0.0. A zero never shows a minus sign.
  const std::vector<Length> lengths = {
      {0.003, "0.003"},        {10.0, "10.0"},     {0.0, "0.0"},           {-0.0, "0.0"},
      {0.1665, "0.1665"},      {0.45, "0.45"},     {1234.5, "1234.5"},     {-2.5, "-2.5"},
      {1e-7, "0.0"},           {0.1 + 0.2, "0.3"}, {10.003 - 10, "0.003"},  // 0.0029999999999983 as computed
      {0.0000016, "0.000002"}, {INFINITY, "inf"},  {NAN, "nan"},
  };
  for (const Length& l : lengths) EXPECT_EQ(micrometres(l.value), l.text) << l.value;
  // Every digit of a huge length, not the first 63 characters of it, and no overflow to "inf".
  const std::string huge = micrometres(1e300);
  // 1e300 has 301 digits before the point, and ".0" makes 303 characters.
  EXPECT_EQ(huge.size(), 303u);
  EXPECT_EQ(huge.substr(0, 2), "10");
  EXPECT_EQ(huge.substr(huge.size() - 2), ".0");
  // The double nearest to 1.7e308 lies slightly below it, so its exact digits begin with 169 and
  // not 170.
  EXPECT_EQ(micrometres(1.7e308).substr(0, 3), "169");
  // The minus sign adds one character to the 303.
  EXPECT_EQ(degrees(-1e300).size(), 304u);

  struct Angle {
    double value;
    const char* text;
  };
  // Angles keep exactly one decimal, so 89.96 rounds up to 90.0, and -0.01 rounds to zero and
  // drops its sign.
  const std::vector<Angle> angles = {{180.0, "180.0"}, {0.0, "0.0"}, {89.96, "90.0"}, {-0.01, "0.0"}, {12.34, "12.3"}};
  for (const Angle& a : angles) EXPECT_EQ(degrees(a.value), a.text) << a.value;
}

TEST(Diagnosis, NamesDistanceAngleAndBothWidths) {
  EXPECT_EQ(diagnosis_text(frame(10, 0, 0), frame(10.003, 0, 180)),
            "ports 0.003 µm apart, directions 180.0° apart, widths 0.5 and 0.5 µm");
  // The widths appear in the order of the arguments, so 0.45 comes first here; swapping the frames
  // would change the text although distance and angle stay the same.
  EXPECT_EQ(diagnosis_text(frame(10, 0, 0, 0.45), frame(10, 0, 0, 0.5)),
            "ports 0.0 µm apart, directions 0.0° apart, widths 0.45 and 0.5 µm");
  EXPECT_EQ(diagnosis_text(frame(0, 0, 0), frame(3, 4, 90, 1.0)),
            "ports 5.0 µm apart, directions 90.0° apart, widths 0.5 and 1.0 µm");
}

}  // namespace
