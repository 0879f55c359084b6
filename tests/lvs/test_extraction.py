"""The layout record that the check extracts from a cell: named instances and their components, the
nets between instance ports with unnamed instances dissolved, and the cell's ports."""

from __future__ import annotations

import random

import klayout.db as kdb
import pytest
from lvs_inputs import NC

import layokit as lyk

from photonyx.core.lvs import optical_lvs

L = 10.0  # µm, the length of the test components


def _unnamed_between(p, top):
    p.place(top, p.wg, 0, name="x")
    p.place(top, p.wg, L)
    p.place(top, p.wg, 2 * L, name="y")


def _chain_of_two_unnamed(p, top):
    p.place(top, p.wg, 0, name="x")
    p.place(top, p.wg, L)
    p.place(top, p.wg, 2 * L)
    p.place(top, p.wg, 3 * L, name="y")


def _unnamed_splitter(p, top):
    p.place(top, p.wg, -L, name="a")
    p.place(top, p.splitter, 0)
    p.place(top, p.wg, L, 2, name="b")
    p.place(top, p.wg, L, -2, name="c")


def _unnamed_portless(p, top):
    p.place(top, p.wg, 0, name="x")
    p.place(top, p.blank, 5, 5)
    p.place(top, p.wg, L, name="y")


def _later_ports_unconnected(p, top):
    # The unnamed splitter's o1 meets x; its o2 and o3 meet nothing: nothing is joined.
    p.place(top, p.wg, -L, name="x")
    p.place(top, p.splitter, 0)


def _named_with_empty_name(p, top):
    p.place(top, p.wg, 0, name="x")
    p.place(top, p.wg, L, name="")
    p.place(top, p.wg, 2 * L, name="y")


def _stacked_components(p, top):
    # An unnamed wg and the named splitter s at one placement, both meeting a; the pairing sorts
    # them by component name, so the wg (not s) is dissolved, joining its o2 side (b) to a's net.
    p.place(top, p.wg, -L, name="a")
    p.place(top, p.wg, 0)
    p.place(top, p.splitter, 0, name="s")
    p.place(top, p.wg, L, name="b")


def _two_cell_ports_through_unnamed(p, top):
    u = p.place(top, p.wg, 0)
    top.add_port(u["o1"], "o1")
    top.add_port(u["o2"], "o2")


def _cell_ports_on_named(p, top):
    a = p.place(top, p.wg, 0, name="a")
    p.place(top, p.wg, L)
    b = p.place(top, p.wg, 2 * L, name="b")
    top.add_port(a["o1"], "in")
    top.add_port(b["o2"], "out")
    top.add_port(b["o2"], "out_copy")


def _cell_port_on_unnamed_splitter(p, top):
    # Joined in pin order: the net of o2 (bu) comes before the net of o3 (bd).
    s = p.place(top, p.splitter, 0)
    top.add_port(s["o1"], "in")
    p.place(top, p.wg, L, -2, name="bd")
    p.place(top, p.wg, L, 2, name="bu")


def _lonely_cell_port(p, top):
    p.place(top, p.wg, 0, name="a")
    top.create_port("lonely", kdb.Trans(0, False, 50000, 0), width=500, layer=(1, 0))


def _rotated_and_mirrored(p, top):
    p.place(top, p.wg, 0, 0, name="a", rotation=90)
    p.place(top, p.wg, 0, L, rotation=90)
    p.place(top, p.splitter, 0, 2 * L, name="s", rotation=90, mirror=True)


# case -> (builder, instances, nets, ports)
CASES = {
    "an unnamed two-port instance joins its neighbours": (
        _unnamed_between, {"x": "wg", "y": "wg"}, [(NC, "x,o1"), (NC, "y,o2"), ("x,o2", "y,o1")], []),
    "a chain of two unnamed instances gives one connection": (
        _chain_of_two_unnamed, {"x": "wg", "y": "wg"}, [(NC, "x,o1"), (NC, "y,o2"), ("x,o2", "y,o1")], []),
    "an unnamed three-port instance merges three nets into one with three endpoints": (
        _unnamed_splitter, {"a": "wg", "b": "wg", "c": "wg"},
        [(NC, "a,o1"), (NC, "a,o2"), (NC, "b,o2"), (NC, "c,o2")], []),
    "an unnamed instance without ports is removed and changes nothing": (
        _unnamed_portless, {"x": "wg", "y": "wg"}, [(NC, "x,o1"), (NC, "y,o2"), ("x,o2", "y,o1")], []),
    "an unnamed instance whose later ports are unconnected is removed, the nets stay": (
        _later_ports_unconnected, {"x": "wg"}, [(NC, "x,o1"), (NC, "x,o2")], []),
    "a named instance is kept whatever its name, the empty text too": (
        _named_with_empty_name, {"": "wg", "x": "wg", "y": "wg"},
        [(",o1", "x,o2"), (",o2", "y,o1"), (NC, "x,o1"), (NC, "y,o2")], []),
    "instances at one placement pair with their subcircuits by component name": (
        _stacked_components, {"a": "wg", "b": "wg", "s": "splitter"},
        [(NC, "a,o1"), (NC, "a,o2"), (NC, "b,o2"), (NC, "s,o2"), (NC, "s,o3")], []),
    "two cell ports joined through an unnamed instance map one to the other": (
        _two_cell_ports_through_unnamed, {}, [], [{"o1": "o2"}]),
    "cell ports map to the first partner on their net": (
        _cell_ports_on_named, {"a": "wg", "b": "wg"}, [("a,o2", "b,o1")], [{"in": "a,o1"}, {"out": "out_copy"}]),
    "a cell port on an unnamed splitter maps to the first partner in join order": (
        _cell_port_on_unnamed_splitter, {"bd": "wg", "bu": "wg"}, [(NC, "bd,o2"), (NC, "bu,o2")], [{"in": "bu,o1"}]),
    "a cell port that meets nothing maps to the placeholder": (
        _lonely_cell_port, {"a": "wg"}, [(NC, "a,o1"), (NC, "a,o2")], [{"lonely": NC}]),
    "rotated and mirrored placements": (
        _rotated_and_mirrored, {"a": "wg", "s": "splitter"},
        [(NC, "a,o1"), (NC, "s,o2"), (NC, "s,o3"), ("a,o2", "s,o1")], []),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_layout_record(case, parts, records):
    build, instances, nets, ports = CASES[case]
    top = parts.top()
    build(parts, top)
    layout, _, _ = records(top)
    assert list(layout) == ["instances", "nets", "ports"]
    assert layout["instances"] == {name: {"component": c} for name, c in instances.items()}
    assert list(layout["instances"]) == sorted(instances)
    assert layout["nets"] == nets
    assert layout["ports"] == ports


def test_non_ascii_names_pass_through(parts, records):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="bögen_1")
    parts.place(top, parts.wg, L, name="Δ")
    layout, _, _ = records(top)
    assert layout["instances"] == {"bögen_1": {"component": "wg"}, "Δ": {"component": "wg"}}
    assert layout["nets"] == [(NC, "bögen_1,o1"), (NC, "Δ,o2"), ("bögen_1,o2", "Δ,o1")]


class _CellWithInstances:
    """The cell, but its instance list is `instances`: a layout library whose netlist and instance
    list disagree in length."""

    def __init__(self, cell, instances):
        self._cell = cell
        self.insts = type("Insts", (), {"_insts": instances, "__getitem__": lambda s, n: cell.insts[n]})()

    def __getattr__(self, name):
        return getattr(self._cell, name)


def test_surplus_instances_are_neither_dissolved_nor_listed(parts, records):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, L, name="b")
    elsewhere = parts.top("elsewhere")
    far = parts.place(elsewhere, parts.splitter, 1000, name="far")
    unnamed_far = parts.place(elsewhere, parts.wg, 2000)
    # Sorted by placement, the two extra instances come last: beyond the subcircuits, unpaired.
    layout, _, _ = records(_CellWithInstances(top, top.insts._insts + [unnamed_far, far]))
    assert layout["instances"] == {"a": {"component": "wg"}, "b": {"component": "wg"}}
    assert layout["nets"] == [(NC, "a,o1"), (NC, "b,o2"), ("a,o2", "b,o1")]


def test_a_net_on_a_subcircuit_without_instance_is_a_key_error(parts, write_reference):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, L, name="b")
    with pytest.raises(KeyError, match="subcircuit 'b' of the cell's netlist stands for no instance"):
        optical_lvs(_CellWithInstances(top, top.insts._insts[:1]), write_reference({"instances": {}, "nets": []}))


class _Trans:
    """A transformation that is no KLayout object: displacement, angle, mirror flag and magnification
    as attributes, and a to_bytes() that gives something else than a DCplxTrans would."""

    def __init__(self, t: kdb.DCplxTrans, to_bytes: bytes | None):
        self.disp = type("Disp", (), {"x": t.disp.x, "y": t.disp.y})()
        self.angle, self._mirror, self.mag = t.angle, t.is_mirror(), t.mag
        self._bytes = to_bytes

    def is_mirror(self):
        return self._mirror

    def to_bytes(self):
        if self._bytes is None:
            raise NotImplementedError("no serialisation")
        return self._bytes


class _InstanceWithTrans:
    def __init__(self, inst, trans_type, to_bytes):
        self._inst, self._trans_type, self._to_bytes = inst, trans_type, to_bytes

    @property
    def dcplx_trans(self):
        return self._trans_type(self._inst.dcplx_trans, self._to_bytes)

    def __getattr__(self, name):
        return getattr(self._inst, name)


# A DCplxTrans serialises to 42 bytes: 1, 0, then x, y, sin, cos and the signed magnification. A
# type whose to_bytes() looks like one but disagrees with its attributes is read by its attributes.
_LOOKALIKE = b"\x01\x00" + bytes(40)


@pytest.mark.parametrize("to_bytes", [None, _LOOKALIKE, b"not a transformation"],
                         ids=["to_bytes fails", "to_bytes lies", "to_bytes is something else"])
def test_transformations_of_other_types_are_read_by_their_attributes(to_bytes, parts, records):
    top = parts.top()
    _rotated_and_mirrored(parts, top)
    parts.place(top, parts.wg, -L, 3.5, name="left", rotation=180)
    expected, _, _ = records(top)
    # A type of its own for each case: the check looks at each type's to_bytes() once.
    trans_type = type("Trans", (_Trans,), {})
    wrapped = [_InstanceWithTrans(i, trans_type, to_bytes) for i in top.insts._insts]
    layout, _, _ = records(_CellWithInstances(top, wrapped))
    assert layout == expected


# ---- the dissolving emulated in C++ against KLayout's own join_nets and remove_subcircuit ---------


def _trans_key(t: kdb.DCplxTrans):
    angle = round((t.angle % 360.0) * 1e9) % 360_000_000_000
    return (round(t.disp.x * 1e6), round(t.disp.y * 1e6), angle, int(t.is_mirror()), round(t.mag * 1e9))


def _record_the_klayout_way(cell):
    """The extraction as the netlist's own operations do it: pairs by (placement, component name),
    join_nets into the net on the first pin of each unnamed instance, remove_subcircuit, walk."""
    l2n = cell.l2n(port_types=["optical"])
    circ = l2n.netlist().top_circuit()
    subcs = sorted(circ.each_subcircuit(), key=lambda sc: (_trans_key(sc.trans), sc.circuit_ref().name))
    insts = sorted(cell.insts._insts.copy(), key=lambda i: (_trans_key(i.dcplx_trans), i.cell.name))
    dissolved = []
    for k, (sc, inst) in enumerate(zip(subcs, insts, strict=True)):
        if inst.property(lyk.kcell.PROPID.NAME) is not None:
            continue
        pins = list(sc.circuit_ref().each_pin())
        if pins:
            main = sc.net_for_pin(pins[0].id())
            for pin in pins[1:]:
                other = sc.net_for_pin(pin.id())
                if other is not None:
                    circ.join_nets(main, other)
        dissolved.append(k)
    for k in reversed(dissolved):
        circ.remove_subcircuit(subcs[k])  # the wrapper is never touched again
        del subcs[k], insts[k]
    names = {sc.name: inst.name for sc, inst in zip(subcs, insts, strict=True)}
    instances = {inst.name: {"component": sc.circuit_ref().name} for sc, inst in zip(subcs, insts, strict=True)}
    nets, ports = [], []
    for n in circ.each_net():
        collected = [ref.pin().name() for ref in n.each_pin()]
        endpoints = [f"{names[r.subcircuit().name]},{r.pin().name()}" for r in n.each_subcircuit_pin()]
        if collected:
            collected += endpoints
            ports.append({collected[0]: collected[1] if len(collected) > 1 else NC})
        elif endpoints:
            endpoints.sort()
            partner = endpoints[1] if len(endpoints) == 2 else NC
            nets.append(tuple(sorted((endpoints[0], partner))))
    return {"instances": dict(sorted(instances.items())), "nets": sorted(nets), "ports": ports}


def _random_rows(parts, top, rng: random.Random):
    """Rows of components end to end, some unnamed, a splitter with two short branches now and then,
    and at most one cell port per row (KLayout merges the pins of two cell ports that join)."""
    ports = 0
    for row in range(6):
        y, x = row * 40.0, 0.0
        export = rng.random() < 0.7
        for i in range(rng.randint(2, 7)):
            named = rng.random() < 0.5
            name = f"r{row}_{i}" if named else None
            if rng.random() < 0.3:
                splitter = parts.place(top, parts.splitter, x, y, name=name)
                if i == 0 and export:
                    top.add_port(splitter["o1"], f"p{ports}")
                    ports += 1
                for branch, dy in (("u", 2.0), ("d", -2.0)):
                    for j in range(rng.randint(0, 2)):
                        parts.place(top, parts.wg, x + L * (1 + j), y + dy,
                                    name=f"r{row}_{i}{branch}{j}" if rng.random() < 0.75 else None)
                break
            inst = parts.place(top, parts.wg, x, y, name=name)
            if i == 0 and export:
                top.add_port(inst["o1"], f"p{ports}")
                ports += 1
            x += L


@pytest.mark.parametrize("seed", range(16))
def test_dissolving_gives_what_the_netlist_operations_give(seed, parts, records):
    top = parts.top()
    _random_rows(parts, top, random.Random(seed))
    expected = _record_the_klayout_way(top)
    layout, _, _ = records(top)
    assert layout == expected
