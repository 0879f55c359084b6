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

from .grid import PROPID, angle_code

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
    names = [i.property(PROPID.NAME) for i in insts]
    taken = set(names)
    counter = 0

    # endpoint id -> (subcircuit, or None for the cell itself; pin; instance name; port name)
    endpoints: list[tuple[kdb.SubCircuit | None, kdb.Pin, str | None, str]] = []
    # grid point -> [(direction code, endpoint id)] of instance ports
    at_point: dict[tuple[int, int], list[tuple[int, int]]] = {}
    # (placement angle, mirror, port angle) -> direction code; few distinct keys, exact float keys
    codes: dict[tuple[float, bool, float], int] = {}

    for inst, name in zip(insts, names, strict=True):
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
            key = (placement.angle, placement.mirror, port.angle)
            code = codes.get(key)
            if code is None:
                code = codes[key] = angle_code(placement.direction(port.angle))
            endpoints.append((sc, pin, name, port.name))
            at_point.setdefault(placement.point(port.x_dbu, port.y_dbu), []).append((code, len(endpoints) - 1))

    # Ports meet only on one grid point, so every net lies on one point: group per point, no search
    # across points. None = a net of its own.
    net_key: list[object] = [None] * len(endpoints)
    for point, ports in at_point.items():
        if len(ports) < 2:
            continue
        by_code: dict[int, list[int]] = {}
        for code, eid in ports:
            by_code.setdefault(code, []).append(eid)
        for code, eids in by_code.items():
            # Ports that point the same way meet only through a port facing them: two instances of
            # one component at one placement stay apart.
            opposite = (code + 180000) % 360000
            if opposite in by_code:
                key = (point, min(code, opposite))
                for eid in eids:
                    net_key[eid] = key

    for port in cell.ports._ports.values():
        if port.port_type not in types:
            continue
        pin = top.create_pin(port.name)
        endpoints.append((None, pin, None, port.name))
        point = (port.x_dbu, port.y_dbu)
        code = angle_code(port.angle)
        exported = [eid for c, eid in at_point.get(point, ()) if c == code]
        key = net_key[exported[0]] if exported and net_key[exported[0]] is not None else (point, code, "cell")
        for eid in exported:
            net_key[eid] = key
        net_key.append(key if exported else None)

    nets: dict[object, kdb.Net] = {}
    for eid, (sc, pin, name, port_name) in enumerate(endpoints):
        key = net_key[eid]
        net = nets.get(key) if key is not None else None
        if net is None:
            net = top.create_net(port_name if sc is None else f"{name},{port_name}")
            if key is not None:
                nets[key] = net
        if sc is None:
            top.connect_pin(pin, net)
        else:
            sc.connect_pin(pin, net)

    return NetlistExtraction(cell, netlist, types)
