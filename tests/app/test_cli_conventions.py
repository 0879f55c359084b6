"""What a user expects of any command line, through the installed console script: --version and
shell completion (Typer's, answering the shell's calls back)."""

from __future__ import annotations

import importlib.metadata
import platform

import klayout
import pytest

import photonyx


@pytest.mark.parametrize("args", [["--version"], ["--version", "lvs"], ["--traceback", "--version"]],
                         ids=["alone", "before a command", "after --traceback"])
def test_version_names_the_package_and_klayout_outside_any_project(args, tmp_path, run_photonyx):
    done = run_photonyx(args, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"photonyx {importlib.metadata.version('photonyx')} (KLayout {klayout.__version__},"
                           f" Python {platform.python_version()})\n")
    assert done.stderr == ""


def test_the_version_is_the_installed_distributions():
    # pyproject.toml reads it from the package: one place to change it
    assert photonyx.__version__ == importlib.metadata.version("photonyx")


@pytest.mark.parametrize("line, expected", [
    ("photonyx l", ["lvs"]),
    ("photonyx assemble-", ["assemble-circuits", "assemble-library"]),
    ("photonyx --v", ["--version"]),
    ("photonyx lvs --", ["--output", "--pdk", "--png", "--png-items", "--json", "--write-reference", "--overwrite"]),
    ("photonyx assemble-library --", ["--pdk", "--on-error", "--skip-existing", "--no-skip-existing", "--help"]),
    ("photonyx lvs mzi_demo ref.yml --pdk de", ["demo"]),
], ids=["command", "two commands", "global option", "lvs options", "native command's options", "PDK names"])
def test_bash_completion_answers_with_commands_and_options(line, expected, tmp_path, run_photonyx):
    words = line.split(" ")
    done = run_photonyx([], tmp_path, {"_PHOTONYX_COMPLETE": "complete_bash", "COMP_WORDS": line,
                                       "COMP_CWORD": str(len(words) - 1)})
    assert done.returncode == 0, done.stderr
    assert set(expected) <= set(done.stdout.split()), done.stdout
    assert all(word.startswith(words[-1]) for word in done.stdout.split()), done.stdout


def test_the_completion_script_calls_the_console_script_back(tmp_path, run_photonyx):
    done = run_photonyx(["--show-completion", "bash"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert "_PHOTONYX_COMPLETE=complete_bash" in done.stdout
    assert "complete -o default -F _photonyx_completion photonyx" in done.stdout
