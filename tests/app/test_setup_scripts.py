"""The set-up commands' own steps (scripts/lib.sh, scripts/demo.sh): what they find missing on a bare
machine, the Python they refuse, and the demo's work folder, which must never cost a user a file."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEBIAN_PYTHON = Path("/usr/bin/python3")


def lib(function: str, *args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    """Runs one function of scripts/lib.sh in the project root."""
    return subprocess.run(["/bin/bash", "-c", f'. scripts/lib.sh; {function} "$@"', "lib", *args], cwd=ROOT,
                          capture_output=True, text=True, env=env, timeout=120)


def bare_path(tmp_path: Path, *tools: str) -> str:
    """A PATH of one folder that holds only `tools` (links to the real ones)."""
    folder = tmp_path / "bin"
    folder.mkdir(exist_ok=True)
    for tool in tools:
        found = DEBIAN_PYTHON if tool == "python3" else shutil.which(tool)
        assert found, tool
        (folder / tool).symlink_to(found)
    return str(folder)


@pytest.fixture
def python_without_headers_or_venv(tmp_path) -> Path:
    """An installation of Debian's Python in a prefix of its own, as a bare machine has one: the
    interpreter and its standard library, without its headers and without ensurepip."""
    if not DEBIAN_PYTHON.exists():
        pytest.skip("no Debian python3 on this machine")
    real = DEBIAN_PYTHON.resolve()
    prefix = tmp_path / "python"
    (prefix / "bin").mkdir(parents=True)
    shutil.copy(real, prefix / "bin" / "python3")  # a copy: a link would lead Python to /usr
    version = real.name.removeprefix("python")
    library = prefix / "lib" / f"python{version}"
    library.mkdir(parents=True)
    for entry in (Path("/usr/lib") / f"python{version}").iterdir():
        if entry.name != "ensurepip":
            (library / entry.name).symlink_to(entry)
    return prefix / "bin" / "python3"


def test_a_machine_without_a_compiler_is_given_one(tmp_path):
    if not DEBIAN_PYTHON.exists():
        pytest.skip("no Debian python3 on this machine")
    env = {"PATH": bare_path(tmp_path, "cmake", "ninja", "python3"), "PHOTONYX_VENV": str(tmp_path / "none")}
    done = lib("missing_debian_packages", env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["g++", "gcc"]
    # This machine has everything the build and the tests need.
    done = lib("missing_debian_packages", "test", env={**os.environ, "PHOTONYX_VENV": str(tmp_path / "none")})
    assert (done.returncode, done.stdout) == (0, ""), done.stderr


def test_a_python_without_headers_or_venv_module_is_named_in_one_line(tmp_path, python_without_headers_or_venv):
    env = {"PATH": f"{python_without_headers_or_venv.parent}:{bare_path(tmp_path, 'cmake', 'ninja', 'c++', 'cc')}",
           "PHOTONYX_VENV": str(tmp_path / "none")}
    # No Debian package can mend a Python outside /usr: nothing to install, and a clear refusal.
    assert lib("missing_debian_packages", env=env).stdout == ""
    done = lib("check_setup_python", env=env)
    assert done.returncode == 1
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert done.stderr.startswith(f"error: Python {DEBIAN_PYTHON.resolve().name.removeprefix('python')} in "
                                  f"{python_without_headers_or_venv.parent.parent} lacks its headers (Python.h")
    assert "its venv module with ensurepip" in done.stderr
    # It is what `python3 -m venv` stumbles over on such a machine.
    venv = subprocess.run([str(python_without_headers_or_venv), "-m", "venv", str(tmp_path / "venv")],
                          capture_output=True, text=True)
    assert venv.returncode != 0
    assert lib("check_setup_python", env={**os.environ, "PHOTONYX_VENV": str(tmp_path / "none")}).returncode == 0


def test_the_demo_refuses_a_folder_it_did_not_make_and_changes_nothing(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / "thesis.tex").write_text("years of work")
    a_file = tmp_path / "notes.txt"
    a_file.write_text("keep")
    for work in (home, a_file):
        done = subprocess.run(["bash", "scripts/demo.sh", str(work)], cwd=ROOT, capture_output=True, text=True,
                              timeout=120)
        assert (done.returncode, done.stdout) == (2, ""), done.stderr
        assert len(done.stderr.splitlines()) == 1 and done.stderr.startswith(f"demo: {work} "), done.stderr
    assert [p.name for p in home.iterdir()] == ["thesis.tex"]
    assert (home / "thesis.tex").read_text() == "years of work" and a_file.read_text() == "keep"


def test_the_demo_folder_is_new_empty_or_an_earlier_run_and_only_the_runs_own_parts_go(tmp_path):
    new = tmp_path / "new" / "demo"
    done = lib("prepare_demo_folder", str(new))
    assert (done.returncode, done.stdout) == (0, f"{new}\n"), done.stderr
    assert [p.name for p in new.iterdir()] == [".photonyx-demo"]

    # An earlier run: its project/ and library/ are remade; what the user put there stays.
    (new / "project" / "build").mkdir(parents=True)
    (new / "library").mkdir()
    (new / "my-notes.txt").write_text("mine")
    assert lib("prepare_demo_folder", str(new)).returncode == 0
    assert sorted(p.name for p in new.iterdir()) == [".photonyx-demo", "my-notes.txt"]

    # A run from before the mark: nothing but the demo's project (with its references) and library.
    old = tmp_path / "old"
    (old / "project" / "references").mkdir(parents=True)
    (old / "project" / "references" / "mzi_demo.yml").write_text("instances: {}\n")
    (old / "library").mkdir()
    assert lib("prepare_demo_folder", str(old)).returncode == 0
    assert [p.name for p in old.iterdir()] == [".photonyx-demo"]

    empty = tmp_path / "empty"
    empty.mkdir()
    assert lib("prepare_demo_folder", str(empty)).returncode == 0
    # A folder with a project/ of the demo's kind and anything else is the user's.
    (tmp_path / "mixed" / "project" / "references").mkdir(parents=True)
    (tmp_path / "mixed" / "project" / "references" / "mzi_demo.yml").write_text("")
    (tmp_path / "mixed" / "src").mkdir()
    done = lib("prepare_demo_folder", str(tmp_path / "mixed"))
    assert done.returncode == 2 and "holds no earlier demo run" in done.stderr
    assert sorted(p.name for p in (tmp_path / "mixed").iterdir()) == ["project", "src"]


def test_after_the_demo_the_user_is_told_how_to_run_photonyx(tmp_path):
    venv = Path(sys.prefix)  # the environment this test runs in, where photonyx is installed
    done = lib("print_next_steps", str(venv), str(tmp_path / "project"))
    assert done.returncode == 0, done.stderr
    lines = [line.strip() for line in done.stdout.splitlines()]
    assert f"source {venv}/bin/activate" in lines and "photonyx --help" in lines
    assert f"cd {tmp_path / 'project'} && {venv}/bin/photonyx assemble-circuits" in lines
    # The path it gives runs.
    script = next(line.split()[0] for line in lines if line.endswith("/bin/photonyx --help"))
    version = subprocess.run([script, "--version"], capture_output=True, text=True, timeout=120)
    assert version.returncode == 0 and version.stdout.startswith("photonyx ")


def test_the_install_says_what_it_does_stage_by_stage():
    text = (ROOT / "scripts" / "lib.sh").read_text()
    install = text.split("ensure_venv_with_package() {", 1)[1].split("\n}\n", 1)[0]
    # Each of the two pip runs is announced, and the long one, the build, is not quiet.
    assert '"   1/2 ' in install and '"   2/2 ' in install
    build = install.split('"   2/2 ', 1)[1]
    assert "--no-build-isolation" in build and " -q " not in build
    assert "print_next_steps" in (ROOT / "scripts" / "demo.sh").read_text()
