"""Benchmark of `photonyx verify`: its cost per cell beside `photonyx lvs` on the same cells, and its
speed-up with --jobs N.

A project is generated in a temporary folder: CELLS cells (default 100), each a chain of INSTANCES
named waveguides of the demo PDK (default 1,000) in rows of 50, every tenth cell with one joint left
out of its reference (so that a tenth of the cells have a mismatch to report), each with its
reference netlist in references/. Then, each in a fresh process, with the libraries and the command
modules loaded before the clock starts (the process start is left out of every figure):

  photonyx lvs   the `lvs` command run in the process once per cell (CELL REFERENCE --output ...),
                 as a designer's script would: per cell, its own set-up (the project's cells joined
                 to the PDK), the build, the full check and the two files
  lvs steps      what photonyx lvs does for a cell once it is set up, per cell after one set-up: the
                 cell built by name, full_optical_lvs, the GDSII and the report database written
  verify -j N    `verify_cells(jobs=N)` over every cell: its set-up once, then the cells in the
                 command's own process (N = 1) or in N worker processes

Each row is the best of REPEAT runs (default 3), each in a fresh process: this machine is shared,
and one run's time varies by a fifth from the next. "per cell" is the wall time over the number of
cells; "vs lvs" compares it with photonyx lvs's and "vs steps" with the lvs steps' (verify's own cost
per cell is the serial run's excess over those); speed-up is the serial verify's time over this
one's, beside 0.7·N (the aim, up to the machine's cores). Peak memory is the command's own and the
largest of its workers'.

    python bench/bench_verify.py [--cells 100] [--instances 1000] [--jobs 1 2 4 8] [--repeat 3]
"""

from __future__ import annotations

import argparse
import io
import os
import resource
import shutil
import sys
import tempfile
from pathlib import Path

import harness

ROW = 50  # waveguides per row of a chain


def cell_module(cells: int, instances: int) -> str:
    lines = [
        "import maskwright as mw",
        "from maskwright.pdks.demo import straight",
        "",
        "",
        "def chain(n):",
        "    c = mw.lyk.KCell()",
        "    wg = straight()",
        "    for i in range(n):",
        f"        row, column = divmod(i, {ROW})",
        "        x = 10.0 * column if row % 2 == 0 else 10.0 * (ROW - 1 - column)",
        "        c.create_inst(wg, mw.kdb.DCplxTrans(1, 0, False, x, 40.0 * row), name=f'w{i}')",
        "    return c",
        f"ROW = {ROW}",
    ]
    for k in range(cells):
        lines += ["", "", "@mw.cell", f"def c{k:03d}():", f"    return chain({instances})"]
    return "\n".join(lines) + "\n"


def reference(instances: int, drop: int | None) -> str:
    """The chain's netlist: the joints along each row (rows are not joined: their ends lie apart),
    and each row's two open ends; ``drop`` leaves one joint out."""
    lines = ["instances:"] + [f"  w{i}: {{component: straight}}" for i in range(instances)] + ["nets:"]
    for start in range(0, instances, ROW):
        end = min(start + ROW, instances) - 1
        first, last = (start, end) if (start // ROW) % 2 == 0 else (end, start)
        lines.append(f'  - {{p1: ERROR_NO_CONNECTION, p2: "w{first},o1"}}')
        lines.append(f'  - {{p1: ERROR_NO_CONNECTION, p2: "w{last},o2"}}')
        for i in range(start, end):
            if i == drop:
                continue
            a, b = (i, i + 1) if (start // ROW) % 2 == 0 else (i + 1, i)
            lines.append(f'  - {{p1: "w{a},o2", p2: "w{b},o1"}}')
    return "\n".join(lines) + "\n"


def make_project(root: Path, cells: int, instances: int) -> None:
    (root / "pics").mkdir(parents=True)
    (root / "references").mkdir()
    (root / "pyproject.toml").write_text('[tool.photonyx]\nname = "pics"\npdk = "demo"\n')
    (root / "pics" / "chains.py").write_text(cell_module(cells, instances))
    for k in range(cells):
        drop = instances // 2 if k % 10 == 0 else None
        (root / "references" / f"c{k:03d}.yml").write_text(reference(instances, drop))


def _load():
    import photonyx.__main__ as entry

    entry.load_command_modules()


def child(kind: str, root: str, cells: str, jobs: str) -> dict:
    os.chdir(root)
    _load()
    from typer.testing import CliRunner

    from photonyx.core.cli.app import app
    from photonyx.core.cli.verify import verify_cells

    n = int(cells)
    stderr = sys.stderr
    sys.stderr = io.StringIO()  # the console lines, kept in memory as a terminal would take them
    try:
        if kind == "steps":
            import maskwright as mw

            from photonyx.core import shared
            from photonyx.core.lvs_checks import full_optical_lvs

            with shared.cli_environment(False, False, None):
                pass
            Path("steps").mkdir()

            def each() -> None:
                for k in range(n):
                    component = mw.get_component(f"c{k:03d}")
                    db = full_optical_lvs(component, f"references/c{k:03d}.yml")
                    component.write(f"steps/c{k:03d}.gds")
                    db.original_file = f"steps/c{k:03d}.gds"
                    db.save(f"steps/c{k:03d}.lyrdb")

            elapsed, _ = harness.timed(each)
        elif kind == "lvs":
            runner = CliRunner()

            def each() -> None:
                for k in range(n):
                    done = runner.invoke(app, ["lvs", f"c{k:03d}", f"references/c{k:03d}.yml", "--output",
                                               f"single/c{k:03d}.lyrdb"], catch_exceptions=False)
                    assert done.exit_code == (1 if k % 10 == 0 else 0), done.output

            elapsed, _ = harness.timed(each)
        else:
            elapsed, document = harness.timed(lambda: verify_cells(jobs=int(jobs)))
            totals = document["totals"]
            assert (totals["clean"], totals["mismatch"]) == (n - (n + 9) // 10, (n + 9) // 10), totals
    finally:
        sys.stderr = stderr
    workers = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    return {"time": elapsed, "peak_mib": harness.peak_mib(), "worker_mib": workers if int(jobs) > 1 else None}


def main(argv: list[str]) -> int:
    if harness.serve_child(argv, child):
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--cells", type=int, default=100)
    parser.add_argument("--instances", type=int, default=1000)
    parser.add_argument("--jobs", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    cores = len(os.sched_getaffinity(0))
    print(f"{args.cells} cells of {args.instances} named instances; {cores} usable cores; wall-clock seconds")
    table = harness.Table(harness.Column("run", "<14"), harness.Column("wall s", ">8.2f"),
                          harness.Column("per cell ms", ">12.1f"), harness.Column("vs lvs", ">7.3f"),
                          harness.Column("vs steps", ">9.3f"), harness.Column("speed-up", ">9.2f"),
                          harness.Column("0.7·N", ">6.1f"), harness.Column("peak MiB", ">9.0f"),
                          harness.Column("worker MiB", ">11.0f"))
    table.print_header()
    with tempfile.TemporaryDirectory(prefix="photonyx-bench-verify-") as folder:
        root = Path(folder) / "project"
        make_project(root, args.cells, args.instances)
        script = os.path.abspath(__file__)

        def best(kind: str, jobs: int) -> dict:
            runs = []
            for _ in range(args.repeat):
                if kind == "steps":
                    shutil.rmtree(root / "steps", ignore_errors=True)
                runs.append(harness.run_child(script, kind, root, args.cells, jobs))
            return min(runs, key=lambda run: run["time"])

        lvs = best("lvs", 1)
        per_lvs = lvs["time"] / args.cells
        steps = best("steps", 1)
        per_steps = steps["time"] / args.cells
        for name, run in (("photonyx lvs", lvs), ("lvs steps", steps)):
            per = run["time"] / args.cells
            table.print_row(name, run["time"], 1000 * per, per / per_lvs, per / per_steps, None, None,
                            run["peak_mib"], None)
        serial = None
        for jobs in sorted(set(args.jobs) | {1}):
            run = best("verify", jobs)
            serial = serial or run["time"]
            per = run["time"] / args.cells
            table.print_row(f"verify -j {jobs}", run["time"], 1000 * per, per / per_lvs, per / per_steps,
                            serial / run["time"], 0.7 * min(jobs, cores), run["peak_mib"], run["worker_mib"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
