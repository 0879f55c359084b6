"""Two ports of the cell joined to each other, through unnamed instances: one joint, which the
reference states by either entry or both, whatever order the cell lists its ports in; a reference
written from the layout holds both entries."""

from __future__ import annotations

import pytest
from report_values import items_of

from photonyx.core.cli import lvs_reference
from photonyx.core.lvs import optical_lvs
from photonyx.core.lvs_checks import full_optical_lvs


def joint_cell(parts, unnamed: int, order: tuple[str, str]):
    """`unnamed` unnamed straights in a row, the first one's o1 and the last one's o2 the cell's
    ports o5 and o6, created in `order`."""
    top = parts.top()
    first = parts.place(top, parts.wg, 0)
    last = first
    for k in range(1, unnamed):
        last = parts.place(top, parts.wg, k * parts.length_um)
    ends = {"o5": first["o1"], "o6": last["o2"]}
    for name in order:
        top.add_port(ends[name], name)
    return top


def reference(ports):
    return {"instances": {}, "nets": [], "ports": ports}


@pytest.mark.parametrize("unnamed", [1, 2], ids=["through one unnamed instance", "through two"])
@pytest.mark.parametrize("order", [("o5", "o6"), ("o6", "o5")], ids=["o5 first", "o6 first"])
@pytest.mark.parametrize("ports, texts", [
    ([{"o5": "o6"}], []),
    ([{"o6": "o5"}], []),
    ([{"o5": "o6"}, {"o6": "o5"}], []),
    ({"o6": "o5"}, []),  # one mapping
    ([], ["Port 'o5' connects to 'o6' in the layout but is not present in the reference netlist",
          "Port 'o6' connects to 'o5' in the layout but is not present in the reference netlist"]),
    ([{"o5": "o6"}, {"o6": "a,o1"}], ["Port 'o6' connects to 'o5' in the layout but to 'a,o1' in the reference"
                                      " netlist"]),
    ([{"o5": "b,o2"}], ["Port 'o5' connects to 'o6' in the layout but to 'b,o2' in the reference netlist",
                        "Port 'o6' connects to 'o5' in the layout but is not present in the reference netlist"]),
], ids=["o5: o6", "o6: o5", "both", "one mapping", "neither", "o6 on another partner", "o5 on another partner"])
def test_a_joint_of_two_cell_ports_is_stated_by_either_entry(unnamed, order, ports, texts, parts, write_reference):
    cell = joint_cell(parts, unnamed, order)
    found = items_of(full_optical_lvs(cell, write_reference(reference(ports))))
    assert sorted(values[0] for _, values in found) == sorted(texts)
    assert {category for category, _ in found} <= {"Port Mismatches"}


@pytest.mark.parametrize("order", [("o5", "o6"), ("o6", "o5")], ids=["o5 first", "o6 first"])
def test_a_reference_written_from_the_layout_holds_both_entries(order, parts, tmp_path):
    cell = joint_cell(parts, 2, order)
    record = lvs_reference.layout_record(cell)
    # the record names the joint by the port the netlist lists first; the other entry follows it
    assert record["ports"] in ([{"o5": "o6"}, {"o6": "o5"}], [{"o6": "o5"}, {"o5": "o6"}])
    path = lvs_reference.write_reference(record, tmp_path / "ref.yml", cell="top")
    text = path.read_text(encoding="utf-8")
    assert "- {o5: o6}\n" in text and "- {o6: o5}\n" in text
    assert full_optical_lvs(cell, path).num_items() == 0
    assert optical_lvs(cell, path).num_items() == 0


def test_a_cell_port_on_an_instance_port_is_written_once(parts):
    top = parts.top()
    a = parts.place(top, parts.wg, 0, name="a")
    top.add_port(a["o1"], "o1")
    top.add_port(a["o2"], "a,o1")  # a cell port named like the endpoint partner of o1
    assert lvs_reference.layout_record(top)["ports"] == [{"o1": "a,o1"}, {"a,o1": "a,o2"}]
