"""Port connectivity extraction: which ports share a net, the circuits and subcircuits, and the KLayout
netlist behaviour that the optical check builds on."""

import functools

import klayout.db as kdb
import pytest

import layokit as lyk

F = frozenset

# Placements of 10 µm test waveguides: (instance name or None, x µm, y µm, rotation, mirror).
# Cell ports: (port name, index of the placement, port of that instance).
CASES = {
    "chain of named instances, ends exported": (
        [("a", 0, 0, 0, False), ("b", 10, 0, 0, False), ("c", 20, 0, 0, False)],
        [("o1", 0, "o1"), ("o2", 2, "o2")],
        {F({"port:o1", "a,o1"}), F({"a,o2", "b,o1"}), F({"b,o2", "c,o1"}), F({"c,o2", "port:o2"})},
    ),
    "an unnamed instance between named ones keeps both nets": (
        [("x", 0, 0, 0, False), (None, 10, 0, 0, False), ("y", 20, 0, 0, False)],
        [],
        {F({"x,o1"}), F({"x,o2", "$1,o1"}), F({"$1,o2", "y,o1"}), F({"y,o2"})},
    ),
    "ports that meet nothing have nets of their own": (
        [("a", 0, 0, 0, False), ("b", 15, 0, 0, False)],
        [],
        {F({"a,o1"}), F({"a,o2"}), F({"b,o1"}), F({"b,o2"})},
    ),
    "ports 1 dbu apart do not meet": (
        [("a", 0, 0, 0, False), ("b", 10.001, 0, 0, False)],
        [],
        {F({"a,o1"}), F({"a,o2"}), F({"b,o1"}), F({"b,o2"})},
    ),
    "two instances of one component at one placement stay apart": (
        [("a", 0, 0, 0, False), ("b", 0, 0, 0, False)],
        [],
        {F({"a,o1"}), F({"a,o2"}), F({"b,o1"}), F({"b,o2"})},
    ),
    "a port facing a stacked pair joins all three": (
        [("a", 0, 0, 0, False), ("b", 0, 0, 0, False), ("c", 10, 0, 0, False)],
        [],
        {F({"a,o1"}), F({"b,o1"}), F({"a,o2", "b,o2", "c,o1"}), F({"c,o2"})},
    ),
    "ports on one point at right angles do not meet": (
        [("a", 0, 0, 0, False), ("b", 10, -10, 90, False)],
        [],
        {F({"a,o1"}), F({"a,o2"}), F({"b,o1"}), F({"b,o2"})},
    ),
    "a chain rotated by 90 degrees": (
        [("a", 0, 0, 90, False), ("b", 0, 10, 90, False)],
        [],
        {F({"a,o1"}), F({"a,o2", "b,o1"}), F({"b,o2"})},
    ),
    "a chain rotated by 45 degrees (ports rounded to the grid)": (
        [("a", 0, 0, 45, False), ("b", 7.071, 7.071, 45, False)],
        [],
        {F({"a,o1"}), F({"a,o2", "b,o1"}), F({"b,o2"})},
    ),
    "mirrored instances meet like unmirrored ones": (
        [("a", 0, 0, 0, True), ("b", 10, 0, 0, True)],
        [],
        {F({"a,o1"}), F({"a,o2", "b,o1"}), F({"b,o2"})},
    ),
    "a cell port on nothing, and two cell ports on one instance port": (
        [("a", 0, 0, 0, False)],
        [("in", 0, "o1"), ("in_copy", 0, "o1"), ("out", 0, "o2")],
        {F({"port:in", "port:in_copy", "a,o1"}), F({"port:out", "a,o2"})},
    ),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_ports_that_meet_share_a_net(case, kcl, make_wg, nets_of):
    placements, cell_ports, expected = CASES[case]
    wg = make_wg()
    top = lyk.KCell("top", kcl=kcl)
    insts = [
        top.create_inst(wg, kdb.DCplxTrans(1, rot, mirror, x, y), name=name)
        for name, x, y, rot, mirror in placements
    ]
    for pname, index, iport in cell_ports:
        top.add_port(insts[index][iport], pname)
    assert nets_of(top) == expected


def test_a_cell_port_that_meets_nothing_has_its_own_net(kcl, make_wg, nets_of):
    top = lyk.KCell("top", kcl=kcl)
    top.create_inst(make_wg(), name="a")
    top.create_port("lonely", kdb.Trans(0, False, 50000, 0), width=500, layer=(1, 0))
    # Same point as a,o2 but pointing the other way: not an export of it.
    top.create_port("backwards", kdb.Trans(2, False, 10000, 0), width=500, layer=(1, 0))
    assert nets_of(top) == {F({"a,o1"}), F({"a,o2"}), F({"port:lonely"}), F({"port:backwards"})}


def test_circuits_subcircuits_and_pins(kcl, make_wg):
    wg = make_wg("wg")
    other = make_wg("other", length=5000)
    make_wg("never_placed")
    top = lyk.KCell("top", kcl=kcl)
    named = top.create_inst(wg, kdb.DCplxTrans(1, 90, True, 1.5, -2.25), name="$1")
    top.create_inst(wg, kdb.DCplxTrans(1, 0, False, 20, 0))
    top.create_inst(other, kdb.Trans(1, False, 30000, 0), name="c")
    top.create_inst(other, kdb.DCplxTrans(1, 30, False, 40, 0))

    netlist = top.l2n().netlist()  # the netlist owns its circuits: it must stay referenced
    circ = netlist.top_circuit()
    assert circ.name == "top"
    assert sorted(c.name for c in netlist.each_circuit()) == ["other", "top", "wg"]
    assert [p.name() for p in netlist.circuit_by_name("wg").each_pin()] == ["o1", "o2"]

    subcs = list(circ.each_subcircuit())
    # Named instances keep their name; the others get unique generated names, even next to an
    # instance that is itself called "$1".
    assert [sc.name for sc in subcs] == ["$1", "$2", "c", "$3"]
    assert [sc.circuit_ref().name for sc in subcs] == ["wg", "wg", "other", "other"]
    for sc, inst in zip(subcs, top.insts._insts, strict=True):
        assert inst.dcplx_trans == sc.trans and str(inst.dcplx_trans) == str(sc.trans)
        assert not inst.dcplx_trans < sc.trans and not sc.trans < inst.dcplx_trans
    assert named.property(lyk.kcell.PROPID.NAME) == "$1"


def test_other_port_types_take_no_part(kcl, make_wg, nets_of):
    # Heater pads on both sides of the waveguide: e1 at the top pointing up, e2 at the bottom pointing
    # down. b sits 0.5 µm above a, so a's e1 meets b's e2, while no optical ports meet.
    wg = make_wg(extra_ports=[("e1", kdb.Trans(1, False, 5000, 250), "electrical"),
                              ("e2", kdb.Trans(3, False, 5000, -250), "electrical")])
    top = lyk.KCell("top", kcl=kcl)
    top.create_inst(wg, name="a")
    top.create_inst(wg, kdb.Trans(0, False, 0, 500), name="b")
    top.create_port("pad", kdb.Trans(1, False, 5000, 250), width=500, layer=(2, 0), port_type="electrical")

    optical = top.l2n().netlist()
    assert [p.name() for p in optical.circuit_by_name("wg").each_pin()] == ["o1", "o2"]
    assert [p.name() for p in optical.top_circuit().each_pin()] == []
    assert nets_of(top) == {F({"a,o1"}), F({"a,o2"}), F({"b,o1"}), F({"b,o2"})}
    assert nets_of(top, port_types="electrical") == {F({"a,e1", "b,e2", "port:pad"}), F({"a,e2"}), F({"b,e1"})}
    assert nets_of(top, port_types=("optical", "electrical")) == (
        nets_of(top) | nets_of(top, port_types=["electrical"])
    )


def test_a_cell_without_instances_is_a_lone_top_circuit(kcl, make_wg, nets_of):
    wg = make_wg()
    netlist = wg.l2n().netlist()
    assert [c.name for c in netlist.each_circuit()] == ["wg"]
    assert nets_of(wg) == {F({"port:o1"}), F({"port:o2"})}


def test_joining_the_nets_of_two_cell_ports_merges_their_pins(kcl, make_wg, nets_of):
    """What the optical check meets when it dissolves an unnamed instance between two cell ports:
    KLayout's Circuit.join_nets merges the two nets' pins into ONE pin named "o1,o2"; the cell's port o2
    is no longer a pin of its own. Joining a net with itself, or None with a net, changes nothing."""
    top = lyk.KCell("top", kcl=kcl)
    u = top.create_inst(make_wg())
    top.add_port(u["o1"], "o1")
    top.add_port(u["o2"], "o2")
    l2n = top.l2n()
    circ = l2n.netlist().top_circuit()
    sc = next(circ.each_subcircuit())
    n1, n2 = sc.net_for_pin(0), sc.net_for_pin(1)

    circ.join_nets(n1, n1)
    circ.join_nets(None, n2)
    assert nets_of(circ) == {F({"port:o1", "$1,o1"}), F({"port:o2", "$1,o2"})}

    circ.join_nets(n1, n2)
    assert [p.name() for p in circ.each_pin()] == ["o1,o2"]
    assert nets_of(circ) == {F({"port:o1,o2", "$1,o1", "$1,o2"})}
    circ.remove_subcircuit(sc)
    assert [[r.pin().name() for r in n.each_pin()] for n in circ.each_net()] == [["o1,o2"]]


def test_netlist_traps_the_extraction_avoids(kcl, make_wg):
    """Facts about KLayout that shaped the extraction (checked here so a KLayout upgrade shows up)."""
    # The netlist owns its circuits: a circuit taken from a netlist nobody holds any more is dead.
    orphan = make_wg().l2n().netlist().top_circuit()
    with pytest.raises(RuntimeError, match="destroyed"):
        list(orphan.each_net())

    netlist = kdb.Netlist()
    for name in ("top", "unplaced"):
        circuit = kdb.Circuit()
        circuit.name = name
        netlist.add(circuit)
    with pytest.raises(RuntimeError, match="more than a single top circuit"):
        netlist.top_circuit()

    # Fuzzy equality, exact hash: transformations 4e-6 µm apart are equal but often hash apart.
    pairs = [(kdb.DCplxTrans(1, 0, False, i * 1e-6, 0), kdb.DCplxTrans(1, 0, False, i * 1e-6 + 4e-6, 0))
             for i in range(1000)]
    assert all(a == b for a, b in pairs)
    assert any(hash(a) != hash(b) for a, b in pairs)

    # Each iteration hands out new wrapper objects, and wrappers of one subcircuit do not compare
    # equal: a list of subcircuits must be taken once and its objects reused.
    top = netlist.circuit_by_name("top")
    top.create_subcircuit(netlist.circuit_by_name("unplaced"), "x")
    first, second = next(top.each_subcircuit()), next(top.each_subcircuit())
    assert first is not second and first != second


def test_subcircuits_and_instances_sort_into_the_same_order(kcl, make_wg):
    """The optical check pairs subcircuits and instances after sorting both by (transformation, name of
    the component): the pairs must be the same placements, also for stacked and rotated instances."""
    wg, short = make_wg("wg"), make_wg("short", length=3000)
    top = lyk.KCell("top", kcl=kcl)
    placements = [(wg, (1, 0, False, 0, 0)), (short, (1, 0, False, 0, 0)), (wg, (1, 0, False, 0, 0)),
                  (wg, (1, 45, False, 7.071, 7.071)), (short, (1, 90, True, -3, 2)), (wg, (1, 270, False, 5, 0)),
                  (short, (1, 0, False, 0.001, 0)), (wg, (1, 180, False, 20, 0.0005))]
    for index, (child, (mag, rot, mirror, x, y)) in enumerate(placements):
        top.create_inst(child, kdb.DCplxTrans(mag, rot, mirror, x, y), name=None if index % 3 == 2 else f"i{index}")
    l2n = top.l2n()
    circ = l2n.netlist().top_circuit()

    def order(items, trans, name):
        # A stable sort with the comparison the check uses: transformation first, then the name.
        def compare(a, b):
            ta, tb = trans(a), trans(b)
            if ta < tb:
                return -1
            if tb < ta:
                return 1
            return (name(a) > name(b)) - (name(a) < name(b))

        return sorted(items, key=functools.cmp_to_key(compare))

    subcs = order(list(circ.each_subcircuit()), lambda sc: sc.trans, lambda sc: sc.circuit_ref().name)
    insts = order(top.insts._insts.copy(), lambda i: i.dcplx_trans, lambda i: i.cell.name)
    assert len(subcs) == len(insts) == len(placements)
    for sc, inst in zip(subcs, insts, strict=True):
        assert sc.circuit_ref().name == inst.cell.name and str(sc.trans) == str(inst.dcplx_trans)
        if inst.property(lyk.kcell.PROPID.NAME) is not None:
            assert sc.name == inst.name
