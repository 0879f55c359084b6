"""A reference without nets against a layout of many: every net of the layout is one it does not know.

Two sequences of a few elements each are matched element by element; with no element on one side,
the other may hold any number (here more than 64), and every one of them is reported.
"""

from __future__ import annotations

from report_values import items_of


def test_a_reference_without_nets_reports_each_of_many_layout_nets(parts, records, write_reference):
    top = parts.top()
    count = 70  # 69 joints, and the chain's two open ends
    names = [f"w{i}" for i in range(count)]
    for i, name in enumerate(names):
        parts.place(top, parts.wg, i * parts.length_um, name=name)
    reference = write_reference({"instances": {name: {"component": "wg"} for name in names}, "nets": []})
    layout, _, db = records(top, reference)
    assert len(layout["nets"]) == count + 1
    categories = [category for category, _ in items_of(db)]
    assert categories == ["Unknown Connections"] * (count + 1)
