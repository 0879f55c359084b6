"""Benchmark: the two corners of the full check that used to grow with the square of their size.

    .venv/bin/python bench/bench_lvs_corners.py [--stacks 80000,200000] [--items 200,1600]

stack N   one instance of a component with N ports on one point (all facing one way, so that none
          joins another), checked by full_optical_lvs with and without its added checks: the
          near-miss search must skip the instance's own ports in one run, not pair by pair. The
          joints stage is the check's own (PHOTONYX_LVS_PROFILE).
items N   a row of N waveguides 20 µm apart, each with a near miss to the next, and
          lvs_png.render_items of the N items: a picture draws only what lies in its view, so the
          time per picture stays the same as N grows.
Each size runs in a fresh process; times are wall-clock seconds, peak memory the process's so far.
"""

from __future__ import annotations

import os
import re
import sys
import tempfile
import time

import harness

PROFILE_LINE = re.compile(r"^photonyx lvs profile: (\S+) ([0-9.]+) s, peak ([0-9.]+) MiB$")


def _stack(ports: str) -> dict:
    import klayout.db as kdb

    import layokit as lyk

    from photonyx.core.lvs_checks import full_optical_lvs

    n = int(ports)
    layer = (1, 0)
    many = lyk.KCell(f"stack_{n}")
    many.shapes(many.kcl.layer(layer)).insert(kdb.Box(-500, -500, 500, 500))
    for k in range(n):
        many.create_port(f"o{k}", kdb.Trans(0, False, 0, 0), width=500, layer=layer)
    top = lyk.KCell(f"stack_top_{n}")
    top.create_inst(many, kdb.Trans(0, False, 0, 0), name="stack")
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        reference = os.path.join(folder, "ref.yml")
        with open(reference, "w", encoding="utf-8") as f:
            f.write(f"instances: {{stack: {{component: {many.name}}}}}\nnets: []\n")
        for extra in (False, True):
            profile = os.path.join(folder, "profile.txt")
            os.environ["PHOTONYX_LVS_PROFILE"] = "1"
            saved = sys.stderr
            with open(profile, "w", encoding="utf-8") as sys.stderr:
                start = time.perf_counter()
                db = full_optical_lvs(top, reference, extra_checks=extra)
                wall = time.perf_counter() - start
            sys.stderr = saved
            del os.environ["PHOTONYX_LVS_PROFILE"]
            with open(profile, encoding="utf-8") as f:
                stages = {m[1]: float(m[2]) for m in map(PROFILE_LINE.match, f.read().splitlines()) if m}
            rows.append({"extra": extra, "wall": wall, "joints": stages.get("joints"), "items": db.num_items(),
                         "peak": harness.peak_mib()})
    return {"ports": n, "rows": rows}


def _items(count: str) -> dict:
    import klayout.db as kdb
    import klayout.rdb as rdb

    import layokit as lyk

    from photonyx.core.cli import lvs_png

    n = int(count)
    layer = (1, 0)
    wg = lyk.KCell(f"corner_wg_{n}")
    wg.shapes(wg.kcl.layer(layer)).insert(kdb.Box(0, -250, 19997, 250))
    top = lyk.KCell(f"corner_row_{n}")
    db = rdb.ReportDatabase("row")
    cell = db.create_cell(top.name)
    category = db.create_category("Near Misses")
    for k in range(n):
        top.create_inst(wg, kdb.Trans(0, False, 20000 * k, 0), name=f"w{k}")
        item = db.create_item(cell, category)
        item.add_value(f"Near Miss between 'w{k},o2' and 'w{k + 1},o1'")
        x = 20 * k + 19.997
        item.add_value(kdb.DEdgePair(kdb.DEdge(x, 0.25, x, -0.25), kdb.DEdge(x + 0.003, 0.25, x + 0.003, -0.25)))
    with tempfile.TemporaryDirectory() as folder:
        gds = os.path.join(folder, "row.gds")
        top.write(gds)
        seconds, (pictures, _) = harness.timed(lvs_png.render_items, gds, db, os.path.join(folder, "items"))
    return {"items": n, "seconds": seconds, "pictures": len(pictures), "peak": harness.peak_mib()}


TABLE = harness.Table(
    harness.Column("corner", "<6"),
    harness.Column("size", ">7"),
    harness.Column("stage", "<22"),
    harness.Column("time s", ">8.3f"),
    harness.Column("peak MB", ">8.1f"),
    harness.Column("note", gap="  "),
)


def main(argv: list[str]) -> int:
    if argv[:1] == [harness.CHILD]:
        kind, size = argv[1], argv[2]
        return 0 if harness.serve_child([harness.CHILD, size], _stack if kind == "stack" else _items) else 1
    argv = list(argv)
    stacks = [int(v) for v in harness.list_option(argv, "--stacks", "80000,200000")]
    items = [int(v) for v in harness.list_option(argv, "--items", "200,1600")]
    TABLE.print_header()
    for n in stacks:
        r = harness.run_child(__file__, "stack", n)
        for row in r["rows"]:
            stage = "full check" if row["extra"] else "without added checks"
            note = f"{row['items']} items" + (f"; joints {row['joints']:.3f} s" if row["joints"] is not None else "")
            TABLE.print_row("stack", n, stage, row["wall"], row["peak"], note)
    for n in items:
        r = harness.run_child(__file__, "items", n)
        TABLE.print_row("items", n, "render_items", r["seconds"], r["peak"],
                        f"{r['pictures']} pictures, {r['seconds'] / max(1, r['pictures']):.4f} s each")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
