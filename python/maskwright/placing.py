"""Placing components port to port, for cells written in Python.

    from maskwright.placing import component, place_onto

    @mw.cell
    def link(length: float = 30.0) -> mw.lyk.KCell:
        c = mw.lyk.KCell()
        taper_in = c.create_inst(component("taper"), name="taper_in")
        wire = place_onto(c, component("straight", length=length, width=1.0), "o1", taper_in["o2"], "wire")
        c.add_port(taper_in["o1"], "o1")
        c.add_port(wire["o2"], "o2")
        return c

`place_onto` puts a child so that one of its ports meets a port already in the cell, facing it: the
two ports then join one net, as a template's connection does.
"""

from __future__ import annotations

from typing import Any

import klayout.db as kdb

from layokit import Instance, KCell, Port

from .pdk import get_active_pdk, get_component

__all__ = ["component", "place_onto"]

# Turns a port frame around, so that a placed port faces the port it is put onto.
_FACING = kdb.DCplxTrans(1.0, 180.0, False, 0.0, 0.0)


def component(name: str, **settings: Any) -> KCell:
    """The component `name` of the active PDK, built with `settings` (its factory's keyword arguments)."""
    if not settings:
        return get_component(name)
    built: KCell = get_active_pdk().cells[name](**settings)
    return built


def place_onto(cell: KCell, child: KCell, port: str, target: Port, name: str | None = None) -> Instance:
    """Places `child` in `cell` so that its port `port` meets the port `target` (a port in the cell's
    frame, e.g. `inst["o2"]` of an instance already placed), facing it. `name` None places the child
    without a name (the check dissolves unnamed instances into the nets they connect)."""
    local = child.ports[port].dcplx_trans
    return cell.create_inst(child, target.dcplx_trans * _FACING * local.inverted(), name=name)
