"""photonyx verify --junit: JUnit XML as CI systems read it, read back with a JUnit parser from PyPI
(junitparser) and validated against the common JUnit XML schema (junit-10.xsd, checked in here)."""

from __future__ import annotations

from pathlib import Path

import pytest
import xmlschema
from junitparser import Error, Failure, JUnitXml, Skipped
from verify_projects import cell_lines, chain_module, chain_reference

SCHEMA = xmlschema.XMLSchema(str(Path(__file__).with_name("junit-10.xsd")))

FILES = {
    "pics/cells.py": chain_module({
        "broken": 'raise RuntimeError("bad \\x01 byte <here> & there")',
        "lonely": 2,
        "short": 3,
    }),
    "pics/filters/ring.py": chain_module({"ring": 2}),
    "references/broken.yml": chain_reference(2),
    "references/short.yml": chain_reference(3, drop_net=0, missing="w9"),
    "references/filters/ring.yml": chain_reference(2),
}


def cases(path: Path) -> dict[str, object]:
    xml = JUnitXml.fromfile(str(path))
    suites = list(xml)
    assert [s.name for s in suites] == ["photonyx verify"]
    return {case.name: case for case in suites[0]}


@pytest.mark.parametrize("required", [False, True])
def test_one_test_case_per_cell_with_what_it_found(required, verify_project, verify, tmp_path):
    verify_project(FILES)
    out = tmp_path / "ci" / "verify.xml"
    result = verify("--junit", str(out), *(["--require-references"] if required else []))
    assert result.exit_code == 1
    # The console too shows the control character escaped, so that it cannot move the cursor.
    assert cell_lines(result.stderr)["broken"] == "ERROR: ERROR: RuntimeError: bad \\x01 byte <here> & there"

    SCHEMA.validate(str(out))
    suite = next(iter(JUnitXml.fromfile(str(out))))
    assert (suite.tests, suite.failures + suite.errors + suite.skipped) == (4, 3)
    assert (suite.failures, suite.errors, suite.skipped) == ((2, 1, 0) if required else (1, 1, 1))
    found = cases(out)
    assert sorted(found) == ["broken", "lonely", "ring", "short"]
    assert {name: case.classname for name, case in found.items()} == {"broken": "", "lonely": "", "ring": "filters",
                                                                      "short": ""}  # fmt: skip
    ring = found["ring"]
    assert ring.is_passed and ring.time > 0 and "report: " in ring.system_out
    (failure,) = found["short"].result
    assert isinstance(failure, Failure) and (failure.message, failure.type) == ("2 mismatches", "mismatch")
    # One line per item: its category and texts.
    assert failure.text.splitlines() == ["Missing Instances: Cannot find Instance 'w9' in the layout",
                                         "Unknown Connections: Unknown Connection from 'w0,o2' to 'w1,o1'"]
    (error,) = found["broken"].result
    # A character XML cannot hold is shown escaped; the others are XML's own escapes, read back.
    assert isinstance(error, Error) and error.message == "RuntimeError: bad \\x01 byte <here> & there"
    assert error.type == "RuntimeError" and error.text.startswith("RuntimeError: bad \\x01 byte")
    (lonely,) = found["lonely"].result
    if required:
        assert isinstance(lonely, Failure) and lonely.message == "no reference"
    else:
        assert isinstance(lonely, Skipped) and lonely.message == "no reference"


def test_unchanged_cells_stand_as_their_last_result(verify_project, verify, tmp_path):
    verify_project(FILES)
    assert verify().exit_code == 1
    out = tmp_path / "verify.xml"
    assert verify("--skip-unchanged", "--junit", str(out)).exit_code == 1
    SCHEMA.validate(str(out))
    found = cases(out)
    assert found["ring"].is_passed and found["ring"].system_out.startswith("unchanged: ")
    (failure,) = found["short"].result
    assert isinstance(failure, Failure) and failure.message == "2 mismatches"
    (error,) = found["broken"].result  # a cell that could not be checked is checked again
    assert isinstance(error, Error)


def test_the_schema_refuses_what_ci_would(tmp_path):
    # The checked-in schema is no formality: a suite without its counts, or a case without a name, fails.
    bad = [
        '<testsuite name="x" failures="0" errors="0"><testcase name="a"/></testsuite>',
        '<testsuite name="x" tests="1" failures="0" errors="0"><testcase classname="a"/></testsuite>',
        '<testsuite name="x" tests="1" failures="0" errors="0" time="1.5s"><testcase name="a"/></testsuite>',
    ]
    for text in bad:
        assert not SCHEMA.is_valid(text), text
    assert SCHEMA.is_valid('<testsuite name="x" tests="1" failures="0" errors="0" time="1.5"><testcase name="a"/>'
                           "</testsuite>")
