"""Benchmark of `assemble_library --jobs N` and `assemble_circuits --jobs N`: wall time and speed-up
over a serial build.

For the library command a PDK is registered in each process, and the whole command runs with
--no-skip-existing into a fresh build directory; for the circuit command a fresh project holds the
cells as factories of one module (which the command imports as it sets up). Each run, once per
number of jobs, is a fresh process:

  trivial  N cells whose factory returns an empty cell: what the command and its workers cost per
           cell (KLayout's cost of writing a cell grows with the cells already in the layout, which
           a worker keeps small)
  50 ms    200 cells whose factory computes for 50 ms of processor time before returning an empty
           cell: a stand-in for real PDK cells, which take 10 ms to 10 s each

Speed-up is the serial time (1 job: the cells built in the command's own process) over the time with
N jobs (N worker processes forked from it). "1st worker" is how long the command ran before it forked
its first worker: the work of its own process that no worker shares (the circuit command discovers
the project's cells and walks them twice first, laying a busy marker for each). The peak resident
memory is the command's own and the largest of its workers'.

Each build writes its files below a temporary folder (TMPDIR): on a disk the data synced before every
rename may weigh more than the commands' own work; TMPDIR=/dev/shm measures that work alone.

    python bench/bench_parallel.py [--jobs 1 2 4 8] [--trivial 1000 10000] [--heavy 200]
                                   [--commands library circuits]
"""

from __future__ import annotations

import argparse
import io
import os
import resource
import sys
import tempfile
import time

import harness

KIT = "benchjobs"
HEAVY_SECONDS = 0.05


def register_kit(kind: str, n: int):
    import layokit as lyk
    import maskwright as mw

    def trivial():
        return lyk.KCell()

    def heavy():
        end = time.process_time() + HEAVY_SECONDS
        while time.process_time() < end:
            pass
        return lyk.KCell()

    factory = trivial if kind == "trivial" else heavy
    return mw.pdks.register(mw.Pdk(KIT, {f"cell{i}": factory for i in range(n)}), replace=True)


def build(root: str, kit, jobs: int) -> None:
    import typer

    import photonyx.core.cli.assemble_library as library

    stderr = sys.stderr
    sys.stderr = io.StringIO()  # the console lines; kept in memory, as a terminal would take them
    try:
        library.assemble_library(root, KIT, "continue", False, False, jobs)
    except typer.Exit as e:
        assert e.exit_code == 0, e.exit_code
    finally:
        lines = sys.stderr.getvalue().count("SUCCESS. -> ")
        sys.stderr = stderr
    assert lines == len(kit.cells), lines


PROJECT = "benchpics"
CELLS_MODULE = '''
import time

import layokit as lyk

def _make(i):
    def factory():
        end = time.process_time() + SECONDS
        while time.process_time() < end:
            pass
        return lyk.KCell()
    factory.__name__ = f"cell{i}"
    factory.is_cell_factory = True
    return factory

for _i in range(N):
    globals()[f"cell{_i}"] = _make(_i)
'''


def make_project(root: str, kind: str, n: int) -> None:
    os.makedirs(os.path.join(root, PROJECT))
    with open(os.path.join(root, "pyproject.toml"), "w") as f:
        f.write(f'[tool.photonyx]\nname = "{PROJECT}"\npdk = "demo"\n')
    seconds = 0.0 if kind == "trivial" else HEAVY_SECONDS
    with open(os.path.join(root, PROJECT, "cells.py"), "w") as f:
        f.write(CELLS_MODULE.replace("range(N)", f"range({n})").replace("SECONDS", repr(seconds)))


def build_circuits(n: int, jobs: int) -> None:
    import photonyx.core.cli.assemble_circuits as circuits

    stderr = sys.stderr
    sys.stderr = io.StringIO()
    try:
        circuits.assemble_circuits(PROJECT, "demo", "continue", False, False, jobs)
    finally:
        lines = sys.stderr.getvalue().count("SUCCESS. -> ")
        sys.stderr = stderr
    assert lines == n, lines


def child(command: str, kind: str, n: str, jobs: str, root: str) -> dict:
    # Libraries load and the PDK is made before the clock starts: every run pays the same for them.
    import maskwright  # noqa: F401

    import photonyx.core.cli.assemble_circuits  # noqa: F401
    import photonyx.core.cli.assemble_library  # noqa: F401

    kit = register_kit(kind, int(n)) if command == "library" else None
    forked: list[float] = []
    started = time.perf_counter()
    os.register_at_fork(before=lambda: forked or forked.append(time.perf_counter() - started))
    if command == "circuits":
        elapsed, _ = harness.timed(build_circuits, int(n), int(jobs))
    else:
        elapsed, _ = harness.timed(build, root, kit, int(jobs))
    workers = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    return {"time": elapsed, "first_fork": forked[0] if forked else None, "peak_mib": harness.peak_mib(),
            "worker_mib": workers if int(jobs) > 1 else None}  # fmt: skip


def run(command: str, kind: str, n: int, jobs: int) -> dict:
    with tempfile.TemporaryDirectory() as root:
        if command == "circuits":
            make_project(root, kind, n)
        return harness.run_child(__file__, command, kind, n, jobs, root, cwd=root)


TABLE = harness.Table(
    harness.Column("command", "<8"),
    harness.Column("cells", ">6"),
    harness.Column("work", "<7", gap="  "),
    harness.Column("jobs", ">4"),
    harness.Column("time (s)", ">9.3f"),
    harness.Column("speed-up", ">9.2f"),
    harness.Column("per job", ">8.2f"),
    harness.Column("1st worker (s)", ">15.3f"),
    harness.Column("peak RSS (MiB)", ">15.1f"),
    harness.Column("worker RSS (MiB)", ">17.1f"),
)


def main() -> None:
    if harness.serve_child(sys.argv[1:], child):
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--trivial", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--heavy", type=int, nargs="*", default=[200])
    parser.add_argument("--commands", nargs="+", choices=["library", "circuits"], default=["library", "circuits"])
    args = parser.parse_args()
    jobs = sorted(set(args.jobs) | {1})

    TABLE.print_header()
    for kind, sizes in [("trivial", args.trivial), ("50 ms", args.heavy)]:
        for n in sizes:
            for command in args.commands:
                serial = None
                for j in jobs:
                    r = run(command, "trivial" if kind == "trivial" else "heavy", n, j)
                    serial = serial or r["time"]
                    speed_up = serial / r["time"]
                    TABLE.print_row(command, n, kind, j, r["time"], speed_up, speed_up / j, r["first_fork"],
                                    r["peak_mib"], r["worker_mib"])  # fmt: skip


if __name__ == "__main__":
    main()
