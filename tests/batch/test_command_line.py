"""What the batch commands' command lines refuse, and how they say it: Typer's usage errors with status
2 for a value the command would refuse, the choices in --help, one line that says what to give outside
a project, and PDK names found the same way in every command, with "did you mean"."""

from __future__ import annotations

import pytest
from batch_cells import cell
from batch_output import other_lines

import maskwright as mw

COMMANDS = ["assemble-circuits", "assemble-library"]


@pytest.fixture
def in_demo(demo_project, tmp_path):
    """The arguments that build something in the demo project with each command (the PDK given: the
    command modules of this process took their defaults outside any project)."""
    return {"assemble-circuits": ["demo_pics", "--pdk", "demo"], "assemble-library": [str(tmp_path / "lib"), "--pdk",
                                                                                      "demo"]}


@pytest.mark.parametrize("command", COMMANDS)
def test_an_on_error_typo_is_a_usage_error_that_names_the_choices(command, in_demo, command_line):
    status, out, err = command_line(command, *in_demo[command], "--on-error", "stpo")
    assert (status, out) == (2, "")
    assert err.splitlines()[-1] == "Error: Invalid value for '--on-error': 'stpo' is not one of 'continue', 'stop'"
    # What the command's own check takes passes the command line's too.
    assert command_line(command, *in_demo[command], "--on-error", " Stop ")[0] == 0


def test_from_python_an_on_error_typo_keeps_its_value_error(in_demo, circuits):
    with pytest.raises(ValueError, match="""on_error must be "continue" or "stop", got 'stpo'"""):
        circuits.assemble_circuits("demo_pics", "demo", "stpo")


@pytest.mark.parametrize("command", COMMANDS)
def test_help_shows_the_choices_and_no_value_after_a_flag(command, invoke):
    text = invoke(command, "--help").stdout
    rows = {line.split()[1]: line for line in text.splitlines() if line.startswith("│ --")}
    assert "continue|stop" in rows["--on-error"]
    for flag in ("--skip-existing", "--fail-on-error"):
        assert "<bool>" not in rows[flag], rows[flag]
    assert "[default: pics]" not in " ".join(text.split())  # a stand-in for the project's name


def test_outside_a_project_each_command_says_what_to_give(tmp_path, monkeypatch, command_line):
    monkeypatch.chdir(tmp_path)  # the test process started outside any project: no PDK default either
    where = f"no photonyx project found from {tmp_path}: no pyproject.toml with a [tool.photonyx] table there or in any parent directory"  # noqa: E501
    for args, said in [
        (["assemble-circuits"], f"Invalid value for 'path': there is no project to build here ({where}): run "
                                "assemble-circuits in the project's folder or below it"),
        (["assemble-library"], f"Invalid value for 'path': 'build' names the build folder of the current project, "
                               f"and there is none ({where}): outside a project, give the build folder as PATH "
                               "(./build, say) and the PDK with --pdk NAME"),
        (["assemble-library", "out"], f"Invalid value for '--pdk': no PDK given, and no project to take one from "
                                      f"({where}): name the PDK with --pdk NAME"),
    ]:  # fmt: skip
        status, out, err = command_line(*args)
        assert (status, out, err.splitlines()[-1]) == (2, "", f"Error: {said}"), args
    assert list(tmp_path.iterdir()) == []
    # Given both, the library command builds a kit without any project.
    assert command_line("assemble-library", "./out", "--pdk", "demo")[0] == 0
    assert (tmp_path / "out" / "gds" / "pdk" / "taper.gds").is_file()


# ---- PDK names ----------------------------------------------------------------------------------


def test_every_command_finds_the_pdk_trimmed_and_in_any_case(demo_project, command_line, tmp_path):
    for args in (["assemble-circuits", "demo_pics", "--pdk", " DEMO "],
                 ["assemble-library", str(tmp_path / "lib"), "--pdk", " Demo "],
                 ["lvs", "mzi_demo", "references/mzi_demo.yml", "--pdk", "Demo"]):  # fmt: skip
        status, _, err = command_line(*args)
        assert status == 0, (args, err)


def test_a_pdk_name_in_capitals_is_found_by_its_own_spelling(command_line, tmp_path, monkeypatch):
    # Registered for this test only.
    monkeypatch.setitem(mw.pdks._registry, "Upper", mw.Pdk("Upper", {"u": cell()}))
    for given in ("Upper", "upper", " UPPER "):
        status, _, err = command_line("assemble-library", str(tmp_path / given.strip()), "--pdk", given)
        assert status == 0, err
        assert (tmp_path / given.strip() / "gds" / "pdk" / "u.gds").is_file()
    # Two kits whose names differ only in case: each is found by its own spelling, and a third
    # spelling is refused rather than guessed.
    monkeypatch.setitem(mw.pdks._registry, "upper", mw.Pdk("upper", {"l": cell()}))
    assert command_line("assemble-library", str(tmp_path / "l"), "--pdk", "upper")[0] == 0
    assert (tmp_path / "l" / "gds" / "pdk" / "l.gds").is_file()
    status, _, err = command_line("assemble-library", str(tmp_path / "x"), "--pdk", "UPPER")
    assert status == 1 and err.startswith("error: LookupError: PDK 'UPPER' is none of 'Upper', 'upper'")


def test_an_unknown_pdk_or_cell_says_which_known_name_is_close(command_line, tmp_path, demo_project):
    status, _, err = command_line("assemble-library", str(tmp_path / "lib"), "--pdk", "demoo")
    assert status == 1 and err.startswith("error: KeyError: \"unknown PDK 'demoo' (did you mean 'demo'?) (known PDKs:")
    # A project cell that asks the PDK for a cell it lacks: the summary says why, and what was meant.
    (demo_project.pics / "typo.py").write_text(
        "import maskwright as mw\n\n@mw.cell\ndef typo_cell():\n    return mw.get_component('tapr')\n")
    status, _, err = command_line("assemble-circuits", "demo_pics", "--pdk", "demo")
    log = demo_project.log / "typo_cell.log"
    assert f"  typo_cell: KeyError: PDK 'demo' has no cell 'tapr' (did you mean 'taper'?) \u2014 {log}" in \
        other_lines(err)
