"""The optical LVS result as JSON, for CI and other tools: what was checked, the item count of every
report category, and every item with its category, texts and geometry in µm.

    {
      "format": "photonyx-lvs", "version": 1, "unit": "um",
      "cell": "mzi_demo", "reference": "references/mzi_demo_mismatch.yml",
      "report": "/.../build/lvs/mzi_demo.lyrdb", "layout": "/.../build/lvs/mzi_demo.gds",
      "clean": false, "total": 6, "errors": 6,
      "counts": {"Unknown Instances": 1, "Missing Instances": 1, ...},
      "severity": {"Unknown Instances": "error", "Missing Instances": "error", ...},
      "items": [
        {"number": 1, "category": "Unknown Instances",
         "texts": ["Instance 'arm_bot' is not present in the reference netlist"],
         "geometry": [{"type": "box", "box": [40.0, -20.875, 80.0, -20.375]}]},
        ...
      ]
    }

``counts`` holds every category of the report in the report's order, those without items too;
``severity`` the level of each of them ("error": its items fail the check, "warning": they are only
shown), and ``errors`` the number of items in "error" categories: the check passed when it is 0;
``items`` are in the report's order, ``number`` counting from 1 as the item pictures do. A geometry
entry is one of

    {"type": "box", "box": [left, bottom, right, top]}
    {"type": "polygon", "points": [[x, y], ...], "holes": [[[x, y], ...], ...]}
    {"type": "path", "points": [[x, y], ...], "width": w}
    {"type": "edge", "points": [[x1, y1], [x2, y2]]}
    {"type": "edge_pair", "first": [[x1, y1], [x2, y2]], "second": [[x1, y1], [x2, y2]]}

Coordinates are rounded to 1e-6 µm. The field names are stable; a new field may be added, and
``version`` changes only when a field changes its meaning or goes away.
"""

from __future__ import annotations

import json
import os
import sys
from collections.abc import Mapping
from typing import Any

import klayout.db as kdb
import klayout.rdb as rdb

from photonyx.core import lvs_checks
from photonyx.core.cli import output_files

__all__ = ["FORMAT", "VERSION", "geometry_json", "report_json", "write_json"]

FORMAT = "photonyx-lvs"
VERSION = 1

_DEFAULT_LEVELS = {c.name: c.severity for c in lvs_checks.CATEGORIES}


def _point(p: kdb.DPoint) -> list[float]:
    return [round(p.x, 6), round(p.y, 6)]


def geometry_json(value: rdb.RdbItemValue) -> dict[str, Any] | None:
    """One report value with a place in the layout as a JSON object (see the module's text); None
    for a text or a number."""
    if value.is_box():
        box = value.box()
        return {"type": "box", "box": [round(c, 6) for c in (box.left, box.bottom, box.right, box.top)]}
    if value.is_polygon():
        polygon = value.polygon()
        return {"type": "polygon", "points": [_point(p) for p in polygon.each_point_hull()],
                "holes": [[_point(p) for p in polygon.each_point_hole(h)] for h in range(polygon.holes())]}
    if value.is_path():
        path = value.path()
        return {"type": "path", "points": [_point(p) for p in path.each_point()], "width": round(path.width, 6)}
    if value.is_edge():
        edge = value.edge()
        return {"type": "edge", "points": [_point(edge.p1), _point(edge.p2)]}
    if value.is_edge_pair():
        pair = value.edge_pair()
        return {"type": "edge_pair", "first": [_point(pair.first.p1), _point(pair.first.p2)],
                "second": [_point(pair.second.p1), _point(pair.second.p2)]}
    return None


def report_json(db: rdb.ReportDatabase, *, cell: str, reference: str | os.PathLike[str] | None = None,
                report: str | os.PathLike[str] | None = None,
                layout: str | os.PathLike[str] | None = None,
                severity: Mapping[str, str] | None = None) -> dict[str, Any]:
    """The JSON document of the check of ``cell`` against ``reference`` whose report is ``db``
    (saved at ``report``, the layout at ``layout``; None where there is none). ``severity`` maps
    category names to their levels; a category it does not name has its default level (the
    table's, "error" for one the table does not know)."""
    names = {category.rdb_id(): category.name() for category in db.each_category()}
    counts = dict.fromkeys(names.values(), 0)
    items = []
    for number, item in enumerate(db.each_item(), start=1):
        name = names.get(item.category_id()) or db.category_by_id(item.category_id()).name()
        counts[name] = counts.get(name, 0) + 1
        texts, geometry = [], []
        for value in item.each_value():
            if value.is_string():
                texts.append(value.string())
            elif (shape := geometry_json(value)) is not None:
                geometry.append(shape)
        items.append({"number": number, "category": name, "texts": texts, "geometry": geometry})
    total = sum(counts.values())
    levels = {name: (severity or {}).get(name, _DEFAULT_LEVELS.get(name, "error")) for name in counts}
    errors = sum(n for name, n in counts.items() if levels[name] == "error")

    def path(p: str | os.PathLike[str] | None) -> str | None:
        return None if p is None else os.fspath(p)

    return {"format": FORMAT, "version": VERSION, "unit": "um", "cell": cell, "reference": path(reference),
            "report": path(report), "layout": path(layout), "clean": total == 0, "total": total,
            "errors": errors, "counts": counts, "severity": levels, "items": items}


def write_json(document: dict[str, Any], target: str | os.PathLike[str]) -> None:
    """Writes the document to the file ``target`` (UTF-8, folders made), or to standard output for
    "-"; one document, indented, ending with a new line. A regular file is replaced whole, anything
    else (a device, a FIFO, a link) written through (``output_files``)."""
    text = json.dumps(document, indent=2, ensure_ascii=False) + "\n"
    if os.fspath(target) == "-":
        sys.stdout.write(text)
        sys.stdout.flush()
        return
    output_files.write_text(target, text)
