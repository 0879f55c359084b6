"""--match topology and the project's port symmetries in photonyx verify and photonyx lvs: a
reference whose instance names differ from the layout's is checked by structure."""

from __future__ import annotations

import re

import pytest
from typer.testing import CliRunner
from verify_projects import chain_module, chain_reference, report_of, statuses

import photonyx.core.cli.lvs_command  # noqa: F401  registers photonyx lvs
from photonyx.core.cli.app import app


def renamed(reference: str) -> str:
    """The chain reference with w0, w1, ... named arm_0, arm_1, ... in reverse order."""
    names = sorted(set(re.findall(r"\bw\d+\b", reference)), key=lambda n: int(n[1:]))
    to = dict(zip(names, [f"arm_{k}" for k in reversed(range(len(names)))], strict=True))
    return re.sub(r"\bw\d+\b", lambda m: to[m.group(0)], reference)


def test_verify_checks_a_renamed_reference_by_structure(verify_project, verify):
    project = verify_project({"pics/cells.py": chain_module({"c": 4}), "references/c.yml": renamed(chain_reference(4))})
    assert verify().exit_code == 1
    assert statuses(report_of(project.root)) == {"c": "mismatch"}
    result = verify("--match", "topology")
    assert result.exit_code == 0, result.stderr
    report = report_of(project.root)
    assert statuses(report) == {"c": "clean"}
    assert report["arguments"]["match"] == "topology"


def test_verify_on_dask_checks_by_structure_too(verify_project, verify):
    distributed = pytest.importorskip("distributed")
    project = verify_project({"pics/cells.py": chain_module({"c": 4}), "references/c.yml": renamed(chain_reference(4))})
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False},
                                  silence_logs=50) as cluster:  # fmt: skip
        result = verify("--match", "topology", "--executor", "dask", "--scheduler", cluster.scheduler_address)
    assert result.exit_code == 0, result.stderr
    report = report_of(project.root)
    assert statuses(report) == {"c": "clean"} and report["arguments"]["match"] == "topology"


def test_verify_refuses_another_match(verify_project):
    verify_project({"pics/cells.py": chain_module({"c": 2}), "references/c.yml": chain_reference(2)})
    result = CliRunner().invoke(app, ["verify", "--match", "shape"], catch_exceptions=False)
    assert result.exit_code == 2
    assert "'shape' is neither 'names' nor 'topology'" in result.stderr


def test_lvs_lists_the_renames_and_exits_clean(verify_project):
    verify_project({"pics/cells.py": chain_module({"c": 3}), "references/c.yml": renamed(chain_reference(3))})
    result = CliRunner().invoke(app, ["lvs", "c", "references/c.yml", "--match", "topology"], catch_exceptions=False)
    assert result.exit_code == 0, result.stderr
    # informational: level warning, shown but not failing
    assert "  Renamed Instances        3  warning\n" in result.stdout
    assert result.stdout.rstrip().endswith("no mismatch (3 warnings)")
    by_name = CliRunner().invoke(app, ["lvs", "c", "references/c.yml"], catch_exceptions=False)
    assert by_name.exit_code == 1


# A chain of two straights whose reference names each straight's ends the other way round.
TURNED = """\
instances:
  w0: {component: straight}
  w1: {component: straight}
nets:
  - {p1: ERROR_NO_CONNECTION, p2: "w0,o2"}
  - {p1: ERROR_NO_CONNECTION, p2: "w1,o1"}
  - {p1: "w0,o1", p2: "w1,o2"}
"""


def test_the_projects_port_symmetries_count_in_lvs_and_verify(verify_project, verify):
    files = {"pics/cells.py": chain_module({"c": 2}), "references/c.yml": TURNED}
    verify_project(files)
    assert CliRunner().invoke(app, ["lvs", "c", "references/c.yml"], catch_exceptions=False).exit_code == 1
    project = verify_project(files, lvs='[tool.photonyx.lvs.port_symmetries]\nstraight = [["o2", "o1"]]')
    result = CliRunner().invoke(app, ["lvs", "c", "references/c.yml"], catch_exceptions=False)
    assert result.exit_code == 0, result.stdout
    assert verify().exit_code == 0
    assert statuses(report_of(project.root)) == {"c": "clean"}


def test_a_project_setting_of_port_symmetries_that_is_no_table_stops_the_command(verify_project):
    verify_project({"pics/cells.py": chain_module({"c": 2}), "references/c.yml": chain_reference(2)},
                   lvs='port_symmetries = "o2 o1"')
    result = CliRunner().invoke(app, ["lvs", "c", "references/c.yml"], catch_exceptions=False)
    assert result.exit_code == 2
    assert "[tool.photonyx.lvs.port_symmetries] must be a table" in result.stderr


def test_match_names_writes_the_report_of_the_check_without_the_option(verify_project):
    project = verify_project({"pics/cells.py": chain_module({"c": 3}),
                              "references/c.yml": chain_reference(3, drop_net=0, missing="extra")})
    reports = []
    for extra in ([], ["--match", "names"]):
        result = CliRunner().invoke(app, ["lvs", "c", "references/c.yml", *extra], catch_exceptions=False)
        assert result.exit_code == 1
        reports.append(((project.root / "build/lvs/c.lyrdb").read_bytes(), result.stdout))
    assert reports[0] == reports[1]
