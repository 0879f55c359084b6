"""The bundled demo project: its cells build, and its reference netlists say what the layout holds."""

from __future__ import annotations

import pytest
import yaml

import maskwright as mw

from photonyx.core import shared

# cell -> (named instances, number of unnamed instances)
DEMO_CELLS = {
    "splitter_tree": ({"root", "leaf_top", "leaf_bot"}, 4),
    "taper_link": ({"taper_in", "wire", "taper_out"}, 0),
    "lattice_filter": ({"cpl_in", "cpl_out", "arm_top", "arm_bot"}, 4),
    "loopback_gc": ({"gc_in", "gc_out", "wire_in", "wire_out"}, 1),
    "gap_link": ({"wire_in", "wire_mid", "neck"}, 0),
    "mzi_demo": ({"split", "combine", "arm_top", "arm_bot"}, 8),
}


@pytest.fixture
def demo_cells(demo_project):
    with shared.cli_environment(False, False, "demo") as demo:
        pass
    return demo


def _named(inst) -> bool:
    return inst.property(mw.lyk.PROPID.NAME) is not None


def test_every_demo_cell_builds_and_writes_gds(demo_cells, tmp_path):
    assert shared.get_custom_cell_names(demo_cells) == list(DEMO_CELLS)
    for name, (named, unnamed) in DEMO_CELLS.items():
        comp = demo_cells.cells[name]()
        assert comp.name == name
        assert {i.name for i in comp.insts if _named(i)} == named
        assert sum(not _named(i) for i in comp.insts) == unnamed
        comp.write(tmp_path / f"{name}.gds")
        assert (tmp_path / f"{name}.gds").stat().st_size > 0


def _connectivity(comp) -> dict:
    """The cell's connectivity in the form of a reference netlist, worked out independently of the
    checker: named instances with their cells; nets joining two named instance ports, unnamed
    instances merged away; cell ports with the instance port they are exported from."""
    l2n = comp.l2n(port_types=["optical"])
    circuit = l2n.netlist().top_circuit()
    nets = list(circuit.each_net())
    group = list(range(len(nets)))

    def find(i):
        while group[i] != i:
            i = group[i]
        return i

    index = {net.expanded_name(): i for i, net in enumerate(nets)}
    named = {i.name for i in comp.insts if _named(i)}
    for sc in circuit.each_subcircuit():
        if sc.name not in named:
            touched = [index[sc.net_for_pin(p.id()).expanded_name()] for p in sc.circuit_ref().each_pin()]
            for other in touched[1:]:
                group[find(other)] = find(touched[0])
    members: dict[int, tuple[list, list]] = {}
    for i, net in enumerate(nets):
        cell_ports, inst_ports = members.setdefault(find(i), ([], []))
        cell_ports += [p.pin().name() for p in net.each_pin()]
        inst_ports += [f"{p.subcircuit().name},{p.pin().name()}" for p in net.each_subcircuit_pin()
                       if p.subcircuit().name in named]
    result = {"instances": {i.name: {"component": i.cell.name} for i in comp.insts if _named(i)},
              "nets": [], "ports": []}
    for cell_ports, inst_ports in members.values():
        if cell_ports:
            assert len(cell_ports) == 1 and len(inst_ports) == 1, (cell_ports, inst_ports)
            result["ports"].append({cell_ports[0]: inst_ports[0]})
        elif inst_ports:
            assert len(inst_ports) == 2, f"a demo net joins two ports, not {inst_ports}"
            p1, p2 = sorted(inst_ports)
            result["nets"].append({"p1": p1, "p2": p2})
    return result


def _load(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def _nets(record):
    return {(n["p1"], n["p2"]) for n in record["nets"]}


def _ports(record):
    return sorted(tuple(p.items())[0] for p in record["ports"])


def test_the_mzi_reference_is_the_layout_s_connectivity(demo_cells, demo_project):
    layout = _connectivity(demo_cells.cells["mzi_demo"]())
    reference = _load(demo_project / "references" / "mzi_demo.yml")
    assert reference["instances"] == layout["instances"]
    assert _nets(reference) == _nets(layout)
    assert _ports(reference) == _ports(layout)
    assert all(n["p1"] < n["p2"] for n in reference["nets"])


def test_the_mismatch_reference_differs_in_one_way_of_each_kind(demo_cells, demo_project):
    layout = _connectivity(demo_cells.cells["mzi_demo"]())
    mismatch = _load(demo_project / "references" / "mzi_demo_mismatch.yml")
    assert set(mismatch["instances"]) - set(layout["instances"]) == {"monitor"}  # missing instance
    assert set(layout["instances"]) - set(mismatch["instances"]) == {"arm_bot"}  # unknown instance
    # missing connections: the wrong one and one the layout does not make
    assert _nets(mismatch) - _nets(layout) == {("arm_top,o2", "combine,o2"), ("combine,o1", "monitor,o1")}
    # unknown connections: the layout's side of the wrong one, and one the reference leaves out
    assert _nets(layout) - _nets(mismatch) == {("arm_top,o2", "combine,o3"), ("arm_bot,o1", "split,o3")}
    assert _ports(mismatch) == _ports(layout)
