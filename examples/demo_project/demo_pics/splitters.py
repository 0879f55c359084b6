"""Splitter circuits built in Python."""

from __future__ import annotations

import maskwright as mw
from maskwright.pdks.demo import straight  # a cell of the PDK: imported here, not one of this module's cells
from maskwright.placing import component, place_onto


@mw.cell
def splitter_tree(radius: float = 10.0) -> mw.lyk.KCell:
    """A 1x4 splitter: a root MMI feeding two MMIs through S-bends (unnamed bends)."""
    c = mw.lyk.KCell()
    mmi = component("mmi1x2")
    bend = component("bend_circular", radius=radius)
    root = c.create_inst(mmi, name="root")
    # Up: a left turn, then a bend entered through its o2, which turns right.
    b1 = place_onto(c, bend, "o1", root["o2"])
    b2 = place_onto(c, bend, "o2", b1["o2"])
    leaf_top = place_onto(c, mmi, "o1", b2["o1"], "leaf_top")
    # Down: the same bends the other way round.
    b3 = place_onto(c, bend, "o2", root["o3"])
    b4 = place_onto(c, bend, "o1", b3["o1"])
    leaf_bot = place_onto(c, mmi, "o1", b4["o2"], "leaf_bot")
    c.add_port(root["o1"], "o1")
    c.add_port(leaf_top["o2"], "o2")
    c.add_port(leaf_top["o3"], "o3")
    c.add_port(leaf_bot["o2"], "o4")
    c.add_port(leaf_bot["o3"], "o5")
    return c


@mw.cell
def taper_link(length: float = 30.0) -> mw.lyk.KCell:
    """A wide waveguide between two tapers; every instance named."""
    c = mw.lyk.KCell()
    taper_in = c.create_inst(component("taper"), name="taper_in")
    wire = place_onto(c, straight(length=length, width=1.0), "o1", taper_in["o2"], "wire")
    taper_out = place_onto(c, component("taper"), "o2", wire["o2"], "taper_out")
    c.add_port(taper_in["o1"], "o1")
    c.add_port(taper_out["o1"], "o2")
    return c
