"""Benchmark of `assemble_circuits --skip-unchanged`: what deciding costs per cell when nothing, or
one file, changed.

A generated project holds N trivial cells (a factory returning an empty cell) in modules of 10
cells each, every module importing one shared helper module. The stages run one after the other on
the same build tree, each in a fresh process, as a user runs the command after an edit:

  set-up           entering the host's command environment and listing the custom cell names, as
                   the command does first (the cost of starting the command, without Python's own)
  full build       --skip-unchanged with no build state yet: every cell built, its inputs recorded
  first check      the same again, two seconds later: the times recorded at the build were too
                   fresh to trust (a later write in the same tick could keep them), so every file's
                   digest decides, and the settled times are recorded
  nothing changed  the same again: every cell decided by size and mtime_ns (the fast path)
  touched          every source's mtime moved, its bytes kept: every cell decided by digest
  one changed      one module of 10 cells edited: those built, the others kept

"deciding" is (stage - set-up) / N for the runs that build nothing, and (stage - set-up - the
changed cells' share of the full build) / N for the last one.

    python bench/bench_skip_unchanged.py [--sizes 1000]
"""

from __future__ import annotations

import argparse
import io
import os
import sys
import tempfile
import time

import harness

PROJECT = "benchpics"
PER_MODULE = 10
CELL_MODULE = '''
import layokit as lyk

from . import helper


def _make(i):
    def factory():
        assert helper.SIZE
        return lyk.KCell()
    factory.__name__ = f"cell{i}"
    factory.is_cell_factory = True
    return factory

for _i in range(FIRST, LAST):
    globals()[f"cell{_i}"] = _make(_i)
'''


def make_project(root: str, n: int) -> None:
    pics = os.path.join(root, PROJECT)
    os.makedirs(pics)
    with open(os.path.join(root, "pyproject.toml"), "w") as f:
        f.write(f'[tool.photonyx]\nname = "{PROJECT}"\npdk = "demo"\n')
    with open(os.path.join(pics, "__init__.py"), "w") as f:
        f.write("")
    with open(os.path.join(pics, "helper.py"), "w") as f:
        f.write("SIZE = 1\n")
    for first in range(0, n, PER_MODULE):
        with open(os.path.join(pics, f"cells{first // PER_MODULE:05d}.py"), "w") as f:
            f.write(CELL_MODULE.replace("FIRST", str(first)).replace("LAST", str(min(n, first + PER_MODULE))))


def stage_setup(root: str) -> str:
    import photonyx.core.cli.assemble_circuits as circuits

    with circuits.cli_environment(False, False, "demo"):
        pdk = circuits.get_active_pdk()
    assert len(circuits.get_custom_cell_names(pdk)) > 0
    return ""


def stage_command(root: str) -> str:
    import photonyx.core.cli.assemble_circuits as circuits

    stderr = sys.stderr
    sys.stderr = io.StringIO()  # the console lines; kept in memory, as a terminal would take them
    try:
        circuits.assemble_circuits(PROJECT, "demo", skip_unchanged=True)
    finally:
        said = sys.stderr.getvalue()
        sys.stderr = stderr
    return [line for line in said.splitlines() if " cells: " in line][0]


def prepare(stage: str, root: str) -> None:
    pics = os.path.join(root, PROJECT)
    if stage == "first check":
        time.sleep(2.1)
    elif stage == "touched":
        for name in os.listdir(pics):
            path = os.path.join(pics, name)
            if os.path.isfile(path):
                st = os.stat(path)
                os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    elif stage == "one changed":
        with open(os.path.join(pics, "cells00000.py"), "a") as f:
            f.write("# edited\n")


STAGES = ["set-up", "full build", "first check", "nothing changed", "touched", "one changed"]


def child(stage: str, root: str) -> dict:
    os.chdir(root)
    # Libraries load before the clock starts: every stage pays the same for them.
    import maskwright  # noqa: F401

    import photonyx.core.cli.assemble_circuits  # noqa: F401
    import photonyx.core.netlist  # noqa: F401
    import photonyx.core.shared  # noqa: F401

    measure = stage_setup if stage == "set-up" else stage_command
    elapsed, summary = harness.timed(measure, root)
    return {"time": elapsed, "peak_mib": harness.peak_mib(), "summary": summary}


TABLE = harness.Table(
    harness.Column("cells", ">6"),
    harness.Column("stage", "<15", gap="  "),
    harness.Column("time (s)", ">9.3f"),
    harness.Column("deciding per cell (ms)", ">23.3f"),
    harness.Column("peak RSS (MiB)", ">15.1f"),
    harness.Column("summary", "<40", gap="  "),
)


def main() -> None:
    if harness.serve_child(sys.argv[1:], child):
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000])
    args = parser.parse_args()

    TABLE.print_header()
    for n in args.sizes:
        with tempfile.TemporaryDirectory() as root:
            make_project(root, n)
            results = {}
            for stage in STAGES:
                prepare(stage, root)
                results[stage] = harness.run_child(__file__, stage, root)
            setup = results["set-up"]["time"]
            per_build = (results["full build"]["time"] - setup) / n
            for stage, r in results.items():
                deciding = None
                if stage in ("first check", "nothing changed", "touched"):
                    deciding = 1000 * (r["time"] - setup) / n
                elif stage == "one changed":
                    deciding = 1000 * (r["time"] - setup - PER_MODULE * per_build) / n
                TABLE.print_row(n, stage, r["time"], deciding, r["peak_mib"], r["summary"])


if __name__ == "__main__":
    main()
