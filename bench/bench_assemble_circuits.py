"""Benchmark of `assemble_circuits`: what the command adds per cell over building the cells by hand.

A generated project holds N trivial cells (a factory returning an empty cell). Each stage runs in a
fresh process, so that its time and peak memory are its own:

  plain loop  the same factories called in a Python loop that writes each cell's GDSII file, ports
              JSON file and log file, and nothing else (the floor any batch build pays)
  set-up      entering the host's command environment (importing the project's modules, joining
              its cells to the PDK) and listing the custom cell names, as the command does first
  command     the whole command: set-up, busy markers, captured output, the three files, console line

The command's own cost per cell is (command - set-up - plain loop) / N: paths, directories,
markers, stream redirection, the in-memory buffer, the host's file guards and logging.

    python bench/bench_assemble_circuits.py [--sizes 1000 10000]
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

PROJECT = "benchpics"
CELLS_MODULE = '''
import layokit as lyk

def _make(i):
    def factory():
        return lyk.KCell()
    factory.__name__ = f"cell{i}"
    factory.is_cell_factory = True
    return factory

for _i in range(N):
    globals()[f"cell{_i}"] = _make(_i)
'''


def make_project(root: str, n: int) -> None:
    os.makedirs(os.path.join(root, PROJECT))
    with open(os.path.join(root, "pyproject.toml"), "w") as f:
        f.write(f'[tool.photonyx]\nname = "{PROJECT}"\npdk = "demo"\n')
    with open(os.path.join(root, PROJECT, "cells.py"), "w") as f:
        f.write(CELLS_MODULE.replace("range(N)", f"range({n})"))


def stage_plain(root: str) -> None:
    from photonyx.core.netlist import try_get_ports
    from photonyx.core.shared import get_cells, import_python_modules

    cells = get_cells(import_python_modules(os.path.join(root, PROJECT)))
    gds_dir = os.path.join(root, "plain", "gds")
    os.makedirs(os.path.join(gds_dir, "ports"))
    os.makedirs(os.path.join(root, "plain", "log"))
    for name, factory in cells.items():
        comp = factory()
        comp.write(os.path.join(gds_dir, name + ".gds"))
        with open(os.path.join(gds_dir, "ports", name + ".json"), "w") as f:
            f.write(json.dumps(try_get_ports(comp)))
        with open(os.path.join(root, "plain", "log", name + ".log"), "w") as f:
            f.write(f"SUCCESS: Succesfully built '{name}.gds'.")


def stage_setup(root: str) -> None:
    import photonyx.core.cli.assemble_circuits as circuits

    with circuits.cli_environment(False, False, "demo"):
        pdk = circuits.get_active_pdk()
    assert len(circuits.get_custom_cell_names(pdk)) > 0


def stage_command(root: str) -> None:
    import photonyx.core.cli.assemble_circuits as circuits

    stderr = sys.stderr
    sys.stderr = io.StringIO()  # the console lines; kept in memory, as a terminal would take them
    try:
        circuits.assemble_circuits(PROJECT, "demo")
    finally:
        lines = sys.stderr.getvalue().count("SUCCESS. -> ")
        sys.stderr = stderr
    assert lines == len(os.listdir(os.path.join(root, "build", "log"))), lines


STAGES = {"plain loop": stage_plain, "set-up": stage_setup, "command": stage_command}


def child(stage: str, root: str) -> None:
    os.chdir(root)
    # Libraries load before the clock starts: every stage pays the same for them.
    import maskwright  # noqa: F401
    import photonyx.core.cli.assemble_circuits  # noqa: F401
    import photonyx.core.netlist  # noqa: F401
    import photonyx.core.shared  # noqa: F401

    start = time.perf_counter()
    STAGES[stage](root)
    elapsed = time.perf_counter() - start
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"time": elapsed, "peak_mib": peak_kib / 1024}))


def run_stage(stage: str, n: int) -> dict:
    with tempfile.TemporaryDirectory() as root:
        make_project(root, n)
        out = subprocess.run([sys.executable, __file__, "--child", stage, root], capture_output=True, text=True, check=False)
        if out.returncode != 0:
            raise SystemExit(f"stage {stage!r} failed:\n{out.stderr}")
        return json.loads(out.stdout.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return

    print(f"{'cells':>7}  {'stage':<11} {'time (s)':>9} {'per cell (ms)':>14} {'peak RSS (MiB)':>15}")
    for n in args.sizes:
        results = {stage: run_stage(stage, n) for stage in STAGES}
        for stage, r in results.items():
            print(f"{n:>7}  {stage:<11} {r['time']:>9.3f} {1000 * r['time'] / n:>14.3f} {r['peak_mib']:>15.1f}")
        own = results["command"]["time"] - results["set-up"]["time"] - results["plain loop"]["time"]
        print(f"{n:>7}  {'own work':<11} {own:>9.3f} {1000 * own / n:>14.3f} {'':>15}")


if __name__ == "__main__":
    main()
