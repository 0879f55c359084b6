"""A level per check category: error (fails photonyx lvs), warning (shown, does not fail) or ignore
(not checked), from the project's pyproject.toml, --severity, or full_optical_lvs's severity."""

from __future__ import annotations

import json
import re

import pytest
from report_values import items_of
from typer.testing import CliRunner

import maskwright as mw

import photonyx.core.cli.lvs_command as lvs_command  # registers the command
from photonyx.core.cli.app import app
from photonyx.core.lvs_checks import CATEGORIES, full_optical_lvs

WRONG = "references/mzi_demo_wrong_component.yml"  # one Component and one Port Mismatch
MISMATCH = "references/mzi_demo_mismatch.yml"      # items in each of optical_lvs's four categories


def invoke(*args: str):
    return CliRunner().invoke(app, ["lvs", *args], catch_exceptions=False)


def set_project_severity(project, table: str) -> None:
    pyproject = project / "pyproject.toml"
    pyproject.write_text(pyproject.read_text(encoding="utf-8") + "\n[tool.photonyx.lvs.severity]\n" + table,
                         encoding="utf-8")


def run_with_json(tmp_path, *args):
    result = invoke("mzi_demo", WRONG, "--json", str(tmp_path / "r.json"), *args)
    document = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))
    return result, document


@pytest.mark.parametrize("project, options, status, levels, last", [
    ("", [], 1, {"Component Mismatches": "error", "Port Mismatches": "error"}, "2 mismatches"),
    ("", ["--severity", "component_mismatches=warning"], 1,
     {"Component Mismatches": "warning", "Port Mismatches": "error"}, "1 mismatch (1 warning)"),
    ("", ["--severity", "component_mismatches=warning", "--severity", " port_mismatches = warning "], 0,
     {"Component Mismatches": "warning", "Port Mismatches": "warning"}, "no mismatch (2 warnings)"),
    ("", ["--severity", "component_mismatches=ignore", "--severity", "port_mismatches=warning"], 0,
     {"Port Mismatches": "warning"}, "no mismatch (1 warning)"),
    ('component_mismatches = "warning"\nport_mismatches = "ignore"\n', [], 0,
     {"Component Mismatches": "warning"}, "no mismatch (1 warning)"),
    # --severity over the project's; the last of two wins
    ('component_mismatches = "warning"\nport_mismatches = "ignore"\n',
     ["--severity", "component_mismatches=ignore", "--severity", "component_mismatches=error"], 1,
     {"Component Mismatches": "error"}, "1 mismatch"),
], ids=["defaults", "one warning", "two warnings", "ignore and warning", "from the project", "over the project"])
def test_each_level_through_the_exit_status_the_table_and_the_json(project, options, status, levels, last,
                                                                   demo_project, tmp_path):
    if project:
        set_project_severity(demo_project, project)
    result, document = run_with_json(tmp_path, *options)
    assert result.exit_code == status, result.output
    assert result.stdout.endswith(f"\n{last}\n")
    base = dict.fromkeys(lvs_command.CATEGORIES, "error")
    assert document["severity"] == {**base, **levels}
    assert list(document["counts"]) == [*lvs_command.CATEGORIES, *levels]
    assert document["errors"] == sum(1 for level in levels.values() if level == "error")
    for name, level in levels.items():
        assert re.search(rf"\n  {name} +1  {level}\n", result.stdout), (name, result.stdout)
    for name in {"Component Mismatches", "Port Mismatches"} - set(levels):
        assert name not in result.stdout  # ignored: not checked, no category


def test_optical_lvs_s_categories_can_be_warnings_but_not_ignored(demo_project):
    warn = [f"--severity={c.key}=warning" for c in CATEGORIES if c.in_optical_lvs]
    result = invoke("mzi_demo", MISMATCH, *warn)
    assert result.exit_code == 0, result.output
    assert result.stdout.endswith("\nno mismatch (6 warnings)\n")
    assert "  Missing Connections      2  warning\n" in result.stdout
    result = invoke("mzi_demo", MISMATCH, *warn[:3])
    assert result.exit_code == 1 and result.stdout.endswith("\n2 mismatches (4 warnings)\n")


KEYS = ", ".join(repr(c.key) for c in CATEGORIES)


@pytest.mark.parametrize("given, message", [
    ("near_miss=warning", f"'near_miss' is no check category; the categories are {KEYS}"),
    ("near_misses=warn", "'warn' is no severity level for 'near_misses'; the levels are 'error', 'warning', 'ignore'"),
    ("near_misses", "expected CATEGORY=LEVEL such as near_misses=warning, not 'near_misses'"),
    ("Near Misses=warning", "'Near Misses' is no check category"),
    ("missing_instances=ignore",
     "'missing_instances' is a category of optical_lvs, which is always checked: its level is 'error' or 'warning'"),
])
def test_a_bad_severity_is_a_usage_error_that_lists_the_valid_ones(given, message, demo_project):
    result = CliRunner().invoke(app, ["lvs", "mzi_demo", WRONG, "--severity", given], catch_exceptions=False,
                                terminal_width=400)
    assert result.exit_code == 2
    assert "--severity" in result.stderr
    assert message in " ".join(result.stderr.replace("│", " ").split())
    assert not (demo_project / "build" / "lvs").exists()


@pytest.mark.parametrize("table, message", [
    ('near_miss = "warning"\n', "[tool.photonyx.lvs.severity]: 'near_miss' is no check category"),
    ('near_misses = "off"\n', "'off' is no severity level for 'near_misses'; the levels are 'error', 'warning'"),
    ("near_misses = 1\n", "[tool.photonyx.lvs.severity] near_misses must be a string, got 1"),
])
def test_a_bad_severity_of_the_project_stops_the_command_with_one_line(table, message, demo_project):
    set_project_severity(demo_project, table)
    result = invoke("mzi_demo", WRONG)
    assert result.exit_code == 2
    assert result.stdout == ""
    assert result.stderr.startswith("error: ") and result.stderr.count("\n") == 1, result.stderr
    assert message in result.stderr and "pyproject.toml" in result.stderr
    assert not (demo_project / "build" / "lvs").exists()


@pytest.fixture
def gap_link(demo_project):
    mw.pdks.get_pdk("demo").activate()
    from photonyx.core import shared

    with shared.cli_environment(False, False, "demo"):
        return mw.get_component("gap_link"), str(demo_project / "references" / "gap_link.yml")


def test_in_python_ignore_leaves_the_check_out_and_the_other_levels_keep_the_report(gap_link):
    cell, reference = gap_link
    every = [name for name, _ in items_of(full_optical_lvs(cell, reference))]
    assert {"Near Misses", "Width Mismatches"} <= set(every)
    ignored = [name for name, _ in items_of(full_optical_lvs(cell, reference, severity={"near_misses": "ignore"}))]
    assert ignored == [name for name in every if name != "Near Misses"]
    kept = full_optical_lvs(cell, reference, severity={"near_misses": "warning", "width_mismatches": "error"})
    assert [name for name, _ in items_of(kept)] == every


@pytest.mark.parametrize("severity, error, message", [
    ({"near": "ignore"}, ValueError, f"full_optical_lvs(): severity: 'near' is no check category; the categories are"
                                     f" {KEYS}"),
    ({"near_misses": "silent"}, ValueError, "full_optical_lvs(): severity: 'silent' is no severity level for"
                                            " 'near_misses'; the levels are 'error', 'warning', 'ignore'"),
    ({"unknown_connections": "ignore"}, ValueError,
     "full_optical_lvs(): severity: 'unknown_connections' is a category of optical_lvs, which is always checked:"
     " its level is 'error' or 'warning'"),
    ({"near_misses": 0}, TypeError, "full_optical_lvs(): severity maps category keys (str) to levels (str), not"
                                    " 'near_misses' to 0"),
    (["near_misses"], TypeError, "full_optical_lvs(): severity must be a mapping from category key to level, not"
                                 " list"),
])
def test_in_python_bad_severities_are_refused(gap_link, severity, error, message):
    cell, reference = gap_link
    with pytest.raises(error) as raised:
        full_optical_lvs(cell, reference, severity=severity)
    assert str(raised.value) == message


def test_every_category_has_a_default_level():
    assert {c.key: c.severity for c in CATEGORIES} == {
        c.key: ("warning" if c.informational else "error") for c in CATEGORIES}
    assert lvs_command.LEVELS == ("error", "warning", "ignore")


def test_a_severity_entry_that_is_no_table_stops_the_command(demo_project):
    pyproject = demo_project / "pyproject.toml"
    pyproject.write_text(pyproject.read_text(encoding="utf-8") + '\n[tool.photonyx.lvs]\nseverity = "warning"\n',
                         encoding="utf-8")
    result = invoke("mzi_demo", WRONG)
    assert result.exit_code == 2
    assert "[tool.photonyx.lvs] severity must be a table" in result.stderr


def test_the_picture_s_legend_draws_with_the_levels(demo_project, tmp_path):
    result = invoke("mzi_demo", WRONG, "--severity", "port_mismatches=warning", "--png", str(tmp_path / "r.png"))
    assert result.exit_code == 1, result.output
    assert (tmp_path / "r.png").stat().st_size > 0
