"""--skip-unchanged: a cell is built again exactly when what its build read or wrote changed, by
content, and --explain says why. The commands run in processes of their own, as a user runs them
after editing a file: a process that imported a module before the edit would build from the old one."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from batch_cells import KIT, cell
from batch_output import read_terminal, report_of
from projects import write_pyproject

STATE = Path("build") / "log" / ".build_state.json"

# Five cells in five modules: a and b import the helper (one by a relative `from` of a constant, one
# by an absolute import of the module), c another helper, d nothing, e a module it imports only
# while it is built.
CELL = '''
import layokit as lyk
{imports}

def {name}():
{body}
    return lyk.KCell()
{name}.is_cell_factory = True
'''

SOURCES = {
    "__init__.py": "",
    "helper.py": "WIDTH = 1\n",
    "other.py": "X = 1\n",
    "late.py": "Y = 1\n",
    "a.py": CELL.format(name="a", imports="from .helper import WIDTH", body="    assert WIDTH"),
    "b.py": CELL.format(name="b", imports="from mypics import helper", body="    assert helper.WIDTH"),
    "c.py": CELL.format(name="c", imports="from . import other", body="    assert other.X"),
    "d.py": CELL.format(name="d", imports="", body="    pass"),
    "e.py": CELL.format(name="e", imports="", body="    import mypics.late\n    assert mypics.late.Y"),
}


def make(root: Path, sources: dict[str, str] = SOURCES, pdk: str = "demo") -> Path:
    pics = root / "mypics"
    pics.mkdir(parents=True)
    write_pyproject(root, "mypics", pdk)
    for rel, text in sources.items():
        (pics / rel).write_text(text)
    return root


def build(root: Path, *args: str, command: str = "assemble-circuits", env: dict | None = None):
    """Runs the command with --skip-unchanged --explain; (status, {cell: why}, summary line, stderr)."""
    run = subprocess.run([sys.executable, "-m", "photonyx", command, *args, "--skip-unchanged", "--explain"],
                         cwd=root, capture_output=True, text=True, env={**os.environ, **(env or {})})  # fmt: skip
    why = dict(re.findall(r"^explain: (\S+): (.*)$", run.stderr, re.M))
    summary = re.findall(r"^\d+ cells: .*$", run.stderr, re.M)
    return run.returncode, why, summary[0] if summary else None, run.stderr


@pytest.fixture
def project(tmp_path):
    root = make(tmp_path / "proj")
    status, why, summary, err = build(root)
    assert status == 0, err
    assert why == dict.fromkeys("abcde", "no earlier build")
    assert summary == "5 cells: 5 built, 0 unchanged."
    return root


def test_a_second_run_builds_nothing_and_says_unchanged_everywhere(project):
    status, why, summary, err = build(project)
    assert (status, why, summary) == (0, {}, "5 cells: 0 built, 5 unchanged."), err
    report = report_of(project / "build" / "log")
    assert {c["name"]: c["status"] for c in report["cells"]} == dict.fromkeys("abcde", "unchanged")
    assert report["totals"]["unchanged"] == 5 and report["totals"]["built"] == 0
    # An unchanged cell's files are those of its last build, as the report says.
    a = next(c for c in report["cells"] if c["name"] == "a")
    assert a["gds"] == str(project / "build" / "gds" / "a.gds") and a["seconds"] is None


@pytest.mark.parametrize("edited, built", [
    ("helper.py", {"a", "b"}),   # a `from` import of a constant and an import of the module
    ("other.py", {"c"}),
    ("late.py", {"e"}),          # imported only while the cell is built
    ("__init__.py", set("abcde")),  # every module of the package runs it first
])  # fmt: skip
def test_an_edited_module_rebuilds_exactly_the_cells_that_import_it(project, edited, built):
    path = project / "mypics" / edited
    path.write_text(path.read_text() + "# edited\n")
    status, why, summary, err = build(project)
    assert status == 0, err
    assert why == dict.fromkeys(built, f"imported module changed: mypics/{edited}")
    assert summary == f"5 cells: {len(built)} built, {5 - len(built)} unchanged."


def test_an_edited_source_rebuilds_its_cell_and_touching_files_rebuilds_nothing(project):
    for path in (project / "mypics").iterdir():
        os.utime(path, ns=(path.stat().st_atime_ns, path.stat().st_mtime_ns + 10**9))
    status, why, summary, err = build(project)
    assert (status, why, summary) == (0, {}, "5 cells: 0 built, 5 unchanged."), err

    d = project / "mypics" / "d.py"
    d.write_text(d.read_text() + "\n")
    status, why, summary, err = build(project)
    assert (status, why) == (0, {"d": "source changed: mypics/d.py"}), err


def test_a_deleted_or_overwritten_output_rebuilds_its_cell(project):
    gds = project / "build" / "gds"
    (gds / "a.gds").unlink()
    (gds / "b.gds").write_bytes((gds / "c.gds").read_bytes() + b"\0")
    status, why, summary, err = build(project)
    assert status == 0, err
    assert why == {"a": "output missing: build/gds/a.gds", "b": "output changed since it was written"}
    assert (gds / "a.gds").exists()
    assert build(project)[1:3] == ({}, "5 cells: 0 built, 5 unchanged.")


@pytest.mark.parametrize("state", [b"{not json", b'{"format": "something else", "version": 1, "cells": {}}',
                                   b"\xff\xfe"])  # fmt: skip
def test_a_corrupt_state_builds_every_cell_with_one_warning(project, state):
    (project / STATE).write_bytes(state)
    status, why, summary, err = build(project)
    assert status == 0, err
    assert why == dict.fromkeys("abcde", "no earlier build")
    assert len([line for line in err.splitlines() if line.startswith("warning: the build state")]) == 1
    assert "every cell is built" in err
    # The state written at the end is good again.
    assert build(project)[1:3] == ({}, "5 cells: 0 built, 5 unchanged.")


def test_a_cell_that_fails_is_built_until_it_is_fixed(project):
    d = project / "mypics" / "d.py"
    good = d.read_text()
    d.write_text(good.replace("    pass", "    raise RuntimeError('broken')"))
    status, why, summary, err = build(project)
    assert why == {"d": "source changed: mypics/d.py"} and summary.startswith("5 cells: 0 built, 1 failed"), err
    assert not (project / "build" / "gds" / "d.gds").exists()
    # Failed: no key, so the same failing source is tried again.
    assert build(project)[1] == {"d": "no earlier build"}
    d.write_text(good)
    status, why, summary, err = build(project)
    assert (status, why, summary) == (0, {"d": "no earlier build"}, "5 cells: 1 built, 4 unchanged."), err
    assert build(project)[1] == {}


def test_a_template_is_built_again_when_a_component_module_changes(tmp_path):
    sources = {
        "__init__.py": "",
        "parts.py": CELL.format(name="part", imports="from .sizes import W", body="    assert W"),
        "sizes.py": "W = 1\n",
        "plain.py": CELL.format(name="plain", imports="", body="    pass"),
        "top.pic.yml": "instances:\n  p: {component: part}\n  s: {component: straight}\n",
    }
    root = make(tmp_path / "proj", sources)
    assert build(root)[0] == 0
    (root / "mypics" / "sizes.py").write_text("W = 2\n")
    status, why, summary, err = build(root)
    assert status == 0, err
    assert why == dict.fromkeys(["part", "top"], "imported module changed: mypics/sizes.py")
    (root / "mypics" / "top.pic.yml").write_text(sources["top.pic.yml"] + "placements:\n  p: {x: 0, y: 0}\n")
    assert build(root)[1] == {"top": "source changed: mypics/top.pic.yml"}


def test_jobs_2_decides_as_a_serial_run(tmp_path):
    roots = [make(tmp_path / name) for name in ("serial", "parallel")]
    decided = []
    for root, jobs in zip(roots, ("1", "2"), strict=True):
        assert build(root, "--jobs", jobs)[0] == 0
        (root / "mypics" / "helper.py").write_text("WIDTH = 2\n")
        (root / "build" / "gds" / "d.gds").unlink()
        status, why, summary, err = build(root, "--jobs", jobs)
        assert status == 0, err
        decided.append((why, summary))
        # Workers found the inputs; the state the parent wrote makes the next run build nothing.
        assert build(root, "--jobs", jobs)[1:3] == ({}, "5 cells: 0 built, 5 unchanged.")
    assert decided[0] == decided[1] == (
        {"a": "imported module changed: mypics/helper.py", "b": "imported module changed: mypics/helper.py",
         "d": "output missing: build/gds/d.gds"}, "5 cells: 3 built, 2 unchanged.")  # fmt: skip


def test_options_and_versions_are_part_of_the_key(project):
    status, why, summary, err = build(project, "--pdk", " demo ")
    assert why == {}, err  # the same PDK, however it was typed
    state = json.loads((project / STATE).read_text())
    state["cells"]["a"]["versions"] = "photonyx 0.0.1 (KLayout 0.1, Python 3.0.0)"
    state["cells"]["b"]["options"] = [["--pdk", "other"]]
    (project / STATE).write_text(json.dumps(state))
    assert build(project)[1] == {"a": "photonyx changed", "b": "options changed: --pdk"}


def test_shards_keep_each_others_records_in_the_state(project):
    # Round robin in natural order: a, c, e in the first shard, b, d in the second; both edited
    # through the helper.
    helper = project / "mypics" / "helper.py"
    helper.write_text(helper.read_text() + "# edited\n")
    change = "imported module changed: mypics/helper.py"
    status, why, summary, err = build(project, "--shard", "1/2")
    assert (status, why, summary) == (0, {"a": change}, "3 cells: 1 built, 2 unchanged."), err
    status, why, summary, err = build(project, "--shard", "2/2")
    assert (status, why, summary) == (0, {"b": change}, "2 cells: 1 built, 1 unchanged."), err
    # Each shard wrote the state whole, keeping the records of the other's cells.
    assert set(json.loads((project / STATE).read_text())["cells"]) == set("abcde")
    status, why, summary, err = build(project)
    assert (status, why, summary) == (0, {}, "5 cells: 0 built, 5 unchanged."), err
    report = report_of(project / "build" / "log")
    assert "shard" not in report and report["totals"]["unchanged"] == 5


@pytest.mark.parametrize("command", ["assemble-circuits", "assemble-library"])
def test_skip_unchanged_on_dask_is_a_usage_error_before_the_scheduler_is_reached(project, command):
    # Nothing listens on the discard port: reaching for it would end with status 1, not 2.
    before = (project / STATE).read_bytes()
    status, _, summary, err = build(project, "--pdk", "demo", "--executor", "dask", "--scheduler",
                                    "tcp://127.0.0.1:9", command=command)  # fmt: skip
    assert (status, summary) == (2, None), err
    assert err.splitlines()[-1] == (
        "Error: Invalid value for '--skip-unchanged': is for local builds: with --executor dask a worker's build "
        "does not yet say which files it read")
    assert (project / STATE).read_bytes() == before


TOY_PDK = '''
import klayout.db as kdb

import layokit as lyk
import maskwright as mw


@mw.cell
def toy_wg() -> lyk.KCell:
    c = lyk.KCell()
    c.shapes(c.layer(1, 0)).insert(kdb.Box(0, -250, 5000, 250))
    return c


def make_pdk() -> mw.Pdk:
    return mw.Pdk("toy", {"toy_wg": toy_wg})
'''


def install_toy(site: Path, version: str) -> None:
    (site / "toy_pdk.py").write_text(TOY_PDK)
    for old in site.glob("toy_pdk-*.dist-info"):
        shutil.rmtree(old)
    info = site / f"toy_pdk-{version}.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: toy_pdk\nVersion: {version}\n")
    (info / "top_level.txt").write_text("toy_pdk\n")
    (info / "entry_points.txt").write_text("[photonyx.pdks]\ntoy = toy_pdk:make_pdk\n")


def test_a_new_pdk_version_rebuilds_every_cell(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    env = {"PYTHONPATH": os.pathsep.join([str(site), *filter(None, [os.environ.get("PYTHONPATH")])])}
    install_toy(site, "0.1.0")
    root = make(tmp_path / "proj", {k: v for k, v in SOURCES.items() if k in ("__init__.py", "d.py", "helper.py",
                                                                               "a.py")}, pdk="toy")  # fmt: skip
    assert build(root, env=env)[0] == 0
    assert build(root, env=env)[1] == {}
    install_toy(site, "0.2.0")
    status, why, summary, err = build(root, env=env)
    assert why == dict.fromkeys("ad", "PDK changed: toy 0.1.0 -> 0.2.0"), err



def test_the_library_command_keeps_unchanged_cells_and_rebuilds_a_changed_kit(kit, library, library_run, tmp_path):
    kit({"one": cell(), "two": cell(boxes=2)})
    first, out = library_run("--skip-unchanged", "--explain")
    assert first.exit_code == 0
    assert "explain: one: no earlier build" in first.stderr
    second, _ = library_run("--skip-unchanged")
    assert "2 cells: 0 built, 2 unchanged." in second.stderr
    assert [c["status"] for c in report_of(out / "log" / "pdk")["cells"]] == ["unchanged", "unchanged"]
    # A kit known by its files: a cell added to the kit's module changes them.
    (out / "gds" / "pdk" / "two.gds").unlink()
    third, _ = library_run("--skip-unchanged", "--explain")
    assert re.findall(r"^explain: .*$", third.stderr, re.M) == [
        f"explain: two: output missing: {out / 'gds' / 'pdk' / 'two.gds'}"]
    # The Python function takes it too.
    from typer import Exit

    with pytest.raises(Exit):
        library.assemble_library(str(out), KIT, skip_unchanged=True)
    assert [c["status"] for c in report_of(out / "log" / "pdk")["cells"]] == ["unchanged", "unchanged"]


def test_a_pdk_without_a_distribution_is_known_by_its_files(kit, library_run, tmp_path, monkeypatch):
    site = tmp_path / "site"
    site.mkdir()
    (site / "loose_kit.py").write_text(TOY_PDK)
    monkeypatch.syspath_prepend(str(site))
    import loose_kit

    monkeypatch.setitem(sys.modules, "loose_kit", loose_kit)  # forgotten after the test
    kit({"wg": loose_kit.toy_wg})
    assert library_run("--skip-unchanged")[0].exit_code == 0
    assert "1 cells: 0 built, 1 unchanged." in library_run("--skip-unchanged")[0].stderr
    # The module's bytes change, not its version: the kit is another one.
    (site / "loose_kit.py").write_text(TOY_PDK + "\n# a later drawing\n")
    third, _ = library_run("--skip-unchanged", "--explain")
    assert re.findall(r"^explain: wg: PDK changed: testkit files [0-9a-f]{12} -> [0-9a-f]{12}$", third.stderr, re.M)


def test_the_status_line_estimates_the_time_left_from_the_recorded_builds(tmp_path):
    sources = {"__init__.py": "", "helper.py": "W = 1\n"}
    for name in ("x", "y"):
        sources[f"{name}.py"] = CELL.format(name=name, imports="import time\nfrom .helper import W",
                                            body="    time.sleep(0.6)")
    root = make(tmp_path / "proj", sources)
    assert build(root)[0] == 0
    (root / "mypics" / "helper.py").write_text("W = 2\n")
    primary, secondary = os.openpty()
    env = {**os.environ, "TERM": "xterm"}
    env.pop("CI", None)
    run = subprocess.Popen([sys.executable, "-m", "photonyx", "assemble-circuits", "--skip-unchanged"], cwd=root,
                           stderr=secondary, stdout=subprocess.DEVNULL, env=env)  # fmt: skip
    os.close(secondary)
    shown = read_terminal(primary)
    assert run.wait(timeout=120) == 0
    os.close(primary)
    # Before the first cell is done, the estimate is what both took last time: 1.2 s and more.
    assert re.search(r"\r\[0/2\] x · ETA 0:0[12]\x1b\[K", shown), shown
    assert "2 cells: 2 built, 0 unchanged." in shown


def test_ctrl_c_keeps_the_keys_of_the_cells_built_before_it(tmp_path):
    from batch_cells import waiting_cells

    signals = tmp_path / "signals"
    signals.mkdir()
    root = make(tmp_path / "proj", {"cells.py": waiting_cells({"a": False, "b": True, "c": False})})
    env = {**os.environ, "SIGNAL_DIR": str(signals)}
    run = subprocess.Popen([sys.executable, "-m", "photonyx", "assemble-circuits", "--skip-unchanged"], cwd=root,
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)  # fmt: skip
    deadline = time.monotonic() + 60
    while not (signals / "b.started").exists():
        assert run.poll() is None and time.monotonic() < deadline, run.communicate()
        time.sleep(0.01)
    run.send_signal(signal.SIGINT)
    said = run.communicate(timeout=60)[1]
    assert run.returncode == 130, said
    assert set(json.loads((root / STATE).read_text())["cells"]) == {"a"}
    (signals / "release").touch()
    status, why, summary, err = build(root, env={"SIGNAL_DIR": str(signals)})
    assert (status, why, summary) == (0, {"b": "no earlier build", "c": "no earlier build"},
                                      "3 cells: 2 built, 1 unchanged."), err  # fmt: skip
