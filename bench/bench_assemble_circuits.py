"""Benchmark of `assemble_circuits`: what the command adds per cell over building the cells by hand.

A generated project holds N trivial cells (a factory returning an empty cell). Each stage runs in a
fresh process, so that its time and peak memory are its own:

  plain loop  the same factories called in a Python loop that writes each cell's GDSII file, ports
              JSON file and log file, and nothing else (the floor any batch build pays)
  set-up      entering the host's command environment (importing the project's modules, joining
              its cells to the PDK) and listing the custom cell names, as the command does first
  command     the whole command: set-up, busy markers, captured output, the three files (GDSII and
              ports written beside their final paths and renamed into place), console line, and at
              the end the summary and the build report

The command's own cost per cell is (command - set-up - plain loop) / N: paths, directories,
markers, stream redirection, the in-memory buffer, the host's file guards and logging.

    python bench/bench_assemble_circuits.py [--sizes 1000 10000]
"""

from __future__ import annotations

import argparse
import io
import json
import os
import sys
import tempfile

import harness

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
    logs = [name for name in os.listdir(os.path.join(root, "build", "log")) if name.endswith(".log")]
    assert lines == len(logs), lines


STAGES = {"plain loop": stage_plain, "set-up": stage_setup, "command": stage_command}


def child(stage: str, root: str) -> dict:
    os.chdir(root)
    # Libraries load before the clock starts: every stage pays the same for them.
    import maskwright  # noqa: F401

    import photonyx.core.cli.assemble_circuits  # noqa: F401
    import photonyx.core.netlist  # noqa: F401
    import photonyx.core.shared  # noqa: F401

    elapsed, _ = harness.timed(STAGES[stage], root)
    return {"time": elapsed, "peak_mib": harness.peak_mib()}


def run_stage(stage: str, n: int) -> dict:
    with tempfile.TemporaryDirectory() as root:
        make_project(root, n)
        return harness.run_child(__file__, stage, root)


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
        own = results["command"]["time"] - results["set-up"]["time"] - results["plain loop"]["time"]
        TABLE.print_row(n, "own work", own, 1000 * own / n, None)


if __name__ == "__main__":
    main()
