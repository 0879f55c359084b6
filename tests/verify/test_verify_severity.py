"""photonyx verify follows the project's level per check category, as photonyx lvs does: a warning
category's items do not fail a cell, an ignored category is not checked."""

from __future__ import annotations

import json


def set_severity(project, table: str) -> None:
    pyproject = project / "pyproject.toml"
    text = pyproject.read_text(encoding="utf-8").split("\n[tool.photonyx.lvs.severity]\n")[0]
    pyproject.write_text(text + "\n[tool.photonyx.lvs.severity]\n" + table, encoding="utf-8")


def cell_entry(project, name):
    report = json.loads((project / "build" / "lvs" / "verify_report.json").read_text(encoding="utf-8"))
    return next(cell for cell in report["cells"] if cell["name"] == name)


def test_warnings_do_not_fail_a_cell_and_ignored_categories_are_not_checked(demo_project, verify):
    assert verify("gap_link").exit_code == 1
    set_severity(demo_project, 'missing_connections = "warning"\nunknown_connections = "warning"\n'
                               'near_misses = "warning"\nwidth_mismatches = "ignore"\nopen_ports = "warning"\n')
    result = verify("gap_link")
    assert result.exit_code == 0, result.output
    entry = cell_entry(demo_project, "gap_link")
    assert entry["status"] == "clean" and entry["mismatches"] == 0
    report = json.loads((demo_project / "build" / "lvs" / "verify_report.json").read_text(encoding="utf-8"))
    levels = {c["key"]: c["severity"] for c in report["categories"]}
    assert (levels["near_misses"], levels["width_mismatches"], levels["setting_mismatches"]) == (
        "warning", "ignore", "error")
    assert entry["counts"]["Width Mismatches"] == 0 and entry["counts"]["Near Misses"] == 1
    # A changed level is a changed check: the cell is checked again, not taken as unchanged.
    set_severity(demo_project, 'missing_connections = "warning"\nunknown_connections = "warning"\n'
                               'width_mismatches = "ignore"\nopen_ports = "ignore"\n')
    result = verify("gap_link")
    assert result.exit_code == 1, result.output
    assert cell_entry(demo_project, "gap_link")["mismatches"] == 1


def test_a_bad_severity_of_the_project_is_one_line_and_status_2(demo_project, verify):
    set_severity(demo_project, 'near_miss = "warning"\n')
    result = verify()
    assert result.exit_code == 2
    assert result.stderr.count("\n") == 1
    assert (f"[tool.photonyx.lvs.severity] in {demo_project / 'pyproject.toml'}: 'near_miss' is no check category"
            in result.stderr), result.stderr
    assert not (demo_project / "build" / "lvs" / "verify_report.json").exists()
