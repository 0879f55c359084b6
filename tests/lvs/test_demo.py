"""The demo project's reference netlists against its cell mzi_demo: the clean one gives no item, the
one with deliberate mismatches exactly the items its header lists."""

from __future__ import annotations

import re

import klayout.db as kdb

from photonyx.core.lvs import optical_lvs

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


def test_the_clean_reference_gives_no_item(mzi_demo, demo_project, items_of):
    db = optical_lvs(mzi_demo, str(demo_project / "references" / "mzi_demo.yml"))
    assert items_of(db) == []


def test_the_mismatch_reference_gives_the_items_its_header_lists(mzi_demo, demo_project, items_of):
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
