"""Benchmark: what ``photonyx lvs`` writes besides its report, on bench_lvs.py's generated chain.

    .venv/bin/python bench/bench_lvs_outputs.py [SIZES...]      (default: 10000 100000)

SIZES are numbers of named instances; the reference is bench_lvs.py's (the layout's record with about
1% changed), so the report holds about 1% items. Stages, each after the check:
  check        optical_lvs itself, for comparison
  json         lvs_json.report_json and write_json to a file
  png          lvs_png.render_report of the whole cell (1200 px wide), from its GDSII file
  png items    lvs_png.render_items of the first 50 items (the note gives the time per picture)
  record       the check again inside lvs_reference.recorded(), reading the layout's record back
               (the extra cost of --write-reference beside a check: the records' YAML dump and read)
  write ref    lvs_reference.write_reference of that record
  layout only  lvs_reference.layout_record: --write-reference without a REFERENCE
Each size runs in a fresh process; times are wall-clock seconds, peak memory the process's so far.
"""

from __future__ import annotations

import itertools
import os
import random
import sys
import tempfile

import bench_lvs
import harness

ITEM_PICTURES = 50


def _one(named: str) -> dict:
    import klayout.rdb as rdb
    import yaml

    from photonyx.core.cli import lvs_json, lvs_png, lvs_reference
    from photonyx.core.lvs import optical_lvs

    named = int(named)
    top = bench_lvs._build("chain", named)
    stages = []

    def stage(name, fn, *args):
        seconds, result = harness.timed(fn, *args)
        stages.append((name, seconds, harness.peak_mib()))
        return result

    with tempfile.TemporaryDirectory() as folder:
        record = lvs_reference.layout_record(top)
        reference = os.path.join(folder, "reference.yml")
        with open(reference, "w", encoding="utf-8") as f:
            yaml.dump(bench_lvs._reference(record, random.Random(named)), f,
                      Dumper=getattr(yaml, "CSafeDumper", yaml.SafeDumper), sort_keys=False)
        gds = os.path.join(folder, "top.gds")
        top.write(gds)

        db = stage("check", optical_lvs, top, reference)
        stage("json", lambda: lvs_json.write_json(lvs_json.report_json(db, cell=top.name, reference=reference),
                                                  os.path.join(folder, "r.json")))
        stage("png", lvs_png.render_report, gds, db, os.path.join(folder, "r.png"))
        few = rdb.ReportDatabase("few")  # the first items alone: a picture each
        few_cell = few.create_cell(top.name)
        categories = {}
        for item in itertools.islice(db.each_item(), ITEM_PICTURES):
            name = db.category_by_id(item.category_id()).name()
            if name not in categories:
                categories[name] = few.create_category(name)
            copy = few.create_item(few_cell, categories[name])
            for value in item.each_value():
                copy.add_value(value)
        pictures, _ = stage("png items", lvs_png.render_items, gds, few, os.path.join(folder, "items"))

        def with_record():
            with lvs_reference.recorded() as records:
                optical_lvs(top, reference)
                return records.layout()

        checked_record = stage("record", with_record)
        written = os.path.join(folder, "w.yml")
        stage("write ref", lambda: lvs_reference.write_reference(checked_record, written, cell=top.name))
        stage("layout only", lvs_reference.layout_record, top)
    return {"named": named, "items": db.num_items(), "pictures": len(pictures),
            "nets": len(record["nets"]), "stages": stages}


TABLE = harness.Table(
    harness.Column("named", ">7"),
    harness.Column("stage", "<12"),
    harness.Column("time s", ">8.3f"),
    harness.Column("peak MB", ">8.1f"),
    harness.Column("note", gap="  "),
)


def main(argv: list[str]) -> int:
    if harness.serve_child(argv, _one):
        return 0
    sizes = [int(a) for a in argv] or [10000, 100000]
    TABLE.print_header()
    for size in sizes:
        r = harness.run_child(__file__, size)
        seconds = {name: s for name, s, _ in r["stages"]}
        notes = {
            "check": f"{r['items']} items, {r['nets']} nets",
            "png items": f"{r['pictures']} pictures, {seconds['png items'] / max(1, r['pictures']):.3f} s each",
            "record": f"+{seconds['record'] - seconds['check']:.3f} s over the check",
        }
        for name, s, peak in r["stages"]:
            TABLE.print_row(size, name, s, peak, notes.get(name, ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
