"""Report databases as plain values, so that the tests compare whole items."""

from __future__ import annotations

CATEGORIES = ["Unknown Instances", "Missing Instances", "Missing Connections", "Unknown Connections"]
"""optical_lvs's four categories, in the order it makes them."""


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


def items_of(db, *, skip=(), value=value_of) -> list[tuple[str, list]]:
    """Every item of the database as (category name, [values]) in the database's order, the values
    read with ``value`` (``str`` gives each as its text); the items of the categories in ``skip``
    left out."""
    return [(category, [value(v) for v in item.each_value()]) for category, item in _items(db) if category not in skip]


def texts_of(db) -> list[tuple[str, list[str]]]:
    """(category, the item's texts) of every item: its markers left out."""
    return [(category, [v.string() for v in item.each_value() if v.is_string()]) for category, item in _items(db)]


def _items(db):
    for item in db.each_item():
        yield db.category_by_id(item.category_id()).name(), item
