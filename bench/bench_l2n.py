"""Benchmark: building a cell of many instances and extracting its port connectivity (KCell.l2n).

    .venv/bin/python bench/bench_l2n.py [SIZES...]      (default: 1000 10000 100000)

Two layouts per size, each one cell with SIZE create_inst calls whose ports meet:
  chain       straight waveguides end to end along x; every tenth one unnamed
  serpentine  rows of straights joined by U-turn bends (rotated and mirrored placements)
Each size and layout runs in a fresh process, so that the peak resident memory (ru_maxrss) read after
each stage belongs to that run alone. Times are wall-clock seconds.
"""

from __future__ import annotations

import sys
import time

import harness


def _build(layout: str, size: int):
    import klayout.db as kdb

    import layokit as lyk
    from maskwright.pdks import demo

    top = lyk.KCell(f"bench_{layout}_{size}")
    if layout == "chain":
        wg = demo.straight(length=10)
        for i in range(size):
            top.create_inst(wg, kdb.Trans(0, False, i * 10000, 0), name=None if i % 10 == 9 else f"s{i}")
        return top
    wg = demo.straight(length=100)
    uturn = demo.bend_circular(radius=10, angle=180)
    per_row = 20
    x = y = 0
    eastward = True
    for i in range(size):
        if i % (per_row + 1) == per_row:
            # A U-turn: to the left at the east end, mirrored (to the right) at the west end.
            trans = kdb.Trans(0, False, x, y) if eastward else kdb.Trans(2, True, x, y)
            top.create_inst(uturn, trans, name=f"u{i}")
            y += 20000
            eastward = not eastward
            continue
        if eastward:
            top.create_inst(wg, kdb.Trans(0, False, x, y), name=f"s{i}")
            x += 100000
        else:
            top.create_inst(wg, kdb.Trans(2, False, x, y), name=f"s{i}")
            x -= 100000
    return top


def _one(layout: str, size: str) -> list[dict]:
    size = int(size)
    rows = []

    def record(stage: str, seconds: float, extra: str = "") -> None:
        rows.append({"layout": layout, "size": size, "stage": stage, "seconds": seconds,
                     "peak_mb": harness.peak_mib(), "note": extra})

    start = time.perf_counter()
    import layokit  # noqa: F401  (import time is not part of any stage)
    import maskwright  # noqa: F401
    record("import", time.perf_counter() - start)

    start = time.perf_counter()
    top = _build(layout, size)
    record("create", time.perf_counter() - start, f"{len(top.insts)} instances")

    start = time.perf_counter()
    l2n = top.l2n(port_types=("optical",))
    circ = l2n.netlist().top_circuit()
    record("l2n", time.perf_counter() - start)

    start = time.perf_counter()
    nets = sum(1 for _ in circ.each_net())
    pairs = sum(1 for net in circ.each_net() if net.subcircuit_pin_count() == 2)
    record("count nets", time.perf_counter() - start, f"{nets} nets, {pairs} joining two ports")
    return rows


TABLE = harness.Table(
    harness.Column("layout", "<11"),
    harness.Column("size", ">7"),
    harness.Column("stage", "<11"),
    harness.Column("time s", ">8.3f"),
    harness.Column("peak MB", ">8.1f"),
    harness.Column("note", gap="  "),
)


def main(argv: list[str]) -> int:
    if harness.serve_child(argv, _one):
        return 0
    sizes = [int(a) for a in argv] or [1000, 10000, 100000]
    TABLE.print_header()
    for layout in ("chain", "serpentine"):
        for size in sizes:
            for row in harness.run_child(__file__, layout, size):
                if row["stage"] == "import":
                    continue
                TABLE.print_row(row["layout"], row["size"], row["stage"], row["seconds"], row["peak_mb"], row["note"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
