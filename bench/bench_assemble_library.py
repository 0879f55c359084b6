"""Benchmark of `assemble_library`: what the command adds per cell over building the cells by hand.

A PDK of N trivial cells (a factory returning an empty cell) is registered in each process. Each
stage runs in a fresh process, so that its time and peak memory are its own:

  plain loop  mw.get_component for every cell of the PDK in a Python loop that writes each cell's
              GDSII file, ports JSON file and log file, and nothing else
  command     the whole command with --no-skip-existing: set-up (warnings scope, directories, the
              build tree's lock, PDK import and activation), then per cell the log as standard
              output and error, the three files (GDSII and ports renamed into place), the console
              line; then the summary and the build report; it ends with typer.Exit(0)

The command's own cost per cell is (command - plain loop) / N: paths, directories, the host's file
guards, stream redirection and logging.

    python bench/bench_assemble_library.py [--sizes 1000 10000]
"""

from __future__ import annotations

import argparse
import io
import json
import os
import sys
import tempfile

import harness

KIT = "benchlib"


def register_kit(n: int):
    import layokit as lyk
    import maskwright as mw

    def make(i):
        def factory():
            return lyk.KCell()

        return factory

    return mw.pdks.register(mw.Pdk(KIT, {f"cell{i}": make(i) for i in range(n)}), replace=True)


def stage_plain(root: str, kit) -> None:
    import maskwright as mw

    from photonyx.core.netlist import try_get_ports

    gds_dir = os.path.join(root, "gds", "pdk")
    log_dir = os.path.join(root, "log", "pdk")
    os.makedirs(os.path.join(gds_dir, "ports"))
    os.makedirs(log_dir)
    kit.activate()
    for name in list(kit.cells):
        comp = mw.get_component(name)
        comp.write(os.path.join(gds_dir, name + ".gds"))
        with open(os.path.join(gds_dir, "ports", name + ".json"), "w") as f:
            f.write(json.dumps(try_get_ports(comp)))
        with open(os.path.join(log_dir, name + ".log"), "w") as f:
            f.write(f"SUCCESS: Succesfully built '{name}.gds'.\n")


def stage_command(root: str, kit) -> None:
    import typer

    import photonyx.core.cli.assemble_library as library

    stderr = sys.stderr
    sys.stderr = io.StringIO()  # the console lines; kept in memory, as a terminal would take them
    try:
        library.assemble_library(root, KIT, "continue", False)
    except typer.Exit as e:
        assert e.exit_code == 0, e.exit_code
    finally:
        lines = sys.stderr.getvalue().count("SUCCESS. -> ")
        sys.stderr = stderr
    assert lines == len(kit.cells), lines


STAGES = {"plain loop": stage_plain, "command": stage_command}


def child(stage: str, root: str, n: str) -> dict:
    # Libraries load and the PDK is made before the clock starts: every stage pays the same for them.
    import maskwright  # noqa: F401

    import photonyx.core.cli.assemble_library  # noqa: F401
    import photonyx.core.netlist  # noqa: F401

    kit = register_kit(int(n))
    elapsed, _ = harness.timed(STAGES[stage], root, kit)
    return {"time": elapsed, "peak_mib": harness.peak_mib()}


def run_stage(stage: str, n: int) -> dict:
    with tempfile.TemporaryDirectory() as root:
        return harness.run_child(__file__, stage, root, n, cwd=root)


TABLE = harness.Table(
    harness.Column("cells", ">7"),
    harness.Column("stage", "<11", gap="  "),
    harness.Column("time (s)", ">9.3f"),
    harness.Column("per cell (ms)", ">14.3f"),
    harness.Column("peak RSS (MiB)", ">15.1f"),
)


def main() -> None:
    if harness.serve_child(sys.argv[1:], child):
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000])
    args = parser.parse_args()

    TABLE.print_header()
    for n in args.sizes:
        results = {stage: run_stage(stage, n) for stage in STAGES}
        for stage, r in results.items():
            TABLE.print_row(n, stage, r["time"], 1000 * r["time"] / n, r["peak_mib"])
        own = results["command"]["time"] - results["plain loop"]["time"]
        TABLE.print_row(n, "own work", own, 1000 * own / n, None)


if __name__ == "__main__":
    main()
