// Two ports side by side: where they stand to each other, and the numbers the report shows of it.
//
// A port's frame is its reference point (µm), its direction (degrees: the x axis of its frame; a
// mirrored frame flips the y axis and keeps the x axis) and its width (µm). Two ports meet when their
// reference points coincide and their directions are 180° apart: they face each other.
//
//   PortFrame a{10.0, 0.0, 0.0, false, 0.5};        // facing east at (10, 0)
//   PortFrame b{10.003, 0.0, 180.0, false, 0.5};    // facing west, 3 nm further
//   diagnosis_text(a, b)   // "ports 0.003 µm apart, directions 180.0° apart, widths 0.5 and 0.5 µm"
//
// Lengths are shown rounded to 1e-6 µm, with the trailing zeros dropped but one decimal kept
// (0.003, 10.0, 0.1665); angles with one decimal (180.0).
#pragma once

#include <string>

#include "core/lvs/connectivity.hpp"

namespace photonyx::lvs {

struct PortFrame {
  double x = 0.0;
  double y = 0.0;
  double angle = 0.0;  // degrees
  bool mirror = false;
  double width = 0.0;  // µm
};

// The frame of a child cell's port (`local`, in the child's coordinates) in the parent, for an
// instance placed with `placement` (applied as KLayout's DCplxTrans applies it: mirror at the x axis,
// rotate, scale, shift): the composition placement * local, the width scaled by the magnification.
PortFrame place_port(const extraction::Transformation& placement, const PortFrame& local);

struct PairGeometry {
  double distance = 0.0;  // µm, between the reference points
  double angle = 0.0;     // degrees in [0, 180] between the directions; 180 when they face each other
};

PairGeometry pair_geometry(const PortFrame& a, const PortFrame& b);

// A segment from (x1, y1) to (x2, y2), µm.
struct Segment {
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;
};

// The port's cross-line: the edge (0, w/2)-(0, -w/2) of its own frame, in the frame's parent
// coordinates, as KLayout's DEdge(0, w/2, 0, -w/2).transformed(frame) gives it: a segment of the
// port's full width through its reference point, across its direction. Multiples of 90° are exact.
Segment cross_line(const PortFrame& port);

// "0.003", "10.0", "0.1665", "1234.5": a length in µm as the report shows it.
std::string micrometres(double value);
// "180.0": an angle in degrees as the report shows it.
std::string degrees(double value);

// "ports D µm apart, directions A° apart, widths W1 and W2 µm", the widths in the order a, b.
std::string diagnosis_text(const PortFrame& a, const PortFrame& b);

}  // namespace photonyx::lvs
