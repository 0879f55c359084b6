"""The ``photonyx lvs`` command on a copy of the demo project: its table, its files and its exit
statuses, through Typer's runner and once through the installed console script."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import klayout.db as kdb
import klayout.rdb as rdb
import pytest
from typer.testing import CliRunner

import photonyx.core.cli.lvs_command as lvs_command  # registers the command
from photonyx.core.cli.app import app

CLEAN_TABLE = """\
  category             items  level
  Unknown Instances        0  error
  Missing Instances        0  error
  Missing Connections      0  error
  Unknown Connections      0  error
  total                    0
"""

MISMATCH_TABLE = """\
  category             items  level
  Unknown Instances        1  error
  Missing Instances        1  error
  Missing Connections      2  error
  Unknown Connections      2  error
  total                    6
"""

# The added categories appear in the table when they hold items, after the four.
WRONG_COMPONENT_TABLE = """\
  category              items  level
  Unknown Instances         0  error
  Missing Instances         0  error
  Missing Connections       0  error
  Unknown Connections       0  error
  Component Mismatches      1  error
  Port Mismatches           1  error
  total                     2
"""

GAP_LINK_TABLE = """\
  category             items  level
  Unknown Instances        0  error
  Missing Instances        0  error
  Missing Connections      1  error
  Unknown Connections      2  error
  Width Mismatches         1  error
  Near Misses              1  error
  Open Ports               2  error
  total                    7
"""


def invoke(*args: str):
    return CliRunner().invoke(app, ["lvs", *args], catch_exceptions=False)


@pytest.mark.parametrize("reference, status, table, last", [
    ("references/mzi_demo.yml", 0, CLEAN_TABLE, "no mismatch"),
    ("references/mzi_demo_mismatch.yml", 1, MISMATCH_TABLE, "6 mismatches"),
], ids=["clean", "mismatch"])
def test_the_check_writes_layout_and_report_and_prints_the_table(reference, status, table, last, demo_project):
    result = invoke("mzi_demo", reference)
    report = demo_project / "build" / "lvs" / "mzi_demo.lyrdb"
    gds = demo_project / "build" / "lvs" / "mzi_demo.gds"
    assert result.exit_code == status, result.output
    assert result.stdout == (
        f"Optical LVS of mzi_demo against {reference}\n{table}"
        f"report: {report}\nlayout: {gds}\nview:   klayout {gds} -m {report}\n{last}\n")
    assert result.stderr == ""

    loaded = rdb.ReportDatabase("")
    loaded.load(str(report))
    assert loaded.num_items() == status * 6
    assert (loaded.top_cell_name, loaded.original_file, loaded.generator) == ("mzi_demo", str(gds),
                                                                               "photonyx optical_lvs")
    layout = kdb.Layout()
    layout.read(str(gds))
    assert layout.top_cell().name == "mzi_demo"


@pytest.mark.parametrize("args, status, table", [
    (["mzi_demo", "references/mzi_demo_wrong_component.yml"], 1, WRONG_COMPONENT_TABLE),
    (["mzi_demo", "references/mzi_demo_wrong_component.yml", "--no-extra-checks"], 0, CLEAN_TABLE),
    (["gap_link", "references/gap_link.yml"], 1, GAP_LINK_TABLE),
    (["gap_link", "references/gap_link.yml", "--no-extra-checks"], 1,
     CLEAN_TABLE.replace("Missing Connections      0", "Missing Connections      1")
                .replace("Unknown Connections      0", "Unknown Connections      2")
                .replace("total                    0", "total                    3")),
    # 0.003 µm is beyond a tolerance of 0.002 µm: no near miss, the rest stays.
    (["gap_link", "references/gap_link.yml", "--tolerance", "0.002"], 1,
     GAP_LINK_TABLE.replace("  Near Misses              1  error\n", "").replace("total                    7",
                                                                          "total                    6")),
], ids=["wrong component", "wrong component, no extra checks", "gap link", "gap link, no extra checks",
        "gap link, tolerance below the gap"])
def test_the_added_categories_count_in_the_table_and_the_exit_status(args, status, table, demo_project):
    result = invoke(*args)
    assert result.exit_code == status, result.output
    assert table in result.stdout
    assert result.stderr == ""
    loaded = rdb.ReportDatabase("")
    loaded.load(str(demo_project / "build" / "lvs" / f"{args[0]}.lyrdb"))
    counted = int(table.splitlines()[-1].split()[-1])
    assert loaded.num_items() == counted


@pytest.mark.parametrize("value", ["-0.01", "nan", "ten"])
def test_a_tolerance_that_is_no_distance_is_a_usage_error(value, demo_project):
    result = invoke("gap_link", "references/gap_link.yml", "--tolerance", value)
    assert result.exit_code == 2
    assert "--tolerance" in result.stderr
    assert not (demo_project / "build" / "lvs").exists()


@pytest.mark.parametrize("value", ["nan", "inf", "-inf", "-1"])
def test_the_tolerance_refusal_says_it_must_be_a_finite_number(value, demo_project):
    result = invoke("gap_link", "references/gap_link.yml", "--tolerance", value)
    assert result.exit_code == 2
    text = " ".join(re.sub("[│╭╮╰╯─]", " ", result.stderr).split())  # without the error's frame
    assert "'--tolerance': must be a finite number of micrometres, at least 0, not " in text, text
    assert "greater than or equal" not in text


def test_the_report_path_can_be_given(demo_project, tmp_path):
    result = invoke("mzi_demo", "references/mzi_demo.yml", "--output", str(tmp_path / "out" / "check"))
    assert result.exit_code == 0, result.output
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["check.gds", "check.lyrdb"]


@pytest.mark.parametrize("args, error", [
    (["mzi_demo", "references/none.yml"],
     "error: FileNotFoundError: [Errno 2] No such file or directory: 'references/none.yml'\n"),
    (["no_such_cell", "references/mzi_demo.yml"], "error: KeyError: \"PDK 'demo' has no cell 'no_such_cell' (cells: "),
    # the line keeps the spaces inside a message's line: the name shows as it was given
    (["no  such  cell", "references/mzi_demo.yml"],
     "error: KeyError: \"PDK 'demo' has no cell 'no  such  cell' (cells: "),
    (["mzi_demo", "pyproject.toml"], "error: ParserError: "),
    (["mzi_demo", "references/mzi_demo.yml", "--pdk", "nope"], "error: KeyError: \"unknown PDK 'nope' (known PDKs: "),
    (["../x", "references/mzi_demo.yml"],
     "error: ValueError: cell name '../x' cannot be a file name; give the report path with --output\n"),
], ids=["missing reference", "unknown cell", "unknown cell with inner spaces", "not a netlist", "unknown PDK",
        "cell name with a separator"])
def test_a_check_that_cannot_run_ends_with_status_2_and_one_line(args, error, demo_project):
    result = invoke(*args)
    assert result.exit_code == 2
    assert result.stdout == ""
    assert result.stderr.startswith(error) and result.stderr.count("\n") == 1, result.stderr
    assert not (demo_project / "build" / "lvs" / "mzi_demo.lyrdb").exists()


def test_help_explains_arguments_and_options():
    result = CliRunner().invoke(app, ["lvs", "--help"], catch_exceptions=False, env={"COLUMNS": "200"})
    assert result.exit_code == 0
    text = " ".join(result.stdout.split())
    for phrase in ("Name of the cell to check", "The reference netlist", "--output", "Where to write the report",
                   "--pdk", "The PDK to build the cell with", "--tolerance", "without being joined are near misses",
                   "[default: 0.01]", "--no-extra-checks", "gives only the four",
                   "Exit status: 0 when nothing differs"):
        assert phrase in text, phrase


def test_the_console_script_runs_the_check(demo_project):
    script = Path(sys.executable).parent / "photonyx"
    env = {k: v for k, v in os.environ.items() if k not in ("PHOTONYX_LVS_PROFILE", "PHOTONYX_LVS_DUMP")}
    run = subprocess.run([str(script), "lvs", "mzi_demo", "references/mzi_demo_mismatch.yml"], cwd=demo_project,
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == lvs_command.EXIT_MISMATCH, run.stderr
    assert MISMATCH_TABLE in run.stdout
    assert (demo_project / "build" / "lvs" / "mzi_demo.lyrdb").is_file()
