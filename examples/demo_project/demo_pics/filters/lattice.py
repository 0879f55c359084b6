"""An unbalanced Mach-Zehnder filter built in Python: its upper arm takes a detour."""

from __future__ import annotations

import maskwright as mw
from maskwright.placing import component, place_onto


@mw.cell
def lattice_filter(delay: float = 20.0, radius: float = 10.0) -> mw.lyk.KCell:
    """Two 2x2 couplers joined by a straight lower arm and an upper arm that climbs over a detour
    of four unnamed bends; `delay` is the length of the upper arm's top straight."""
    c = mw.lyk.KCell()
    cpl_in = c.create_inst(component("mmi2x2"), name="cpl_in")
    bend = component("bend_circular", radius=radius)
    b1 = place_onto(c, bend, "o1", cpl_in["o3"])  # up
    b2 = place_onto(c, bend, "o2", b1["o2"])  # and east again
    top = place_onto(c, component("straight", length=delay), "o1", b2["o1"], "arm_top")
    b3 = place_onto(c, bend, "o2", top["o2"])  # down
    b4 = place_onto(c, bend, "o1", b3["o1"])  # and east again
    bottom = place_onto(c, component("straight", length=delay + 4 * radius), "o1", cpl_in["o4"], "arm_bot")
    cpl_out = place_onto(c, component("mmi2x2"), "o1", bottom["o2"], "cpl_out")
    c.add_port(cpl_in["o1"], "o1")
    c.add_port(cpl_in["o2"], "o2")
    c.add_port(cpl_out["o3"], "o3")
    c.add_port(cpl_out["o4"], "o4")
    return c
