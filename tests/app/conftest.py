"""Fixtures of the host tests: small projects in tmp_path (entered with tests/conftest.py's
``enter_project``; ``demo_project`` there is a copy of the bundled demo project), and fresh
interpreters of the installed package."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest


def _write(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text).lstrip("\n"), encoding="utf-8")
    return path


@pytest.fixture
def write():
    """write(path, text): writes a dedented text file, making its folders."""
    return _write


@pytest.fixture
def make_project(tmp_path):
    """make_project(dir, name=, pdk=, files={relative path: text}): a project with its pyproject.toml."""

    def make(directory: Path | None = None, name: str = "pics", pdk: str | None = "demo",
             files: dict[str, str] | None = None) -> Path:
        directory = directory or tmp_path / "project"
        table = ["[tool.photonyx]", f'name = "{name}"'] + ([f'pdk = "{pdk}"'] if pdk else [])
        _write(directory / "pyproject.toml", "\n".join(table) + "\n")
        (directory / name).mkdir(exist_ok=True)
        for rel, text in (files or {}).items():
            _write(directory / rel, text)
        return directory

    return make


def _run(argv: list[str], cwd: Path, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    environ = {k: v for k, v in os.environ.items() if k != "PHOTONYX_TRACEBACK"}
    return subprocess.run(argv, cwd=cwd, env={**environ, **(env or {})}, capture_output=True,
                          text=True, timeout=120)


@pytest.fixture
def run_python():
    """run_python(code, cwd, env=None): runs code in a fresh interpreter of the installed package."""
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
