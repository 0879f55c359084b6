"""The demo project's reference netlists against its cells: for mzi_demo the clean one gives no item,
the one with deliberate mismatches exactly the items its header lists, the one with a wrong component
items only under the full check; gap_link shows a near miss and a joint of two widths."""

from __future__ import annotations

import re

import klayout.db as kdb
from report_values import items_of, texts_of

import maskwright as mw

from photonyx.core.lvs import optical_lvs
from photonyx.core.lvs_checks import full_optical_lvs

TEXTS = {
    "Unknown Instances": "Instance '{}' is not present in the reference netlist",
    "Missing Instances": "Cannot find Instance '{}' in the layout",
    "Missing Connections": "Missing Connection from '{}' to '{}'",
    "Unknown Connections": "Unknown Connection from '{}' to '{}'",
}
ROW = re.compile(r"^#\s{3}(?P<category>(?:Missing|Unknown) (?:Instances|Connections))?\s+(?P<what>\S+(?: - \S+)?)\s")


def header_items(path) -> list[tuple[str, str]]:
    """(category, first text) of each item the reference's header lists."""
    lines = path.read_text(encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if "the report holds exactly these items" in line) + 1
    while lines[start].strip() == "#":
        start += 1
    items, category = [], None
    for line in lines[start:]:
        if line.strip() == "#":
            break
        match = ROW.match(line)
        assert match, line
        category = match["category"] or category
        items.append((category, TEXTS[category].format(*match["what"].split(" - "))))
    return items


def test_the_clean_reference_gives_no_item(mzi_demo, demo_project):
    db = optical_lvs(mzi_demo, str(demo_project / "references" / "mzi_demo.yml"))
    assert items_of(db) == []


def test_the_mismatch_reference_gives_the_items_its_header_lists(mzi_demo, demo_project):
    path = demo_project / "references" / "mzi_demo_mismatch.yml"
    expected = header_items(path)
    assert len(expected) == 6
    items = items_of(optical_lvs(mzi_demo, str(path)))
    assert sorted((category, values[0] if isinstance(values[0], str) else values[1])
                  for category, values in items) == sorted(expected)
    # Markers wherever both ports exist; the monitor's port does not.
    for category, values in items:
        if "Connection" not in category:
            continue
        if "monitor" in values[0]:
            assert values[1] == "ERROR: Could not find instances and ports for combine,o1 and monitor,o1"
        else:
            assert isinstance(values[1], kdb.DPolygon) and values[1].num_points() == 4


# ---- what only full_optical_lvs reports -----------------------------------------------------------

def test_a_wrong_component_and_a_port_passes_optical_lvs_but_not_the_full_check(mzi_demo, demo_project):
    path = str(demo_project / "references" / "mzi_demo_wrong_component.yml")
    assert optical_lvs(mzi_demo, path).num_items() == 0
    assert texts_of(full_optical_lvs(mzi_demo, path)) == [
        ("Component Mismatches",
         ["Instance 'arm_top' is a 'straight_length40' in the layout but a 'mmi2x2' in the reference netlist"]),
        ("Port Mismatches", ["Port 'o3' connects to 'monitor,o1' in the reference netlist but is not present in the"
                             " layout"]),
    ]


def test_the_gap_link_shows_a_near_miss_and_a_joint_of_two_widths(demo_project):
    from photonyx.core import shared

    with shared.cli_environment(False, False, "demo"):
        pass
    cell = mw.get_component("gap_link")
    path = str(demo_project / "references" / "gap_link.yml")
    gap = "ports 0.003 µm apart, directions 180.0° apart, widths 0.5 and 0.5 µm"
    assert texts_of(full_optical_lvs(cell, path)) == [
        ("Missing Connections", ["Missing Connection from 'wire_in,o2' to 'wire_mid,o1'", gap]),
        ("Unknown Connections", ["Unknown Connection from 'ERROR_NO_CONNECTION' to 'wire_in,o2'",
                                 "ERROR: Could not find instances and ports for ERROR_NO_CONNECTION and wire_in,o2",
                                 "port 'wire_in,o2' meets nothing"]),
        ("Unknown Connections", ["Unknown Connection from 'ERROR_NO_CONNECTION' to 'wire_mid,o1'",
                                 "ERROR: Could not find instances and ports for ERROR_NO_CONNECTION and wire_mid,o1",
                                 "port 'wire_mid,o1' meets nothing"]),
        ("Width Mismatches", ["Width Mismatch between 'wire_mid,o2' and 'neck,o1'",
                              "ports 0.0 µm apart, directions 180.0° apart, widths 0.5 and 0.45 µm"]),
        ("Near Misses", ["Near Miss between 'wire_in,o2' and 'wire_mid,o1'", gap]),
        ("Open Ports", ["Port 'wire_in,o2' meets nothing",
                        "nearest: 'wire_mid,o1' 0.003 µm away, directions 180.0° apart, widths 0.5 and 0.5 µm"]),
        ("Open Ports", ["Port 'wire_mid,o1' meets nothing",
                        "nearest: 'wire_in,o2' 0.003 µm away, directions 180.0° apart, widths 0.5 and 0.5 µm"]),
    ]
    # Without the extra checks, the same connections and no reason for them.
    assert [c for c, _ in texts_of(optical_lvs(cell, path))] == ["Missing Connections", "Unknown Connections",
                                                               "Unknown Connections"]
