"""Placing components port to port, for the project's Python cells."""

from __future__ import annotations

import maskwright as mw

# Turns a port frame around, so that a placed port faces the port it is put onto.
_FACING = mw.kdb.DCplxTrans(1.0, 180.0, False, 0.0, 0.0)


def component(name: str, **settings):
    """The component `name` of the active PDK, built with `settings`."""
    if not settings:
        return mw.get_component(name)
    return mw.get_active_pdk().cells[name](**settings)


def place_onto(cell, child, port: str, target, name: str | None = None):
    """Places `child` in `cell` so that its port `port` meets the port `target` (a port of the cell's
    frame, e.g. `inst["o2"]`), facing it. `name` None places the child without a name."""
    local = child.ports[port].dcplx_trans
    return cell.create_inst(child, target.dcplx_trans * _FACING * local.inverted(), name=name)
