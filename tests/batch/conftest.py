"""Fixtures for the batch-build commands, run end to end through the installed package.

A test project is a real folder in tmp_path: a pyproject.toml with a [tool.photonyx] table, a package
folder of cell modules, entered with tests/conftest.py's ``enter_project`` (the working directory set
to the project). The host's settings object is the one the command modules bound when they loaded;
entering points its name and PDK at the test project (the settings are read once per process, from
whatever directory the process started in). ``demo_project`` (tests/conftest.py) is a copy of the
bundled demo project, entered the same way.

Cell factories in test projects are plain functions marked ``is_cell_factory`` that return a new
unnamed KCell: the layout library's cached, named cells live for the whole process, and a name used
by two tests' factories would clash.
"""

from __future__ import annotations

import sys
import textwrap

import pytest
from typer.testing import CliRunner

import maskwright as mw

import photonyx.settings
from photonyx.core.cli.app import app

PDK_NAME = "clitest"

# A module of cells: each entry name -> body lines of the factory (may print, fail, ...).
CELL_TEMPLATE = '''
def {func}():
{body}
    return lyk.KCell()
{func}.is_cell_factory = True
{func}.__name__ = {name!r}
'''


def make_cell_module(cells: dict[str, str], header: str = "") -> str:
    """Source of a module defining one factory per cell name; the body is indented for the factory."""
    out = ["import sys", "import layokit as lyk", textwrap.dedent(header)]
    for i, (name, body) in enumerate(cells.items()):
        body = textwrap.indent(textwrap.dedent(body).strip() or "pass", "    ")
        out.append(CELL_TEMPLATE.format(func=f"_cell_{i}", body=body, name=name))
    return "\n".join(out)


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
    """make_project({"mod.py": source, "sub/more.py": source}) -> Project (tests/conftest.py), entered."""

    def make(modules: dict[str, str], name: str = "mypics"):
        root = tmp_path / "proj"
        pics = root / name
        pics.mkdir(parents=True)
        (root / "pyproject.toml").write_text(f'[tool.photonyx]\nname = "{name}"\npdk = "{PDK_NAME}"\n')
        for rel, source in modules.items():
            path = pics / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(source)
        return enter_project(root)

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
def streams_kept():
    """Asserts that the process's standard streams are the same objects after the test."""
    before = (sys.stdout, sys.stderr)
    yield
    assert (sys.stdout, sys.stderr) == before


@pytest.fixture
def cell_module():
    """cell_module({"name": "body", ...}, header="") -> source of a module of cell factories."""
    return make_cell_module
