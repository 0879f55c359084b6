"""Port connectivity of a cell as a KLayout netlist.

One level deep: the cell's circuit holds one subcircuit per placed instance; each placed child cell gets a
circuit whose pins are its ports. Two instance ports meet when they sit on the same grid point and point
in opposite directions; a port of the cell itself joins the instance port at its grid point that points
the same way (an exported port). Everything that meets is one net; a port that meets nothing has a net of
its own. Positions and directions are integer keys: transformations are never hashed (KLayout's
DCplxTrans compares with a tolerance, and its hash does not follow that equality).
"""

from __future__ import annotations

from collections.abc import Iterable

import klayout.db as kdb

from .kcell import PROPID, angle_code

__all__ = ["NetlistExtraction", "extract"]


class NetlistExtraction:
    """The result of `KCell.l2n`: `netlist()` is a `klayout.db.Netlist` whose top circuit is the cell."""

    def __init__(self, cell, netlist: kdb.Netlist, port_types: tuple[str, ...]):
        self.cell = cell
        self.port_types = port_types
        self._netlist = netlist

    def netlist(self) -> kdb.Netlist:
        return self._netlist

    def __repr__(self) -> str:
        return f"NetlistExtraction({self.cell.name!r}, port_types={self.port_types})"


def _port_types(port_types: Iterable[str] | str) -> tuple[str, ...]:
    # A bare text would otherwise be taken character by character and match nothing.
    if isinstance(port_types, str):
        return (port_types,)
    types = tuple(port_types)
    for t in types:
        if not isinstance(t, str):
            raise TypeError(f"port types are texts, not {t!r}")
    return types


class _UnionFind:
    def __init__(self):
        self.parent: list[int] = []

    def add(self) -> int:
        self.parent.append(len(self.parent))
        return len(self.parent) - 1

    def find(self, i: int) -> int:
        parent = self.parent
        root = i
        while parent[root] != root:
            root = parent[root]
        while parent[i] != root:
            parent[i], i = root, parent[i]
        return root

    def union(self, a: int, b: int) -> None:
        ra, rb = self.find(a), self.find(b)
        if ra != rb:
            # The smaller index stays the root, so a net is named after its first endpoint.
            if rb < ra:
                ra, rb = rb, ra
            self.parent[rb] = ra


def extract(cell, port_types: Iterable[str] | str = ("optical",)) -> NetlistExtraction:
    types = _port_types(port_types)
    netlist = kdb.Netlist()
    top = kdb.Circuit()
    top.name = cell.name
    netlist.add(top)

    # Circuits only for children that are placed: an unplaced circuit would be a second top circuit,
    # and Netlist.top_circuit() refuses a netlist with more than one.
    children: dict[int, tuple[kdb.Circuit, list]] = {}
    insts = cell.insts._insts
    taken = {i.property(PROPID.NAME) for i in insts}
    counter = 0

    uf = _UnionFind()
    # endpoint id -> (subcircuit or None for the cell itself, pin, display name)
    endpoints: list[tuple[kdb.SubCircuit | None, kdb.Pin, str]] = []
    # grid point -> [(direction code, endpoint id)] of instance ports
    at_point: dict[tuple[int, int], list[tuple[int, int]]] = {}

    for inst in insts:
        child = inst.cell
        info = children.get(child._index)
        if info is None:
            circuit = kdb.Circuit()
            circuit.name = child.name
            netlist.add(circuit)
            pins = [
                (circuit.create_pin(p.name), p)
                for p in child.ports._ports.values()
                if p.port_type in types
            ]
            info = children[child._index] = (circuit, pins)
        circuit, pins = info

        name = inst.property(PROPID.NAME)
        if name is None:
            counter += 1
            name = f"${counter}"
            while name in taken:
                counter += 1
                name = f"${counter}"
            taken.add(name)
        sc = top.create_subcircuit(circuit, str(name))
        # The very DCplxTrans of the instance, so that a subcircuit and its instance sort equal.
        sc.trans = inst.dcplx_trans

        placement = inst.placement
        for pin, port in pins:
            x, y = placement.point(port.x_dbu, port.y_dbu)
            code = angle_code(placement.direction(port.angle))
            eid = uf.add()
            endpoints.append((sc, pin, f"{name},{port.name}"))
            at_point.setdefault((x, y), []).append((code, eid))

    for ports in at_point.values():
        if len(ports) < 2:
            continue
        by_code: dict[int, list[int]] = {}
        for code, eid in ports:
            by_code.setdefault(code, []).append(eid)
        for code, eids in by_code.items():
            facing = by_code.get((code + 180000) % 360000)
            # Ports that point the same way meet only through a port facing them: two instances of
            # one component at one placement stay apart.
            if facing:
                for eid in eids[1:] + facing:
                    uf.union(eids[0], eid)

    for port in cell.ports._ports.values():
        if port.port_type not in types:
            continue
        pin = top.create_pin(port.name)
        eid = uf.add()
        endpoints.append((None, pin, port.name))
        code = angle_code(port.angle)
        for other_code, other in at_point.get((port.x_dbu, port.y_dbu), ()):
            if other_code == code:
                uf.union(eid, other)

    nets: dict[int, kdb.Net] = {}
    for eid, (sc, pin, label) in enumerate(endpoints):
        root = uf.find(eid)
        net = nets.get(root)
        if net is None:
            net = nets[root] = top.create_net(label)
        if sc is None:
            top.connect_pin(pin, net)
        else:
            sc.connect_pin(pin, net)

    return NetlistExtraction(cell, netlist, types)
