"""Benchmark of `assemble_library`: what the command adds per cell over building the cells by hand.

A PDK of N trivial cells (a factory returning an empty cell) is registered in each process. Each
stage runs in a fresh process, so that its time and peak memory are its own:

  plain loop  mw.get_component for every cell of the PDK in a Python loop that writes each cell's
              GDSII file, ports JSON file and log file, and nothing else
  command     the whole command with --no-skip-existing: set-up (warnings scope, directories, PDK
              import and activation), then per cell the log as standard output and error, the three
              files, the console line; it ends with typer.Exit(0)

The command's own cost per cell is (command - plain loop) / N: paths, directories, the host's file
guards, stream redirection and logging.

    python bench/bench_assemble_library.py [--sizes 1000 10000]
"""

from __future__ import annotations

import argparse
import io
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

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


def child(stage: str, root: str, n: int) -> None:
    # Libraries load and the PDK is made before the clock starts: every stage pays the same for them.
    import maskwright  # noqa: F401
    import photonyx.core.cli.assemble_library  # noqa: F401
    import photonyx.core.netlist  # noqa: F401

    kit = register_kit(n)
    start = time.perf_counter()
    STAGES[stage](root, kit)
    elapsed = time.perf_counter() - start
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"time": elapsed, "peak_mib": peak_kib / 1024}))


def run_stage(stage: str, n: int) -> dict:
    with tempfile.TemporaryDirectory() as root:
        cmd = [sys.executable, __file__, "--child", stage, root, str(n)]
        out = subprocess.run(cmd, capture_output=True, text=True, check=False, cwd=root)
        if out.returncode != 0:
            raise SystemExit(f"stage {stage!r} failed:\n{out.stderr}")
        return json.loads(out.stdout.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        stage, root, n = args.child
        child(stage, root, int(n))
        return

    print(f"{'cells':>7}  {'stage':<11} {'time (s)':>9} {'per cell (ms)':>14} {'peak RSS (MiB)':>15}")
    for n in args.sizes:
        results = {stage: run_stage(stage, n) for stage in STAGES}
        for stage, r in results.items():
            print(f"{n:>7}  {stage:<11} {r['time']:>9.3f} {1000 * r['time'] / n:>14.3f} {r['peak_mib']:>15.1f}")
        own = results["command"]["time"] - results["plain loop"]["time"]
        print(f"{n:>7}  {'own work':<11} {own:>9.3f} {1000 * own / n:>14.3f} {'':>15}")


if __name__ == "__main__":
    main()
