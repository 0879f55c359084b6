"""photonyx verify --skip-unchanged: a cell whose inputs (its source and the other sources of the
project's cell folder, its reference, the check's options, the PDK's name and the versions) are those
of its last result is reported with that result, marked unchanged, and not checked again; any change
checks it again."""

from __future__ import annotations

import json

import pytest
from verify_projects import cell_lines, chain_module, chain_reference, report_of, summary

FILES = {
    "pics/cells.py": chain_module({"a": 2, "b": 3}),
    "pics/more/other.py": chain_module({"c": 2}),
    "pics/helpers.py": "SPACING = 10.0\n",
    "references/a.yml": chain_reference(2),
    "references/b.yml": chain_reference(3, drop_net=1),
    "references/more/c.yml": chain_reference(2),
}


def report(project, name):
    folder = "more/" if name == "c" else ""
    return project / "build" / "lvs" / f"{folder}{name}.lyrdb"


def inodes(project) -> dict[str, int]:
    """The reports' inodes: a check writes its report anew (renamed into place), so a new inode."""
    return {name: report(project, name).stat().st_ino for name in "abc"}


@pytest.mark.parametrize("change, options, again", [
    ("nothing", [], set()),
    ("the reference of b", [], {"b"}),
    # Any source of the project's cell folder may be what a cell imports or places: until a cell's key
    # knows which it reads, a change of one checks every cell again.
    ("the source of a and b", [], {"a", "b", "c"}),
    ("another source of the project", [], {"a", "b", "c"}),
    ("a file of the cell folder that is no source", [], set()),
    ("the tolerance", ["--tolerance", "0.02"], {"a", "b", "c"}),
    ("the extra checks", ["--no-extra-checks"], {"a", "b", "c"}),
    ("the report of a, deleted", [], {"a"}),
    ("the state, unreadable", [], {"a", "b", "c"}),
])  # fmt: skip
def test_a_cell_is_checked_again_when_anything_it_was_found_with_changed(change, options, again, verify_project,
                                                                          verify):
    project = verify_project(FILES)
    first = verify()
    assert first.exit_code == 1 and cell_lines(first.stderr)["b"] == "ERROR: 1 MISMATCH (Unknown Connections 1)."
    before = inodes(project)
    if change == "the reference of b":
        (project / "references/b.yml").write_text(chain_reference(3))
    elif change == "the source of a and b":
        (project / "pics/cells.py").write_text(FILES["pics/cells.py"] + "\n# a comment\n")
    elif change == "another source of the project":
        (project / "pics/helpers.py").write_text("SPACING = 10.5\n")
    elif change == "a file of the cell folder that is no source":
        (project / "pics/notes.txt").write_text("to do: a ring\n")
    elif change == "the report of a, deleted":
        report(project, "a").unlink()
    elif change == "the state, unreadable":
        (project / "build/lvs/.verify_state.json").write_text("{not json")

    result = verify("--skip-unchanged", *options)
    lines = cell_lines(result.stderr)
    for name in "abc":
        if name in again:
            assert not lines[name].startswith("INFO: UNCHANGED") and "UNCHANGED" not in lines[name], (name, lines)
        else:
            assert lines[name].split(": ", 1)[1].startswith("UNCHANGED: "), (name, lines)
    if change != "the report of a, deleted":
        assert {n for n, inode in inodes(project).items() if inode != before[n]} == again
    b_fixed = change == "the reference of b"
    assert result.exit_code == (0 if b_fixed else 1)
    report_cells = {c["name"]: c for c in report_of(project.root)["cells"]}
    for name in "abc":
        assert report_cells[name]["status"] == ("unchanged" if name not in again else
                                                ("mismatch" if name == "b" and not b_fixed else "clean"))


def test_an_unchanged_cell_keeps_its_last_result_and_is_not_built(verify_project, run_photonyx):
    body = 'open(__import__("os").environ["BUILT"], "a").write("built\\n")\nreturn chain(3)'
    project = verify_project({"pics/cells.py": chain_module({"b": body}), "references/b.yml":
                              chain_reference(3, drop_net=1)})  # fmt: skip
    built = project / "built.txt"
    first = run_photonyx(["verify"], project.root, {"BUILT": str(built)})
    second = run_photonyx(["verify", "--skip-unchanged", "--json", "-"], project.root, {"BUILT": str(built)})

    assert (first.returncode, second.returncode) == (1, 1)  # the mismatch still counts
    assert built.read_text() == "built\n"  # once: the second run did not build the cell
    assert cell_lines(second.stderr) == {"b": "ERROR: UNCHANGED: 1 MISMATCH (Unknown Connections 1)."}
    lvs = project / "build" / "lvs"
    assert summary(second.stderr) == [
        "1 cell: 0 clean, 1 unchanged (0 clean, 1 with mismatches).",
        "Failing cells, with the first item of each:",
        "  b: 1 mismatch, unchanged: Unknown Connection from 'w1,o2' to 'w2,o1'",
        f"    report: {lvs / 'b.lyrdb'}",
        f"Verify report: {lvs / 'verify_report.json'}",
    ]
    document = json.loads(second.stdout)
    cell = document["cells"][0]
    earlier = json.loads(first.stdout) if first.stdout else None
    assert earlier is None  # the first run wrote no JSON to standard output
    assert (cell["status"], cell["last_status"], cell["seconds"], cell["mismatches"]) == ("unchanged", "mismatch",
                                                                                          None, 1)
    unknown = "Unknown Connection from 'w1,o2' to 'w2,o1'"
    assert cell["items"] == [{"category": "Unknown Connections", "texts": [unknown]}]
    assert document["totals"]["unchanged"] == 1 and document["totals"]["failing"] == 1


def test_a_cell_that_failed_is_checked_again(verify_project, verify):
    project = verify_project({"pics/cells.py": chain_module({"a": 2}), "references/a.yml": "instances: [\n"})
    assert verify().exit_code == 1
    state = json.loads((project / "build/lvs/.verify_state.json").read_text())
    assert state["format"] == "photonyx-verify-state" and state["cells"] == {}
    (project / "references/a.yml").write_text(chain_reference(2))
    result = verify("--skip-unchanged")
    assert result.exit_code == 0 and cell_lines(result.stderr) == {"a": "INFO: CLEAN."}
    result = verify("--skip-unchanged")
    assert cell_lines(result.stderr) == {"a": "INFO: UNCHANGED: CLEAN."}
