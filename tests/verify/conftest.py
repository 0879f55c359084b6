"""Fixtures of the verify tests, end to end through the installed package.

A test project is a real folder in tmp_path: a pyproject.toml whose [tool.photonyx] table names the
package folder `pics` and the demo PDK (every process has it), cell modules below `pics`, reference
netlists below `references`, entered with tests/conftest.py's ``enter_project``. ``verify`` runs the
command in this process, as the console script would; a test that sends signals or needs a worker to
die on its own runs the console script in a process of its own (``run_photonyx``, or Popen).
"""

from __future__ import annotations

import pytest
from projects import write_pyproject
from typer.testing import CliRunner
from verify_projects import write_files

import photonyx.core.cli.verify  # noqa: F401  registers the command
from photonyx.core.cli.app import app


@pytest.fixture
def verify_project(tmp_path, enter_project):
    """verify_project({relative path: text}, lvs="") -> Project, entered; ``lvs`` is the body of a
    [tool.photonyx.lvs] table, when given."""

    def make(files: dict[str, str], lvs: str | None = None, root=None):
        root = root or tmp_path / "proj"
        path = write_pyproject(root, "pics", "demo")
        if lvs is not None:
            path.write_text(path.read_text(encoding="utf-8") + f"\n[tool.photonyx.lvs]\n{lvs}\n", encoding="utf-8")
        (root / "pics").mkdir(exist_ok=True)
        write_files(root, files)
        return enter_project(root)

    return make


@pytest.fixture
def verify():
    """verify(*args) -> the runner's result of `photonyx verify ARGS`, in this process."""

    def run(*args: str):
        return CliRunner().invoke(app, ["verify", *args], catch_exceptions=False)

    return run
