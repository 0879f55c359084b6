"""Fixtures of the application's tests: small projects in tmp_path (entered with tests/conftest.py's
``enter_project``; ``demo_project`` there is a copy of the bundled demo project). Fresh interpreters
of the installed package are tests/conftest.py's ``run_python``, ``run_module`` and ``run_photonyx``."""

from __future__ import annotations

import textwrap
from pathlib import Path

import pytest
from projects import write_pyproject


def _write(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text).lstrip("\n"), encoding="utf-8")
    return path


@pytest.fixture
def write():
    """write(path, text): writes a dedented text file, making its folders."""
    return _write


@pytest.fixture
def write_project(tmp_path):
    """write_project(dir, name=, pdk=, files={relative path: text}) -> its root: a project folder with
    its pyproject.toml and its (empty) package folder, not entered."""

    def make(directory: Path | None = None, name: str = "pics", pdk: str | None = "demo",
             files: dict[str, str] | None = None) -> Path:
        directory = directory or tmp_path / "project"
        write_pyproject(directory, name, pdk)
        (directory / name).mkdir(exist_ok=True)
        for rel, text in (files or {}).items():
            _write(directory / rel, text)
        return directory

    return make
