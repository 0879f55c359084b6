"""What every test area shares: the process-wide state restored after each test, signal dispositions,
the sanitized run's skips, and projects.

The layout library's cell names, the registered PDKs (and their `cells`) and the host's record of
joined project cells live for the whole process. A test that builds a template cell from its own copy
of a project, or joins project cells to a PDK, would otherwise leave them behind for every later
test, and which test fails would depend on the order the areas run in. Each test gets the process
back as it found it. Only the PDKs registered already, and those a test loads, are looked at: the
PDKs that other packages on the machine declare are never loaded for it, so that a broken one fails
the tests that use it, not every test.

The tests that stop a command with Ctrl-C (SIGINT) need it to reach the command as a terminal's does.
A shell starts a background job with SIGINT ignored, and every process started from it inherits that;
so the session installs Python's own handler, which its children get back as the default action.

scripts/test.sh runs the LVS and batch tests a second time against extension modules built with
AddressSanitizer (PHOTONYX_SANITIZED=1). A test that cannot run there is marked
``@pytest.mark.not_sanitized("why")`` and skipped there with that reason.

A project is a folder with a pyproject.toml whose [tool.photonyx] table names the package folder of its
cells and its PDK. `enter_project` makes one current as the host would see it when started there, and
`demo_project` is a fresh copy of the bundled demo project, entered. (tests/support/projects.py
writes the pyproject.toml of a project folder.)

`run_python`, `run_module` and `run_photonyx` start fresh processes of the installed package.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
DEMO_PROJECT = REPO / "examples" / "demo_project"


SANITIZED = os.environ.get("PHOTONYX_SANITIZED") == "1"


def pytest_configure(config):
    config.addinivalue_line("markers", "not_sanitized(reason): cannot run against the AddressSanitizer build of "
                                       "scripts/test.sh, and is skipped there with the reason")  # fmt: skip
    # Ctrl-C as a terminal sends it, whatever the shell that started the tests ignores or blocks: an
    # ignored SIGINT would stay ignored in every command a test starts (a handler does not).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    for item in items:
        marker = item.get_closest_marker("not_sanitized")
        if marker is not None:
            item.add_marker(pytest.mark.skip(reason="not under AddressSanitizer: " + marker.args[0]))


@pytest.fixture(autouse=True)
def _process_state_restored(monkeypatch):
    import layokit as lyk
    import maskwright.pdks

    from photonyx.core import shared

    registry = maskwright.pdks._registry
    registered = dict(registry)
    # The cells of each PDK as the test found it: those registered now, and those the test loads
    # (get_pdk registers what it loads) as they were when loaded.
    pdk_cells = {name: (pdk, dict(pdk.cells)) for name, pdk in registry.items()}
    register = maskwright.pdks.register

    def register_kept(pdk, *, replace=False):
        pdk_cells.setdefault(pdk.name, (pdk, dict(pdk.cells)))
        return register(pdk, replace=replace)

    monkeypatch.setattr(maskwright.pdks, "register", register_kept)
    joined = dict(shared._joined)
    cells_before = {id(c) for c in lyk.kcl}
    yield
    for pdk, cells in pdk_cells.values():
        pdk.cells.clear()
        pdk.cells.update(cells)
    registry.clear()
    registry.update(registered)
    shared._joined.clear()
    shared._joined.update(joined)
    # Newest first, so that a parent goes before the children it places.
    for cell in reversed([c for c in lyk.kcl if id(c) not in cells_before]):
        lyk.kcl.delete_cell(cell)


@dataclass(frozen=True)
class Project:
    """A project folder; as a path (``project / "references"``, ``os.fspath(project)``) it is its root."""

    root: Path  # holds pyproject.toml
    pics: Path  # the package folder of the project's cells

    @property
    def gds(self) -> Path:
        return self.root / "build" / "gds"

    @property
    def log(self) -> Path:
        return self.root / "build" / "log"

    def files(self) -> list[str]:
        """Every file below the project root but the sources, relative, sorted."""
        return sorted(
            str(p.relative_to(self.root))
            for p in self.root.rglob("*")
            if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".py" and p.name != "pyproject.toml"
        )

    def __truediv__(self, other: str | Path) -> Path:
        return self.root / other

    def __fspath__(self) -> str:
        return str(self.root)


@pytest.fixture
def enter_project(monkeypatch):
    """enter_project(root, cwd=None) -> Project: makes the project in ``root`` current as the host
    would see it when started there: the working directory (``cwd``, default the root), and SETTINGS'
    name, PDK and project directory as its pyproject.toml gives them. Undone after the test."""
    from photonyx import settings

    def enter(root: Path, cwd: Path | None = None) -> Project:
        root = Path(root)
        loaded = settings.load_settings(str(root))
        monkeypatch.chdir(cwd or root)
        monkeypatch.setattr(settings.SETTINGS, "name", loaded.name)
        monkeypatch.setattr(settings.SETTINGS.pdk, "name", loaded.pdk.name)
        monkeypatch.setattr(settings.SETTINGS, "project_dir", loaded.project_dir)
        return Project(root=root, pics=root / loaded.name)

    return enter


@pytest.fixture
def demo_project(tmp_path, enter_project) -> Project:
    """A fresh copy of the demo project in tmp_path (without caches and build results), entered: the
    tests may build into it and change it without touching examples/demo_project."""
    root = tmp_path / "demo_project"
    shutil.copytree(DEMO_PROJECT, root, ignore=shutil.ignore_patterns("__pycache__", "build"))
    return enter_project(root)


# ---- fresh processes of the installed package -----------------------------------------------------


def _run(argv: list[str], cwd: Path, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    # Whether a traceback is shown is each test's to choose, never the caller's shell's.
    environ = {k: v for k, v in os.environ.items() if k != "PHOTONYX_TRACEBACK"}
    return subprocess.run(argv, cwd=cwd, env={**environ, **(env or {})}, capture_output=True,
                          text=True, timeout=120)


@pytest.fixture
def run_python():
    """run_python(code, cwd, env=None): runs dedented code in a fresh interpreter of the installed package."""
    return lambda code, cwd, env=None: _run([sys.executable, "-c", textwrap.dedent(code)], cwd, env)


@pytest.fixture
def run_module():
    """run_module(name, args, cwd, env=None): runs ``python -m name args`` of the installed package."""
    return lambda name, args, cwd, env=None: _run([sys.executable, "-m", name, *args], cwd, env)


@pytest.fixture
def run_photonyx():
    """run_photonyx(args, cwd, env=None): runs the installed console script."""
    script = Path(sys.executable).parent / "photonyx"
    return lambda args, cwd, env=None: _run([str(script), *args], cwd, env)
