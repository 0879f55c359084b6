"""photonyx verify on the demo project and on small projects of chains: which cells it checks,
against which references, what it prints and writes, and how it ends."""

from __future__ import annotations

import json
import os
import stat

import klayout.rdb as rdb
import pytest
from batch_output import same_layout
from typer.testing import CliRunner
from verify_projects import (
    cell_lines,
    chain_module,
    chain_reference,
    report_of,
    statuses,
    summary,
    warnings,
)

import maskwright as mw

import photonyx.core.cli.lvs_command  # noqa: F401  registers photonyx lvs, which the checks are compared with
from photonyx.core.cli import verify as verify_module
from photonyx.core.cli.app import app
from photonyx.core.lvs_checks import CATEGORIES

GAP_LINK = ("7 MISMATCHES (Missing Connections 1, Unknown Connections 2, Width Mismatches 1, Near Misses 1,"
            " Open Ports 2).")


def items_of(path) -> list[tuple[str, list[str]]]:
    """A report database's items: category and texts, in the report's order."""
    db = rdb.ReportDatabase("")
    db.load(str(path))
    out = []
    for item in db.each_item():
        texts = [v.string() for v in item.each_value() if v.is_string()]
        out.append((db.category_by_id(item.category_id()).name(), texts))
    return out



def test_the_demo_project_checks_each_cell_that_has_a_reference(demo_project, verify):
    result = verify()

    assert result.exit_code == 1  # gap_link has mismatches
    assert cell_lines(result.stderr) == {
        "gap_link": f"ERROR: {GAP_LINK}",
        "lattice_filter": "INFO: NO REFERENCE.",
        "loopback_gc": "INFO: NO REFERENCE.",
        "mzi_demo": "INFO: CLEAN.",
        "splitter_tree": "INFO: NO REFERENCE.",
        "taper_link": "INFO: NO REFERENCE.",
    }
    # The demo's two extra references name no cell of the project: listed once each, before the cells.
    why = "names no cell (a reference is named after its cell: <cell>.yml)"
    assert warnings(result.stderr) == [f"reference file references/mzi_demo_mismatch.yml {why}",
                                       f"reference file references/mzi_demo_wrong_component.yml {why}"]
    lvs = demo_project / "build" / "lvs"
    assert summary(result.stderr) == [
        "6 cells: 1 clean, 1 with mismatches, 4 without a reference.",
        "Failing cells, with the first item of each:",
        "  gap_link: 7 mismatches: Missing Connection from 'wire_in,o2' to 'wire_mid,o1'",
        f"    report: {lvs / 'gap_link.lyrdb'}",
        f"Verify report: {lvs / 'verify_report.json'}",
    ]
    report = report_of(demo_project.root)
    assert (report["format"], report["version"], report["command"], report["outcome"]) == (
        "photonyx-verify", 1, "verify", "completed")
    assert report["exit_status"] == 1 and report["pdk"] == "demo"
    assert report["totals"] == {"cells": 6, "clean": 1, "mismatch": 1, "error": 0, "no_reference": 4, "unchanged": 0,
                                "interrupted": 0, "not_checked": 0, "failing": 1}
    assert [c["name"] for c in report["categories"]] == [c.name for c in CATEGORIES]
    cells = {c["name"]: c for c in report["cells"]}
    assert list(cells) == sorted(cells)  # natural order: these names sort alike
    gap = cells["gap_link"]
    assert gap["counts"] == {c.name: {"Missing Connections": 1, "Unknown Connections": 2, "Width Mismatches": 1,
                                      "Near Misses": 1, "Open Ports": 2}.get(c.name, 0) for c in CATEGORIES}
    assert (gap["mismatches"], gap["total"], gap["failing"], gap["folder"]) == (7, 7, True, "")
    assert gap["reference"] == str(demo_project / "references" / "gap_link.yml")
    assert (gap["report"], gap["layout"]) == (str(lvs / "gap_link.lyrdb"), str(lvs / "gap_link.gds"))
    assert gap["items"][0] == {"category": "Missing Connections", "texts": [
        "Missing Connection from 'wire_in,o2' to 'wire_mid,o1'",
        "ports 0.003 µm apart, directions 180.0° apart, widths 0.5 and 0.5 µm"]}
    assert gap["error"] is None and gap["seconds"] > 0
    assert cells["mzi_demo"]["mismatches"] == 0 and cells["mzi_demo"]["items"] == []
    assert cells["lattice_filter"]["folder"] == "filters" and cells["lattice_filter"]["report"] is None
    assert [u["path"] for u in report["unused_references"]] == [
        str(demo_project / "references" / "mzi_demo_mismatch.yml"),
        str(demo_project / "references" / "mzi_demo_wrong_component.yml")]
    assert sorted(os.listdir(lvs)) == [".verify_state.json", "gap_link.gds", "gap_link.log", "gap_link.lyrdb",
                                       "mzi_demo.gds", "mzi_demo.log", "mzi_demo.lyrdb", "verify_report.json"]


def test_each_cell_is_checked_as_photonyx_lvs_checks_it(demo_project, verify):
    assert verify().exit_code == 1
    lvs = demo_project / "build" / "lvs"
    runner = CliRunner()
    for cell, options in [("gap_link", []), ("mzi_demo", []), ("gap_link", ["--tolerance", "0.001"]),
                          ("gap_link", ["--no-extra-checks"])]:
        if options:
            assert verify(cell, *options).exit_code == 1
        single = demo_project / "single" / f"{cell}.lyrdb"
        done = runner.invoke(app, ["lvs", cell, f"references/{cell}.yml", "--output", str(single), *options],
                             catch_exceptions=False)
        assert done.exit_code == (0 if cell == "mzi_demo" else 1)
        assert items_of(lvs / f"{cell}.lyrdb") == items_of(single), (cell, options)
        assert same_layout(lvs / f"{cell}.gds", single.with_suffix(".gds"))
        db = rdb.ReportDatabase("")
        db.load(str(lvs / f"{cell}.lyrdb"))
        assert db.original_file == str(lvs / f"{cell}.gds") and db.top_cell_name == cell
    # The options reach the check: no near miss below the gap, and only optical_lvs's categories.
    assert [c for c, _ in items_of(lvs / "gap_link.lyrdb")] == ["Missing Connections", "Unknown Connections",
                                                                "Unknown Connections"]
    assert report_of(demo_project.root)["arguments"]["extra_checks"] is False


def test_a_parallel_run_gives_the_results_of_a_serial_one(verify_project, verify):
    cells = {f"c{i}": 2 + i % 3 for i in range(9)}
    references = {f"references/c{i}.yml": chain_reference(2 + i % 3, drop_net=0 if i % 4 == 0 else None)
                  for i in range(8)}
    project = verify_project({"pics/cells.py": chain_module(cells), **references})
    # In parallel first, so that its workers find no cell that this process built already.
    parallel = verify("-j", "3")
    (project / "build").rename(project / "build-parallel")
    serial = verify()

    assert parallel.exit_code == serial.exit_code == 1
    # The same lines (in the order the cells were done) and the same summary, which names the files
    # where they were written: in build/ for both runs.
    assert cell_lines(parallel.stderr) == cell_lines(serial.stderr)
    assert summary(parallel.stderr) == summary(serial.stderr)

    def without_times(report):
        report = dict(report, duration_seconds=None, started=None, arguments=dict(report["arguments"], jobs=None))
        report["cells"] = [dict(c, seconds=None) for c in report["cells"]]
        return report

    serial_report = report_of(project.root)
    assert without_times(json.loads((project / "build-parallel/lvs/verify_report.json").read_text())) == \
        without_times(serial_report)
    a_files, b_files = project / "build/lvs", project / "build-parallel/lvs"
    for i in range(8):
        assert items_of(a_files / f"c{i}.lyrdb") == items_of(b_files / f"c{i}.lyrdb")
        assert same_layout(a_files / f"c{i}.gds", b_files / f"c{i}.gds")
        assert (a_files / f"c{i}.log").read_bytes() == (b_files / f"c{i}.log").read_bytes()
    assert statuses(serial_report) == {**{f"c{i}": "mismatch" if i % 4 == 0 else "clean" for i in range(8)},
                                       "c8": "no_reference"}


@pytest.mark.parametrize("patterns, checked", [
    (["mzi_*"], ["mzi_demo"]),
    (["filters/*"], ["lattice_filter", "loopback_gc"]),
    (["*_link", "mzi_demo"], ["gap_link", "mzi_demo", "taper_link"]),
    (["gap_link", "gap_*"], ["gap_link"]),
])  # fmt: skip
def test_patterns_select_cells_by_name_or_by_folder_and_name(patterns, checked, demo_project, verify):
    result = verify(*patterns)
    assert list(cell_lines(result.stderr)) == checked
    assert [c["name"] for c in report_of(demo_project.root)["cells"]] == checked
    assert report_of(demo_project.root)["arguments"]["patterns"] == patterns


def test_a_pattern_that_matches_no_cell_is_a_usage_error(demo_project, verify, run_photonyx):
    done = run_photonyx(["verify", "mzi_*", "filter/*"], demo_project.root)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == ("error: ValueError: no cell matches the pattern 'filter/*' (the cells: gap_link, "
                           "lattice_filter, loopback_gc, mzi_demo, splitter_tree, taper_link)\n")
    assert not (demo_project / "build").exists()
    with pytest.raises(ValueError, match="no cell matches the pattern 'x'"):
        verify_module.verify_cells(["x"])


def test_two_sub_folders_with_references_of_the_same_file_name(verify_project, verify):
    # a/ and b/ each define their cells in parts.py and hold a reference named link.yml: the cell
    # link (in a/) takes a's; b's names no cell of b, although a cell of that name exists elsewhere.
    project = verify_project({
        "pics/a/parts.py": chain_module({"link": 3}),
        "pics/b/parts.py": chain_module({"other": 2}),
        "references/a/link.yml": chain_reference(3),
        "references/b/link.yml": chain_reference(3, drop_net=1),
        "references/b/other.yaml": chain_reference(2, missing="w9"),
        "references/link.yml": chain_reference(2),
    })
    result = verify()

    assert cell_lines(result.stderr) == {"link": "INFO: CLEAN.", "other": "ERROR: 1 MISMATCH (Missing Instances 1)."}
    assert warnings(result.stderr) == [
        "reference file references/b/link.yml names no cell (a reference is named after its cell: <cell>.yml)",
        "reference file references/link.yml is not used: its cell takes references/a/link.yml"]
    cells = {c["name"]: c for c in report_of(project.root)["cells"]}
    assert cells["link"]["reference"] == str(project / "references/a/link.yml")
    assert cells["other"]["reference"] == str(project / "references/b/other.yaml")
    lvs = project / "build" / "lvs"
    assert (cells["link"]["folder"], cells["link"]["report"]) == ("a", str(lvs / "a" / "link.lyrdb"))
    assert (cells["other"]["folder"], cells["other"]["layout"]) == ("b", str(lvs / "b" / "other.gds"))
    assert (lvs / "a" / "link.lyrdb").is_file() and (lvs / "b" / "other.lyrdb").is_file()


@pytest.mark.parametrize("how", ["--references", "the project's setting"])
def test_the_references_folder_can_be_moved(how, verify_project, verify):
    files = {"pics/cells.py": chain_module({"one": 2, "two": 2}), "netlists/one.yml": chain_reference(2),
             "references/two.yml": chain_reference(2)}
    if how == "--references":
        project = verify_project(files)
        result = verify("--references", "netlists")
    else:
        project = verify_project(files, lvs='references = "netlists"')
        result = verify()
    assert cell_lines(result.stderr) == {"one": "INFO: CLEAN.", "two": "INFO: NO REFERENCE."}
    assert result.exit_code == 0
    assert report_of(project.root)["references_dir"] == str(project / "netlists")


@pytest.mark.parametrize("how", ["--references", "the project's setting"])
def test_a_references_folder_that_does_not_exist_is_one_line_and_status_2(how, verify_project, run_photonyx):
    files = {"pics/cells.py": chain_module({"one": 2})}
    if how == "--references":
        project = verify_project(files)
        done = run_photonyx(["verify", "--references", "netlist"], project.root)
        named_by = "--references"
    else:
        project = verify_project(files, lvs='references = "netlist"')
        done = run_photonyx(["verify"], project.root)
        named_by = f"[tool.photonyx.lvs] references in {project / 'pyproject.toml'}"
    assert done.returncode == 2 and done.stdout == ""
    folder = project / "netlist"
    assert done.stderr == f"error: ValueError: the references folder {folder} ({named_by}) does not exist\n"
    assert not (project / "build").exists()


def test_a_project_setting_of_the_wrong_kind_stops_the_command(verify_project, run_photonyx):
    project = verify_project({"pics/cells.py": chain_module({"one": 2})}, lvs="references = 3")
    done = run_photonyx(["verify"], project.root)
    assert done.returncode == 1
    assert done.stderr == (f"error: ProjectConfigError: malformed {project / 'pyproject.toml'}: [tool.photonyx.lvs] "
                           "references must be a non-empty string, got 3\n")


def test_cells_that_cannot_be_checked_are_errors_of_their_own(verify_project, verify):
    project = verify_project({
        "pics/cells.py": chain_module({"fine": 2, "raises": 'raise RuntimeError("no such layer\\non this kit")',
                                       "bad_yaml": 2, "not_netlist": 2}),
        "references/fine.yml": chain_reference(2),
        "references/raises.yml": chain_reference(2),
        "references/bad_yaml.yml": "instances: {w0: [\n",
        "references/not_netlist.yml": "- just\n- a list\n",
    })
    result = verify()

    lines = cell_lines(result.stderr)
    assert result.exit_code == 1
    assert lines["fine"] == "INFO: CLEAN."
    assert lines["raises"] == "ERROR: ERROR: RuntimeError: no such layer on this kit"
    bad, not_netlist = project / "references/bad_yaml.yml", project / "references/not_netlist.yml"
    # One line each: the YAML error's lines (context, problem, mark) joined.
    assert lines["bad_yaml"] == ("ERROR: ERROR: ParserError: while parsing a flow node did not find expected node "
                                 f'content in "{bad}", line 2, column 1')
    assert lines["not_netlist"] == (f"ERROR: ERROR: TypeError: {not_netlist}:1:1: reference netlist must be a mapping "
                                    "with 'instances' and 'nets', got a sequence ['just', 'a list']")
    cells = {c["name"]: c for c in report_of(project.root)["cells"]}
    assert cells["raises"]["error"] == {"type": "RuntimeError", "message": "no such layer\non this kit"}
    assert cells["bad_yaml"]["error"]["type"] == "yaml.parser.ParserError"
    assert all(cells[n]["status"] == "error" and cells[n]["report"] is None for n in ("raises", "bad_yaml"))
    log = (project / "build/lvs/raises.log").read_text()
    assert log.startswith("ERROR checking raises.\nTraceback (most recent call last):\n")
    assert log.endswith("RuntimeError: no such layer\non this kit\n") and "cells.py" in log
    lvs = project / "build" / "lvs"
    assert not (lvs / "raises.lyrdb").exists() and not [f for f in os.listdir(lvs) if ".part." in f]
    listed = summary(result.stderr)
    at = listed.index(f"    log: {lvs / 'bad_yaml.log'}")
    assert listed[at - 1] == "  bad_yaml: " + lines["bad_yaml"].removeprefix("ERROR: ")


def test_what_a_cell_prints_goes_to_its_log(verify_project, verify):
    project = verify_project({"pics/cells.py": chain_module({"chatty": 'print("drawing the chain")\nreturn chain(2)'}),
                              "references/chatty.yml": chain_reference(2)})
    result = verify()
    assert "drawing the chain" not in result.stdout + result.stderr
    assert (project / "build/lvs/chatty.log").read_text() == "drawing the chain\nchatty: no mismatch\n"


@pytest.mark.parametrize("required", [False, True])
def test_a_cell_without_a_reference_fails_only_when_references_are_required(required, verify_project, verify):
    project = verify_project({"pics/cells.py": chain_module({"one": 2, "two": 2}),
                              "references/one.yml": chain_reference(2)})
    result = verify(*(["--require-references"] if required else []))
    assert result.exit_code == (1 if required else 0)
    assert cell_lines(result.stderr)["two"] == ("ERROR" if required else "INFO") + ": NO REFERENCE."
    report = report_of(project.root)
    assert report["totals"]["failing"] == int(required) and report["exit_status"] == int(required)
    if required:
        assert summary(result.stderr)[1:3] == ["Failing cells, with the first item of each:", "  two: no reference"]


def test_json_goes_to_a_file_or_to_standard_output(demo_project, verify, tmp_path):
    to_file = verify("mzi_demo", "--json", str(tmp_path / "out" / "verify.json"))
    assert to_file.exit_code == 0 and to_file.stdout == ""
    written = json.loads((tmp_path / "out" / "verify.json").read_text())
    assert written == report_of(demo_project.root)
    to_stdout = verify("gap_link", "--json", "-")
    assert to_stdout.exit_code == 1
    document = json.loads(to_stdout.stdout)
    assert document == report_of(demo_project.root) and statuses(document) == {"gap_link": "mismatch"}


def test_outside_a_project_the_pdks_cells_are_checked(tmp_path, monkeypatch, verify, run_photonyx):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "references").mkdir()
    straight = mw.pdks.get_pdk("demo").cells["straight"]()
    from photonyx.core.cli import lvs_reference

    lvs_reference.write_reference(lvs_reference.layout_record(straight), tmp_path / "references" / "straight.yml",
                                  cell="straight")
    result = verify("--pdk", "demo", "straight*")
    assert result.exit_code == 0
    assert cell_lines(result.stderr) == {"straight": "INFO: CLEAN.", "straight_long": "INFO: NO REFERENCE."}
    assert (tmp_path / "build" / "lvs" / "straight.lyrdb").is_file()

    done = run_photonyx(["verify"], tmp_path)
    assert done.returncode == 2
    assert done.stderr == ("error: ValueError: not inside a photonyx project (no pyproject.toml with [tool.photonyx] "
                           "from here up): name the PDK whose cells to check with --pdk\n")


def test_the_tolerance_is_the_checks_to_refuse(demo_project, verify):
    result = CliRunner().invoke(app, ["verify", "--tolerance", "-1"])
    assert result.exit_code == 2
    text = " ".join(result.stderr.replace("│", " ").split())
    assert "Invalid value for '--tolerance': must be a finite number of micrometres, at least 0, not -1.0" in text
    assert not (demo_project / "build").exists()


def test_the_python_function_returns_the_report(demo_project):
    document = verify_module.verify_cells(["mzi_demo", "gap_link"], jobs=2, extra_checks=False)
    assert document == report_of(demo_project.root)
    assert document["exit_status"] == 1 and statuses(document) == {"gap_link": "mismatch", "mzi_demo": "clean"}
    assert document["arguments"]["patterns"] == ["mzi_demo", "gap_link"] and document["arguments"]["jobs"] == 2
    with pytest.raises(TypeError, match="'jobs' must be an integer"):
        verify_module.verify_cells(jobs="2")


def test_a_second_run_on_the_same_report_folder_is_refused(demo_project, verify):
    from photonyx.core.cli import verify as module  # noqa: F401

    lvs = demo_project / "build" / "lvs"
    lvs.mkdir(parents=True)
    import fcntl

    with open(lvs / ".assemble.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        held.write(f"{os.getpid()}\n")
        held.flush()
        with pytest.raises(RuntimeError, match=rf"another run \(process {os.getpid()}\) holds the lock"):
            verify_module.verify_cells()
    assert not (lvs / "verify_report.json").exists()


def test_a_cell_whose_name_cannot_be_a_file_name_is_an_error_of_its_own(verify_project, verify):
    from batch_cells import make_cell_module

    project = verify_project({"pics/odd.py": make_cell_module({"sub/name": "", "fine": ""}),
                              "references/sub/name.yml": "instances: {}\nnets: []\n",
                              "references/fine.yml": "instances: {}\nnets: []\n"})
    result = verify()
    assert result.exit_code == 1
    assert cell_lines(result.stderr) == {
        "fine": "INFO: CLEAN.",
        "sub/name": "ERROR: ERROR: ValueError: cell name 'sub/name' cannot be a file name, so its report has nowhere "
                    "to go; check it with photonyx lvs --output"}
    assert sorted(p.name for p in (project / "build" / "lvs").iterdir()) == [
        ".verify_state.json", "fine.gds", "fine.log", "fine.lyrdb", "verify_report.json"]


@pytest.mark.parametrize("option", ["--junit", "--html"])
def test_junit_and_html_through_a_link_or_a_device_are_written_through(option, demo_project, verify, tmp_path,
                                                                       run_photonyx):
    target = tmp_path / "elsewhere" / "page"
    target.parent.mkdir()
    target.write_text("old", encoding="utf-8")
    link = tmp_path / "link"
    link.symlink_to(target)
    result = verify("mzi_demo", option, str(link))
    assert result.exit_code == 0, result.output
    assert link.is_symlink() and target.read_text(encoding="utf-8") != "old"

    full = tmp_path / "full"
    try:
        os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))  # the kernel's full device, made for the test
    except PermissionError as e:
        pytest.skip(f"cannot make a device node here: {e}")
    done = run_photonyx(["verify", "mzi_demo", option, str(full)], demo_project.root)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[-1] == "error: OSError: [Errno 28] No space left on device"
    assert stat.S_ISCHR(os.lstat(full).st_mode)
