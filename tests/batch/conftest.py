"""Fixtures for the batch-build commands, run end to end through the installed package.

A test project is a real folder in tmp_path: a pyproject.toml with a [tool.photonyx] table, a package
folder of cell modules, entered with tests/conftest.py's ``enter_project`` (the working directory set
to the project). The host's settings object is the one the command modules bound when they loaded;
entering points its name and PDK at the test project (the settings are read once per process, from
whatever directory the process started in). ``demo_project`` (tests/conftest.py) is a copy of the
bundled demo project, entered the same way.

A library build's cells are the factories of tests/support/batch_cells.py (or any callables) in a
PDK the test registers with ``kit``; ``library_run`` builds it.
"""

from __future__ import annotations

import sys

import pytest
from batch_cells import KIT, make_cell_module
from projects import write_pyproject
from typer.testing import CliRunner

import maskwright as mw

import photonyx.settings
from photonyx.core.cli.app import app

PDK_NAME = "clitest"


@pytest.fixture
def settings(monkeypatch):
    """The host's settings object, restored after the test."""
    s = photonyx.settings.SETTINGS
    monkeypatch.setattr(s, "name", s.name)
    monkeypatch.setattr(s.pdk, "name", s.pdk.name)
    return s


@pytest.fixture
def pdk():
    """A fresh, registered, empty PDK for the test: the project's cells are joined to it."""
    return mw.pdks.register(mw.Pdk(PDK_NAME, {}), replace=True)


@pytest.fixture
def make_project(tmp_path, enter_project, settings, pdk):
    """make_project({"mod.py": source, "sub/more.py": source}, name="mypics", pdk="clitest") -> Project
    (tests/conftest.py), entered. A command run in a process of its own finds no "clitest": such a
    test names a PDK that every process has."""

    def make(modules: dict[str, str], name: str = "mypics", pdk: str = PDK_NAME):
        root = tmp_path / "proj"
        pics = root / name
        pics.mkdir(parents=True)
        write_pyproject(root, name, pdk)
        for rel, source in modules.items():
            path = pics / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(source)
        return enter_project(root)

    return make


@pytest.fixture
def cell_module():
    """cell_module({"name": "body", ...}, header="") -> source of a module of cell factories."""
    return make_cell_module


@pytest.fixture
def kit():
    """kit({"name": factory, ...}) registers a fresh PDK named batch_cells.KIT with these cells."""

    def make(cells):
        return mw.pdks.register(mw.Pdk(KIT, dict(cells)), replace=True)

    return make


@pytest.fixture(scope="session")
def circuits():
    import photonyx.core.cli.assemble_circuits as module

    return module


@pytest.fixture(scope="session")
def library():
    import photonyx.core.cli.assemble_library as module

    return module


@pytest.fixture
def invoke(circuits, library):
    """Runs the host's command line in-process, as the console script would, without catching errors."""

    def run(*args: str):
        return CliRunner().invoke(app, list(args), catch_exceptions=False)

    return run


@pytest.fixture
def command_line(circuits, library, capsys):
    """command_line(*args) -> (status, stdout, stderr): the host's command line run in-process as the
    console script runs it (photonyx.__main__.run_app): a usage error is the framework's plain message,
    ending with one line "Error: ...", and status 2; an error that stops a command one "error: ..." line."""
    import photonyx.__main__ as entry

    entry.load_command_modules()

    def run(*args: str):
        capsys.readouterr()
        status = entry.run_app(app, list(args))
        captured = capsys.readouterr()
        return status, captured.out, captured.err

    return run


@pytest.fixture
def library_run(invoke, tmp_path):
    """library_run(*args, out=tmp_path/"out") -> (result, out): runs `assemble-library OUT --pdk KIT ARGS`
    on the PDK of ``kit``."""

    def run(*args: str, out=None):
        out = tmp_path / "out" if out is None else out
        return invoke("assemble-library", str(out), "--pdk", KIT, *args), out

    return run


@pytest.fixture
def signals(tmp_path):
    """The folder (SIGNAL_DIR) through which the cells of batch_cells.waiting_cells and a test tell
    each other where they are."""
    folder = tmp_path / "signals"
    folder.mkdir()
    return folder


@pytest.fixture
def streams_kept():
    """Asserts that the process's standard streams are the same objects after the test."""
    before = (sys.stdout, sys.stderr)
    yield
    assert (sys.stdout, sys.stderr) == before
