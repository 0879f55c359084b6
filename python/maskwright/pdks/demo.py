"""The demo PDK: a few parametric photonic components drawn on the waveguide layer WG (1/0).

Lengths are in µm, angles in degrees. Every optical port sits at the middle of the edge where the
waveguide ends, points out of the component and has the waveguide's width there. Ports are numbered
clockwise from the west side: o1 is the (lower) west port.

Waveguide widths must be an even number of database units, so that a waveguide is centred on its port
exactly on the grid.
"""

from __future__ import annotations

import math

import klayout.db as kdb

from layokit import KCell

from ..cell import cell
from ..pdk import Pdk
from . import register

__all__ = [
    "PDK",
    "WG",
    "bend_circular",
    "grating_coupler",
    "mmi1x2",
    "mmi2x2",
    "straight",
    "taper",
]

WG = (1, 0)
"""The waveguide layer (layer, datatype)."""


def _length(c: KCell, value: float, what: str) -> int:
    n = c.kcl.to_dbu(value)
    if n <= 0:
        raise ValueError(f"{what} must be positive, got {value}")
    return n


def _width(c: KCell, value: float, what: str) -> int:
    n = _length(c, value, what)
    if n % 2:
        raise ValueError(
            f"{what} {value} µm is an odd number of database units ({n}); the waveguide could not be"
            " centred on its port"
        )
    return n


def _arc_points(cx: float, cy: float, radius: float, a0: float, a1: float, dbu: float) -> list[kdb.DPoint]:
    """Points on an arc from angle a0 to a1 (radians) whose chords stay within one grid step of it."""
    step = 2.0 * math.acos(max(-1.0, 1.0 - dbu / radius)) if radius > dbu else math.pi / 2
    n = max(2, math.ceil(abs(a1 - a0) / step))
    return [
        kdb.DPoint(cx + radius * math.cos(a0 + (a1 - a0) * i / n), cy + radius * math.sin(a0 + (a1 - a0) * i / n))
        for i in range(n + 1)
    ]


def _trapezoid(x0: int, x1: int, yc: int, w0: int, w1: int) -> kdb.Polygon:
    """A taper along x from x0 (width w0) to x1 (width w1), centred on y = yc, in database units."""
    return kdb.Polygon([
        kdb.Point(x0, yc - w0 // 2), kdb.Point(x1, yc - w1 // 2),
        kdb.Point(x1, yc + w1 // 2), kdb.Point(x0, yc + w0 // 2),
    ])


def _west(c: KCell, name: str, x: int, y: int, width: int) -> None:
    c.create_port(name, kdb.Trans(2, False, x, y), width=width, layer=WG)


def _east(c: KCell, name: str, x: int, y: int, width: int) -> None:
    c.create_port(name, kdb.Trans(0, False, x, y), width=width, layer=WG)


@cell
def straight(length: float = 10.0, width: float = 0.5) -> KCell:
    """A straight waveguide from (0, 0) to (length, 0); o1 points west, o2 east."""
    c = KCell()
    n_length = _length(c, length, "length")
    w = _width(c, width, "width")
    c.shapes(WG).insert(kdb.Box(0, -w // 2, n_length, w // 2))
    _west(c, "o1", 0, 0, w)
    _east(c, "o2", n_length, 0, w)
    return c


@cell
def bend_circular(radius: float = 10.0, angle: float = 90.0, width: float = 0.5) -> KCell:
    """A circular bend starting at (0, 0) heading east and turning by `angle` (positive: to the left).

    o1 points west at the start; o2 points along the direction of travel at the end.
    """
    c = KCell()
    w = _width(c, width, "width")
    if not 0.0 < abs(angle) < 360.0:
        raise ValueError(f"angle must be nonzero and within (-360, 360) degrees, got {angle}")
    half = c.kcl.to_um(w // 2)
    if radius <= half:
        raise ValueError(f"radius {radius} µm must exceed half the width ({half} µm)")
    sign = 1.0 if angle > 0 else -1.0
    theta = math.radians(abs(angle))
    dbu = c.kcl.dbu

    def ring(rho: float) -> list[kdb.DPoint]:
        # Around the centre (0, sign * radius), starting at the bottom (left turn) or top (right turn).
        pts = _arc_points(0.0, 0.0, rho, 0.0, theta, dbu)
        return [kdb.DPoint(p.y, sign * (radius - p.x)) for p in pts]

    outer = ring(radius + half)
    inner = ring(radius - half)
    c.shapes(WG).insert(kdb.DPolygon(outer + inner[::-1]))
    _west(c, "o1", 0, 0, w)
    c.create_port(
        "o2",
        center=(radius * math.sin(theta), sign * (radius - radius * math.cos(theta))),
        orientation=sign * abs(angle),
        width=w,
        layer=WG,
    )
    return c


@cell
def taper(length: float = 10.0, width1: float = 0.5, width2: float = 1.0) -> KCell:
    """A linear taper from width1 at (0, 0) to width2 at (length, 0)."""
    c = KCell()
    n_length = _length(c, length, "length")
    w1 = _width(c, width1, "width1")
    w2 = _width(c, width2, "width2")
    c.shapes(WG).insert(_trapezoid(0, n_length, 0, w1, w2))
    _west(c, "o1", 0, 0, w1)
    _east(c, "o2", n_length, 0, w2)
    return c


def _mmi(c: KCell, inputs: int, outputs: int, width: float, width_taper: float, length_taper: float,
         length_mmi: float, width_mmi: float, gap_mmi: float) -> None:
    w = _width(c, width, "width")
    wt = _width(c, width_taper, "width_taper")
    lt = _length(c, length_taper, "length_taper")
    lm = _length(c, length_mmi, "length_mmi")
    wm = _width(c, width_mmi, "width_mmi")
    g = c.kcl.to_dbu(gap_mmi)
    if g < 0 or (wt + g) % 2:
        raise ValueError(
            f"gap_mmi {gap_mmi} µm must be non-negative and give an even sum with width_taper"
            " (in database units), so that the ports lie on the grid"
        )
    d = (wt + g) // 2
    if d + wt // 2 > wm // 2:
        raise ValueError(
            f"the tapers ({width_taper} µm wide, {gap_mmi} µm apart) do not fit the MMI width {width_mmi} µm"
        )
    region = kdb.Region(kdb.Box(0, -wm // 2, lm, wm // 2))
    ys_in = [0] if inputs == 1 else [-d, d]
    ys_out = [d, -d]
    for y in ys_in:
        region.insert(_trapezoid(-lt, 0, y, w, wt))
    for y in ys_out:
        region.insert(_trapezoid(lm, lm + lt, y, wt, w))
    region.merge()
    c.shapes(WG).insert(region)
    # Clockwise from the west side, lowest west port first.
    n = 1
    for y in ys_in:
        _west(c, f"o{n}", -lt, y, w)
        n += 1
    for y in ys_out:
        _east(c, f"o{n}", lm + lt, y, w)
        n += 1


@cell
def mmi1x2(width: float = 0.5, width_taper: float = 1.0, length_taper: float = 10.0,
           length_mmi: float = 5.5, width_mmi: float = 2.5, gap_mmi: float = 0.25) -> KCell:
    """A 1x2 multimode-interference splitter: o1 west at y = 0, o2 east (top), o3 east (bottom)."""
    c = KCell()
    _mmi(c, 1, 2, width, width_taper, length_taper, length_mmi, width_mmi, gap_mmi)
    return c


@cell
def mmi2x2(width: float = 0.5, width_taper: float = 1.0, length_taper: float = 10.0,
           length_mmi: float = 5.5, width_mmi: float = 2.5, gap_mmi: float = 0.25) -> KCell:
    """A 2x2 multimode-interference coupler: o1 west (bottom), o2 west (top), o3 east (top), o4 east
    (bottom). Mirrored about its axis and turned half round it is the same device, which its
    port_symmetries declare."""
    c = KCell()
    _mmi(c, 2, 2, width, width_taper, length_taper, length_mmi, width_mmi, gap_mmi)
    c.port_symmetries = [["o2", "o1", "o4", "o3"], ["o3", "o4", "o1", "o2"]]
    return c


@cell
def grating_coupler(width: float = 0.5, taper_length: float = 16.0, taper_angle: float = 30.0,
                    period: float = 0.63, fill_factor: float = 0.5, n_teeth: int = 12) -> KCell:
    """A focusing grating coupler: a fan opening east from o1 (at (0, 0), pointing west), then curved
    teeth concentric with the fan's apex."""
    c = KCell()
    w = _width(c, width, "width")
    _length(c, taper_length, "taper_length")
    _length(c, period, "period")
    if not 0.0 < taper_angle < 180.0:
        raise ValueError(f"taper_angle must be within (0, 180) degrees, got {taper_angle}")
    if not 0.0 < fill_factor < 1.0:
        raise ValueError(f"fill_factor must be within (0, 1), got {fill_factor}")
    if isinstance(n_teeth, bool) or not isinstance(n_teeth, int) or n_teeth < 0:
        raise ValueError(f"n_teeth must be a non-negative int, got {n_teeth!r}")
    dbu = c.kcl.dbu
    half_w = c.kcl.to_um(w // 2)
    half = math.radians(taper_angle / 2.0)
    # The apex sits west of the port, where the fan's edges through the port's corners meet.
    apex = -half_w / math.tan(half)
    radius = -apex + taper_length
    fan = [kdb.DPoint(0.0, -half_w)] + _arc_points(apex, 0.0, radius, -half, half, dbu) + [kdb.DPoint(0.0, half_w)]
    shapes = c.shapes(WG)
    shapes.insert(kdb.DPolygon(fan))
    for k in range(n_teeth):
        r1 = radius + k * period + period * (1.0 - fill_factor)
        r2 = radius + (k + 1) * period
        tooth = _arc_points(apex, 0.0, r2, -half, half, dbu) + _arc_points(apex, 0.0, r1, half, -half, dbu)
        shapes.insert(kdb.DPolygon(tooth))
    _west(c, "o1", 0, 0, w)
    return c


def straight_long() -> KCell:
    """A 100 µm straight waveguide."""
    return straight(length=100.0)


def bend_circular_180() -> KCell:
    """A U-turn: a 180 degree circular bend of radius 10 µm."""
    return bend_circular(angle=180.0)


PDK = register(Pdk("demo", {
    "straight": straight,
    "bend_circular": bend_circular,
    "taper": taper,
    "mmi1x2": mmi1x2,
    "mmi2x2": mmi2x2,
    "grating_coupler": grating_coupler,
    "straight_long": straight_long,
    "bend_circular_180": bend_circular_180,
}))
