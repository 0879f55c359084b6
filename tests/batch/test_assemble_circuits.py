"""The circuit batch build, end to end: `photonyx assemble-circuits` on real project folders."""

from __future__ import annotations

import json
import os
import sys

import pytest
from batch_output import console_lines, other_lines, success

MARKERS = """
import glob, os
print(sorted(os.path.relpath(p, "build/log") for p in glob.glob("build/log/**/*.busy.log", recursive=True)))
"""


# ---- the build loop ------------------------------------------------------------------------------


def test_builds_every_cell_into_its_mirrored_file_set(make_project, cell_module, invoke, streams_kept):
    project = make_project(
        {
            "cells.py": cell_module({"c10": 'print("to out")\nprint("to err", file=sys.stderr)', "c2": "", "c1": ""}),
            "sub/more.py": cell_module({"mzi": 'print("mzi here")'}),
        }
    )
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")

    assert result.exit_code == 0
    assert result.stdout == ""  # what the cells printed never reaches the console
    assert project.files() == [
        "build/gds/c1.gds", "build/gds/c10.gds", "build/gds/c2.gds",
        "build/gds/ports/c1.json", "build/gds/ports/c10.json", "build/gds/ports/c2.json",
        "build/gds/sub/mzi.gds", "build/gds/sub/ports/mzi.json",
        "build/log/build_report.json",
        "build/log/c1.log", "build/log/c10.log", "build/log/c2.log", "build/log/sub/mzi.log",
    ]  # fmt: skip
    assert (project.log / "c10.log").read_text() == "to out\nto err\n" + success("c10")
    assert (project.log / "c1.log").read_text() == success("c1")
    assert (project.log / "sub" / "mzi.log").read_text() == "mzi here\n" + success("mzi")
    assert (project.gds / "ports" / "c1.json").read_text() == "[]"
    # One info line per cell, in natural order of the names, with the absolute GDSII path.
    lines = console_lines(result.stderr)
    assert [line.split("|")[0].strip() for line in lines] == ["INFO"] * 4
    assert [line.split("| ", 1)[1] for line in lines] == [
        f"[python] c1... SUCCESS. -> {project.gds / 'c1.gds'}",
        f"[python] c2... SUCCESS. -> {project.gds / 'c2.gds'}",
        f"[python] c10... SUCCESS. -> {project.gds / 'c10.gds'}",
        f"[python] mzi... SUCCESS. -> {project.gds / 'sub' / 'mzi.gds'}",
    ]
    # Then the summary: the totals and where the build report is.
    assert other_lines(result.stderr) == [
        "4 cells: 4 built, 0 failed, 0 skipped.",
        f"Build report: {project.log / 'build_report.json'}",
    ]


def test_ports_file_is_the_hosts_ports_as_default_json(make_project, cell_module, invoke):
    import maskwright as mw

    from photonyx.core.netlist import try_get_ports

    header = "import maskwright as mw\n"
    body = 'return mw.pdks.get_pdk("demo").cells["mmi1x2"]()'
    project = make_project({"cells.py": cell_module({"withports": body}, header)})
    invoke("assemble-circuits", "mypics", "--pdk", "clitest")

    text = (project.gds / "ports" / "withports.json").read_text()
    expected = json.dumps(try_get_ports(mw.pdks.get_pdk("demo").cells["mmi1x2"]()))
    assert text == expected and len(json.loads(text)) == 3
    assert not text.endswith("\n")


def test_busy_markers_show_the_cells_still_to_build(make_project, cell_module, invoke):
    project = make_project({"cells.py": cell_module({"a1": MARKERS, "a2": MARKERS}),
                            "sub/s.py": cell_module({"b": ""})})
    invoke("assemble-circuits", "mypics", "--pdk", "clitest")

    assert (project.log / "a1.log").read_text() == "['a1.busy.log', 'a2.busy.log', 'sub/b.busy.log']\n" + success("a1")
    assert (project.log / "a2.log").read_text() == "['a2.busy.log', 'sub/b.busy.log']\n" + success("a2")
    assert not [f for f in project.files() if f.endswith(".busy.log")]


def test_failed_cell_is_logged_and_the_next_one_built(make_project, cell_module, invoke):
    project = make_project(
        {"cells.py": cell_module({"c1": 'print("half way")\nraise RuntimeError("boom")', "c2": ""})}
    )
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")

    assert result.exit_code == 0
    log = (project.log / "c1.log").read_text()
    assert log.startswith("half way\nERROR building c1.\nTraceback (most recent call last):\n")
    assert 'raise RuntimeError("boom")' in log and log.endswith("RuntimeError: boom\n")
    assert not (project.gds / "c1.gds").exists() and not (project.gds / "ports" / "c1.json").exists()
    assert (project.gds / "c2.gds").exists()
    lines = console_lines(result.stderr)
    assert lines[0].startswith("ERROR") and lines[0].endswith("[python] c1... FAILED.")
    assert lines[1].startswith("INFO") and "[python] c2... SUCCESS. -> " in lines[1]


def test_on_error_stop_ends_at_the_first_failure_with_status_1(make_project, cell_module, invoke):
    project = make_project(
        {"cells.py": cell_module({"c1": "", "c2": 'raise ValueError("bad geometry")', "c10": "", "c3": ""})}
    )
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest", "--on-error", " Stop ")

    assert result.exit_code == 1
    assert result.stdout == ""
    # The failed cell's console line, the summary with why it failed, then the error's line.
    assert [line.split("| ", 1)[1] for line in console_lines(result.stderr)] == [
        f"[python] c1... SUCCESS. -> {project.gds / 'c1.gds'}", "[python] c2... FAILED."]  # fmt: skip
    assert other_lines(result.stderr) == [
        "4 cells: 1 built, 1 failed, 0 skipped, 2 not attempted.",
        "Failed cells, why, and their logs:",
        f"  c2: ValueError: bad geometry \u2014 {project.log / 'c2.log'}",
        f"Build report: {project.log / 'build_report.json'}",
        "error: ValueError: bad geometry",
    ]
    assert result.stderr.endswith("error: ValueError: bad geometry\n")
    assert (project.log / "c2.log").read_text().endswith("ValueError: bad geometry\n")
    # Later cells are not touched; no marker is left behind.
    assert project.files() == ["build/gds/c1.gds", "build/gds/ports/c1.json", "build/log/build_report.json",
                               "build/log/c1.log", "build/log/c2.log"]  # fmt: skip


def test_skip_existing_keeps_built_cells_and_their_markers_until_the_end(make_project, cell_module, invoke):
    project = make_project({"cells.py": cell_module({"a": "", "b": MARKERS})})
    invoke("assemble-circuits", "mypics", "--pdk", "clitest")
    (project.log / "a.log").unlink()
    (project.gds / "b.gds").unlink()

    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest", "--skip-existing")

    # "a" is skipped: no new log, no console line; its marker stayed while "b" was built.
    assert not (project.log / "a.log").exists()
    assert (project.log / "b.log").read_text() == "['a.busy.log', 'b.busy.log']\n" + success("b")
    assert [line.split("| ", 1)[1].split("...")[0] for line in console_lines(result.stderr)] == ["[python] b"]
    assert not [f for f in project.files() if f.endswith(".busy.log")]


def test_without_skip_existing_every_cell_is_rebuilt_and_its_log_replaced(make_project, cell_module, invoke):
    project = make_project({"cells.py": cell_module({"a": 'print("again")'})})
    invoke("assemble-circuits", "mypics", "--pdk", "clitest")
    (project.log / "a.log").write_text("stale")
    (project.gds / "a.gds").write_bytes(b"stale")

    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")

    assert (project.log / "a.log").read_text() == "again\n" + success("a")
    assert (project.gds / "a.gds").read_bytes() != b"stale"
    assert len(console_lines(result.stderr)) == 1


def test_a_gdsii_file_left_by_a_failed_cell_makes_skip_existing_skip_it(make_project, cell_module, invoke):
    # The component is written, then the ports step fails: the GDSII file stays.
    header = "import photonyx.core.netlist\n"
    project = make_project({"cells.py": cell_module({"a": ""}, header)})
    import photonyx.core.cli.assemble_circuits as circuits

    def broken_ports(comp):
        raise RuntimeError("no ports today")

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(circuits, "try_get_ports", broken_ports)
        first = invoke("assemble-circuits", "mypics", "--pdk", "clitest")
    assert console_lines(first.stderr)[0].endswith("[python] a... FAILED.")
    assert (project.gds / "a.gds").exists() and not (project.gds / "ports" / "a.json").exists()

    second = invoke("assemble-circuits", "mypics", "--pdk", "clitest", "--skip-existing")
    assert console_lines(second.stderr) == [] and "no ports today" in (project.log / "a.log").read_text()
    assert other_lines(second.stderr)[0] == "1 cells: 0 built, 0 failed, 1 skipped."


def test_no_project_cells_creates_nothing(make_project, cell_module, invoke):
    project = make_project({"empty.py": "X = 1\n"})
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")
    assert result.exit_code == 0 and result.stderr == "" and result.stdout == ""
    assert not (project.root / "build").exists()


def test_cell_names_with_separators_make_subdirectories(make_project, cell_module, invoke):
    project = make_project({"cells.py": cell_module({"grp/x": ""})})
    invoke("assemble-circuits", "mypics", "--pdk", "clitest")
    assert project.files() == ["build/gds/grp/ports/x.json", "build/gds/grp/x.gds", "build/log/build_report.json",
                               "build/log/grp/x.log"]  # fmt: skip


@pytest.mark.parametrize("policy", ["continue", "stop"])
def test_a_name_that_would_leave_the_build_tree_is_not_built(make_project, cell_module, invoke, tmp_path, policy):
    project = make_project({"cells.py": cell_module({"../../escape": 'print("never runs")', "ok": ""}),
                            "sub/s.py": cell_module({"/abs/x": ""})})
    before = sorted(p for p in tmp_path.rglob("*"))

    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest", "--on-error", policy)

    created = sorted(set(tmp_path.rglob("*")) - set(before))
    build = project.root / "build"
    assert created and all(p == build or build in p.parents for p in created), created
    log = (project.log / "..%2F..%2Fescape.log").read_text()
    assert log.startswith("ERROR building ../../escape.\n")
    assert log.endswith("ValueError: cell name '../../escape' would put files outside the build tree "
                        "(it is absolute or has a '..' segment); not built\n")  # fmt: skip
    if policy == "stop":
        assert result.exit_code == 1 and result.stdout == "" and result.stderr.endswith(
            "error: ValueError: cell name '../../escape' would put files outside the build tree (it is absolute or "
            "has a '..' segment); not built\n")
        assert project.files() == ["build/log/..%2F..%2Fescape.log", "build/log/build_report.json"]
        return
    assert result.exit_code == 0
    assert (project.log / "sub" / "%2Fabs%2Fx.log").read_text().startswith("ERROR building /abs/x.\n")
    # Natural order: "." sorts before "/", and both before letters.
    assert [line.split("| ", 1)[1] for line in console_lines(result.stderr)] == [
        "[python] ../../escape... FAILED.",
        "[python] /abs/x... FAILED.",
        f"[python] ok... SUCCESS. -> {project.gds / 'ok.gds'}",
    ]


def test_interruption_restores_the_streams_and_leaves_later_markers(make_project, cell_module, circuits, streams_kept):
    project = make_project({"cells.py": cell_module({"a": "", "b": 'print("x")\nraise KeyboardInterrupt', "c": ""})})
    out, err = sys.stdout, sys.stderr
    with pytest.raises(KeyboardInterrupt):
        circuits.assemble_circuits("mypics", pdk="clitest")
    assert (sys.stdout, sys.stderr) == (out, err)
    # "a" was built and its marker removed; "b" has a log that says it was interrupted, and its
    # marker and the later ones stay.
    assert project.files() == ["build/gds/a.gds", "build/gds/ports/a.json", "build/log/a.log",
                               "build/log/b.busy.log", "build/log/b.log", "build/log/build_report.json",
                               "build/log/c.busy.log"]  # fmt: skip
    assert (project.log / "b.log").read_text() == (
        "x\nINTERRUPTED building b: KeyboardInterrupt; no GDSII or ports file of this build was kept "
        "(a later run builds the cell again).\n"
    )


def test_a_name_missing_from_the_pdk_ends_the_command_leaving_earlier_markers(make_project, cell_module, circuits,
                                                                              monkeypatch):
    project = make_project({"cells.py": cell_module({"a": "", "b": ""})})
    real = circuits.get_custom_cell_names
    monkeypatch.setattr(circuits, "get_custom_cell_names", lambda pdk: [*real(pdk), "zz"])
    with pytest.raises(KeyError, match="zz"):
        circuits.assemble_circuits("mypics", pdk="clitest")
    assert project.files() == ["build/log/a.busy.log", "build/log/b.busy.log", "build/log/build_report.json"]
    report = json.loads((project.log / "build_report.json").read_text())
    # A KeyError's message is its text, without the quotes its str() adds.
    assert (report["outcome"], report["error"]) == ("error", {"type": "KeyError", "message": "zz"})
    assert [c["status"] for c in report["cells"]] == ["not_attempted", "not_attempted"]


def test_ports_guard_that_absorbs_an_error_lets_the_cell_count_as_built(make_project, cell_module, circuits, invoke,
                                                                        monkeypatch):
    import contextlib

    seen = []
    real_open = circuits.maybe_open

    @contextlib.contextmanager
    def absorbing_open(path, mode):
        try:
            with real_open(path, mode) as f:
                yield f
        except TypeError as e:
            seen.append((os.path.basename(path), str(e)))

    project = make_project({"cells.py": cell_module({"a": ""})})
    monkeypatch.setattr(circuits, "maybe_open", absorbing_open)
    monkeypatch.setattr(circuits, "try_get_ports", lambda comp: {"not json": object()})
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")

    # The guard is given the partial file, which is then renamed into place as written.
    assert seen == [(".a.part.json", "Object of type object is not JSON serializable")]
    assert (project.gds / "ports" / "a.json").read_text() == ""
    assert (project.log / "a.log").read_text() == success("a")
    assert "[python] a... SUCCESS." in result.stderr


# ---- the demo project ----------------------------------------------------------------------------


def test_demo_project_builds_python_and_template_cells(demo_project, invoke, circuits):
    import maskwright as mw

    from photonyx.core.netlist import try_get_ports

    result = invoke("assemble-circuits", "demo_pics", "--pdk", "demo")

    assert result.exit_code == 0
    names = circuits.get_custom_cell_names(mw.pdks.get_pdk("demo"))
    lines = console_lines(result.stderr)
    assert len(lines) == len(names) >= 3 and all(line.startswith("INFO") for line in lines)
    kinds = {line.split("| ", 1)[1].split("]")[0] + "]" for line in lines}
    assert kinds == {"[python]", "[picyml]"}
    for line in lines:
        gds = line.rsplit(" -> ", 1)[1]
        assert os.path.isfile(gds) and os.path.isabs(gds)
        assert gds.startswith(str(demo_project.gds) + os.sep)
    for name in names:
        factory = mw.pdks.get_pdk("demo").cells[name]
        rel = os.path.relpath(os.path.dirname(circuits.get_cell_path(factory)), demo_project.pics)
        ports = demo_project.gds / rel / "ports" / f"{name}.json"
        assert json.loads(ports.read_text()) == json.loads(json.dumps(try_get_ports(factory())))
        assert (demo_project.log / rel / f"{name}.log").read_text().endswith(success(name))


def test_console_script_builds_a_copy_of_the_demo_project(demo_project):
    import subprocess

    script = os.path.join(os.path.dirname(sys.executable), "photonyx")
    run = subprocess.run([script, "assemble-circuits"], cwd=demo_project.root, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    lines = console_lines(run.stderr)
    assert lines and all(line.startswith("INFO") and " SUCCESS. -> " in line for line in lines)
    assert all(os.path.isfile(line.rsplit(" -> ", 1)[1]) for line in lines)
    assert not [f for f in demo_project.files() if f.endswith(".busy.log")]


def test_the_command_reaches_the_selection_and_host_through_module_attributes(make_project, cell_module, circuits,
                                                                              invoke, monkeypatch):
    project = make_project({"cells.py": cell_module({"b": "", "a": ""})})
    real = circuits._iter_cells
    made, paths_asked = [], []

    def selection(pdk, names):
        made.append(sorted(names))
        return ([name, factory] for name, factory in real(pdk, names))  # any iterable pair will do

    real_path = circuits.get_cell_path
    monkeypatch.setattr(circuits, "_iter_cells", selection)
    monkeypatch.setattr(circuits, "get_cell_path", lambda f: paths_asked.append(f.__name__) or real_path(f))
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")

    assert result.exit_code == 0 and made == [["a", "b"], ["a", "b"]]
    assert paths_asked == ["a", "b", "a", "b"]  # once per pass
    assert (project.gds / "a.gds").is_file() and (project.gds / "b.gds").is_file()


# ---- one bad file fails only its cells ------------------------------------------------------------


def test_a_file_that_cannot_be_read_or_imported_fails_only_itself(make_project, cell_module, command_line):
    project = make_project({
        "good.py": cell_module({"good": ""}),
        "syntax.py": "def broken(:\n",
        "raises.py": "import maskwright\nraise RuntimeError('no kit today')\n",
        "fine.pic.yml": "instances: {}\n",
        "sub/broken.pic.yml": "instances: [unclosed\n",
    })  # fmt: skip
    status, out, err = command_line("assemble-circuits", "mypics", "--pdk", "clitest")

    assert (status, out) == (0, "")
    assert [line.split("| ", 1)[1] for line in console_lines(err)] == [
        "[picyml] broken.pic.yml... FAILED.",
        f"[picyml] fine... SUCCESS. -> {project.gds / 'fine.gds'}",
        f"[python] good... SUCCESS. -> {project.gds / 'good.gds'}",
        "[python] raises.py... FAILED.",
        "[python] syntax.py... FAILED.",
    ]
    # Each bad file's log holds its error with the traceback, and the summary says why.
    raises = (project.log / "raises.py.log").read_text()
    assert raises.startswith("ERROR building raises.py.\nTraceback (most recent call last):\n")
    assert "raise RuntimeError('no kit today')" in raises and raises.endswith(
        f"ImportError: cannot import cell module {project.pics / 'raises.py'}: RuntimeError: no kit today\n")
    assert "SyntaxError" in (project.log / "syntax.py.log").read_text()
    broken = (project.log / "sub" / "broken.pic.yml.log").read_text()
    assert broken.startswith("ERROR building broken.pic.yml.\n") and "not a valid YAML template" in broken
    summary = other_lines(err)
    assert summary[0] == "5 cells: 2 built, 3 failed, 0 skipped."
    assert summary[2].startswith(f"  broken.pic.yml: maskwright.read.from_yaml_template.TemplateError: "
                                 f"{project.pics / 'sub' / 'broken.pic.yml'}: not a valid YAML template")
    assert summary[3] == (f"  raises.py: ImportError: cannot import cell module {project.pics / 'raises.py'}: "
                          f"RuntimeError: no kit today \u2014 {project.log / 'raises.py.log'}")
    report = json.loads((project.log / "build_report.json").read_text())
    assert (report["outcome"], report["totals"]["failed"]) == ("completed", 3)

    # They are failures like any other: --fail-on-error and --on-error stop see them.
    assert command_line("assemble-circuits", "mypics", "--pdk", "clitest", "--fail-on-error")[0] == 1
    status, _, err = command_line("assemble-circuits", "mypics", "--pdk", "clitest", "--on-error", "stop")
    assert status == 1 and err.endswith(f"error: TemplateError: {project.pics / 'sub' / 'broken.pic.yml'}: "
                                        "not a valid YAML template: " + err.split("not a valid YAML template: ")[-1])


def test_two_bad_files_of_one_name_are_told_apart_by_their_folders(make_project, cell_module, invoke):
    project = make_project({"a/bad.py": "raise ValueError('a')\n", "b/bad.py": "raise ValueError('b')\n",
                            "ok.py": cell_module({"ok": ""})})  # fmt: skip
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")
    assert result.exit_code == 0
    assert sorted(line.split("] ")[1] for line in console_lines(result.stderr))[:2] == ["b.bad.py... FAILED.",
                                                                                       "bad.py... FAILED."]
    assert "ValueError: a" in (project.log / "a" / "bad.py.log").read_text()
    assert "ValueError: b" in (project.log / "b" / "b.bad.py.log").read_text()


def test_the_report_is_this_runs_whatever_ends_it(make_project, command_line):
    project = make_project({"a.pic.yml": "instances: {}\n"})
    assert command_line("assemble-circuits", "mypics", "--pdk", "clitest")[0] == 0
    assert json.loads((project.log / "build_report.json").read_text())["outcome"] == "completed"

    # A cell the project now defines twice ends the discovery, before any cell: the report says so.
    (project.pics / "sub").mkdir()
    (project.pics / "sub" / "again.pic.yml").write_text("name: a\ninstances: {}\n")
    status, _, err = command_line("assemble-circuits", "mypics", "--pdk", "clitest")
    assert status == 1 and err.startswith("error: ValueError: cell 'a' is defined twice")
    report = json.loads((project.log / "build_report.json").read_text())
    assert (report["outcome"], report["exit_status"], report["cells"]) == ("error", 1, [])
    assert report["error"]["message"].startswith("cell 'a' is defined twice")
    assert not (project.log.parent / ".assemble.lock").exists()

    # A project that now has no cells at all: its report says that, not the earlier run's.
    (project.pics / "a.pic.yml").unlink()
    (project.pics / "sub" / "again.pic.yml").unlink()
    assert command_line("assemble-circuits", "mypics", "--pdk", "clitest") == (0, "", "")
    report = json.loads((project.log / "build_report.json").read_text())
    assert (report["outcome"], report["totals"]["cells"]) == ("completed", 0)
