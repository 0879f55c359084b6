"""Benchmark of `assemble-circuits --executor dask` against `--jobs N` on the same machine.

A generated project of N Python cells, each computing for a fixed time of processor time before it
returns an empty cell, is built with --no-skip-existing-like fresh build trees: serially, with
--jobs W (W forked workers), and on a LocalCluster of W single-threaded worker processes on
127.0.0.1 (started before the clock, as a team's cluster would be running already). Each build runs
in a fresh process.

  overhead/cell  what each cell cost beyond its own work, per worker: (time x W - N x work) / N
  beyond start   the same without the run's fixed start-up, measured as the time of a build of W
                 empty cells (connecting to the scheduler, each worker taking up the project)
  speed-up       the serial time over this time

    python bench/bench_dask.py [--workers 4] [--cells 200] [--work-ms 50 0]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import harness

CELL = '''
def _c{i}():
    _work()
    return lyk.KCell()
_c{i}.is_cell_factory = True
_c{i}.__name__ = "cell{i}"
'''


def make_project(root: Path, cells: int, work_ms: float) -> None:
    (root / "pics").mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.photonyx]\nname = "pics"\npdk = "demo"\n')
    source = [
        "import time",
        "import layokit as lyk",
        "def _work():",
        f"    end = time.process_time() + {work_ms / 1000!r}",
        "    while time.process_time() < end:",
        "        pass",
    ]
    source += [CELL.format(i=i) for i in range(cells)]
    (root / "pics" / "cells.py").write_text("\n".join(source))


def child(executor: str, workers: str, root: str, scheduler: str) -> dict:
    from typer.testing import CliRunner

    import photonyx.__main__ as entry
    from photonyx.core.cli.app import app

    entry.load_command_modules()
    args = ["assemble-circuits", "pics", "--pdk", "demo"]
    if executor == "dask":
        args += ["--executor", "dask", "--scheduler", scheduler]
    elif executor == "jobs":
        args += ["--jobs", workers]
    os.chdir(root)
    elapsed, result = harness.timed(CliRunner().invoke, app, args)
    assert result.exit_code == 0, result.output
    return {"time": elapsed, "built": result.stderr.count("SUCCESS. -> ")}


TABLE = harness.Table(
    harness.Column("cells", ">6"),
    harness.Column("work (ms)", ">10.0f"),
    harness.Column("executor", "<12", gap="  "),
    harness.Column("workers", ">7"),
    harness.Column("time (s)", ">9.3f"),
    harness.Column("speed-up", ">9.2f"),
    harness.Column("overhead/cell (ms)", ">19.2f"),
    harness.Column("beyond start (ms)", ">18.2f"),
)


def build_time(executor: str, workers: int, cells: int, work_ms: float, scheduler: str) -> float:
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "proj"
        make_project(root, cells, work_ms)
        r = harness.run_child(__file__, executor, workers, root, scheduler)
    assert r["built"] == cells, r
    return r["time"]


def main() -> None:
    if harness.serve_child(sys.argv[1:], child):
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--cells", type=int, default=200)
    parser.add_argument("--work-ms", type=float, nargs="+", default=[50.0, 0.0])
    parser.add_argument("--saturation", default="inf",
                        help="the scheduler's worker-saturation ('inf': every task sent to a worker at once)")
    args = parser.parse_args()

    import dask
    import distributed

    dask.config.set({"distributed.scheduler.worker-saturation": float(args.saturation)})
    w = args.workers
    cluster = distributed.LocalCluster(
        n_workers=w, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False}, silence_logs=50,
    )  # fmt: skip
    try:
        TABLE.print_header()
        for work_ms in args.work_ms:
            serial = None
            for executor, workers in [("serial", 1), ("jobs", w), ("dask", w)]:
                start = build_time(executor, workers, workers, 0.0, cluster.scheduler_address)
                t = build_time(executor, workers, args.cells, work_ms, cluster.scheduler_address)
                serial = serial or t
                overhead = (t * workers - args.cells * work_ms / 1000) / args.cells * 1000
                beyond = ((t - start) * workers - args.cells * work_ms / 1000) / args.cells * 1000
                label = {"serial": "in process", "jobs": f"--jobs {w}", "dask": "dask"}[executor]
                TABLE.print_row(args.cells, work_ms, label, workers, t, serial / t, overhead, beyond)
                time.sleep(0.5)
    finally:
        cluster.close()


if __name__ == "__main__":
    main()
