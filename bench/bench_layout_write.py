"""Benchmark of the layout library's write of one cell as the cells in its layout grow: why a
serial build of N cells in one process costs N² (each new cell makes the next write walk every
cell), and why --jobs workers retire after a number of cells.

One process makes N empty cells in the layout library's one layout, as a serial build does, and
times writing the last one (the mean of 20 writes) at each size.

    python bench/bench_layout_write.py [--sizes 100 1000 3000 10000 30000]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

import harness

WRITES = 20


def child(sizes: str) -> list:
    import layokit as lyk

    wanted = sorted(int(n) for n in sizes.split(","))
    rows, cells = [], []
    with tempfile.TemporaryDirectory() as folder:
        for n in range(1, wanted[-1] + 1):
            cells.append(lyk.KCell())
            if n not in wanted:
                continue
            elapsed, _ = harness.timed(lambda: [cells[-1].write(os.path.join(folder, "x.gds")) for _ in range(WRITES)])
            rows.append({"cells": n, "ms": 1000 * elapsed / WRITES, "peak_mib": harness.peak_mib()})
    return rows


TABLE = harness.Table(
    harness.Column("cells in layout", ">15"),
    harness.Column("one write (ms)", ">15.3f"),
    harness.Column("peak RSS (MiB)", ">15.1f"),
)


def main() -> None:
    if harness.serve_child(sys.argv[1:], child):
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1000, 3000, 10000, 30000])
    args = parser.parse_args()
    TABLE.print_header()
    for row in harness.run_child(__file__, ",".join(map(str, args.sizes))):
        TABLE.print_row(row["cells"], row["ms"], row["peak_mib"])


if __name__ == "__main__":
    main()
