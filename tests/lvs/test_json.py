"""The JSON form of a report: what was checked, counts of every category, and each item's category,
texts and geometry in µm, for the demo's mismatch cell and for every kind of geometry a report holds."""

from __future__ import annotations

import json

import klayout.db as kdb
import klayout.rdb as rdb
import pytest

from photonyx.core.cli import lvs_json
from photonyx.core.lvs import optical_lvs


def test_the_demo_mismatches_as_json(mzi_demo, demo_project):
    reference = demo_project / "references" / "mzi_demo_mismatch.yml"
    db = optical_lvs(mzi_demo, reference)
    document = lvs_json.report_json(db, cell="mzi_demo", reference=reference, report="r.lyrdb", layout="r.gds")
    assert json.loads(json.dumps(document)) == document
    assert {k: document[k] for k in ("format", "version", "unit", "cell", "reference", "report", "layout",
                                     "clean", "total")} == {
        "format": "photonyx-lvs", "version": 1, "unit": "um", "cell": "mzi_demo", "reference": str(reference),
        "report": "r.lyrdb", "layout": "r.gds", "clean": False, "total": 6}
    assert document["counts"] == {"Unknown Instances": 1, "Missing Instances": 1, "Missing Connections": 2,
                                  "Unknown Connections": 2}
    items = document["items"]
    assert [item["number"] for item in items] == list(range(1, 7))
    unknown = items[0]
    box = mzi_demo.insts["arm_bot"].dbbox()
    assert unknown == {"number": 1, "category": "Unknown Instances",
                       "texts": ["Instance 'arm_bot' is not present in the reference netlist"],
                       "geometry": [{"type": "box", "box": [box.left, box.bottom, box.right, box.top]}]}
    assert items[1]["geometry"] == [] and items[1]["texts"] == ["Cannot find Instance 'monitor' in the layout"]
    for item in items:
        if "Connection" in item["category"] and "monitor" not in item["texts"][0]:
            (marker,) = item["geometry"]
            assert marker["type"] == "polygon" and len(marker["points"]) == 4 and marker["holes"] == []
            assert len(item["texts"]) == 1


def test_a_clean_check_is_clean(mzi_demo, demo_project):
    db = optical_lvs(mzi_demo, demo_project / "references" / "mzi_demo.yml")
    document = lvs_json.report_json(db, cell="mzi_demo")
    assert (document["clean"], document["total"], document["items"], document["reference"]) == (True, 0, [], None)
    assert set(document["counts"].values()) == {0} and len(document["counts"]) == 4


def test_every_kind_of_value_and_categories_the_check_may_add():
    db = rdb.ReportDatabase("")
    cell = db.create_cell("top")
    item = db.create_item(cell, db.create_category("Near Misses"))
    with_hole = kdb.DPolygon(kdb.DBox(0, 0, 10, 10))
    with_hole.insert_hole(kdb.DBox(2, 2, 4, 4))
    for value in (kdb.DBox(0, 0, 1, 2), with_hole, kdb.DPath([kdb.DPoint(0, 0), kdb.DPoint(5, 0)], 0.5),
                  kdb.DEdge(0, 0, 1 / 3, 1), kdb.DEdgePair(kdb.DEdge(0, 0, 1, 0), kdb.DEdge(0, 1, 1, 1)),
                  "ports 0.003 µm apart", 2.5):
        item.add_value(value)
    db.create_category("Width Mismatches")
    (entry,) = lvs_json.report_json(db, cell="top")["items"]
    assert entry["texts"] == ["ports 0.003 µm apart"]
    assert entry["geometry"] == [
        {"type": "box", "box": [0.0, 0.0, 1.0, 2.0]},
        {"type": "polygon", "points": [[0.0, 0.0], [0.0, 10.0], [10.0, 10.0], [10.0, 0.0]],
         "holes": [[[2.0, 2.0], [4.0, 2.0], [4.0, 4.0], [2.0, 4.0]]]},
        {"type": "path", "points": [[0.0, 0.0], [5.0, 0.0]], "width": 0.5},
        {"type": "edge", "points": [[0.0, 0.0], [0.333333, 1.0]]},
        {"type": "edge_pair", "first": [[0.0, 0.0], [1.0, 0.0]], "second": [[0.0, 1.0], [1.0, 1.0]]},
    ]
    assert lvs_json.report_json(db, cell="top")["counts"] == {"Near Misses": 1, "Width Mismatches": 0}


def test_written_to_standard_output_or_whole_to_a_file(tmp_path, capsys):
    document = {"format": "photonyx-lvs", "cell": "é"}
    lvs_json.write_json(document, "-")
    assert capsys.readouterr().out == json.dumps(document, indent=2, ensure_ascii=False) + "\n"
    target = tmp_path / "deep" / "report.json"
    lvs_json.write_json(document, target)
    assert json.loads(target.read_text(encoding="utf-8")) == document
    with pytest.raises(TypeError):  # not JSON: the file written before stays as it was
        lvs_json.write_json({"cell": object()}, target)
    assert json.loads(target.read_text(encoding="utf-8")) == document
    assert sorted(p.name for p in target.parent.iterdir()) == ["report.json"]
