"""Report database values as plain values, so that the tests compare whole items."""

from __future__ import annotations


def value_of(v):
    """A report value as a plain Python value: str, or KLayout's DBox, DPolygon, DEdge or DEdgePair."""
    if v.is_string():
        return v.string()
    if v.is_box():
        return v.box()
    if v.is_polygon():
        return v.polygon()
    if v.is_edge():
        return v.edge()
    if v.is_edge_pair():
        return v.edge_pair()
    raise AssertionError(f"unexpected report value {v}")
