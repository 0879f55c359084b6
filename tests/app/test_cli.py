"""The host's command line: the Typer app, the loading of command modules and the console entry's
exit statuses and error line."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest
import typer
from typer.testing import CliRunner

import photonyx.__main__ as entry
from photonyx.core.cli import exits
from photonyx.core.cli.app import app


def test_app_help_lists_the_global_options():
    result = CliRunner().invoke(app, ["--help"], catch_exceptions=False)
    assert result.exit_code == 0
    for option in ("--traceback", "--version", "--install-completion", "--show-completion"):
        assert option in result.output, option


@pytest.mark.parametrize("command", sorted(exits.EXIT_STATUSES))
def test_every_command_states_its_exit_statuses_under_its_help(command):
    # The native modules register their commands themselves: the table reaches their help through the app.
    assert set(entry.load_command_modules()) == set(entry.COMMAND_MODULES)
    result = CliRunner().invoke(app, [command, "--help"], catch_exceptions=False, terminal_width=300)
    assert result.exit_code == 0
    text = " ".join(result.stdout.split())
    statuses = exits.EXIT_STATUSES[command]
    assert {0, 1, 2, 130} <= set(statuses)
    for status, meaning in statuses.items():
        assert f"{status} when {meaning}" in text, (status, text)


def test_the_readme_states_the_same_table_of_exit_statuses():
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Exit statuses\n", 1)[1].split("\n## ", 1)[0]
    lines = [line.strip().strip("|") for line in section.splitlines() if line.startswith("|")]
    header, *rows = [[cell.strip() for cell in line.split("|")] for line in lines]
    commands = [title.strip("`").removeprefix("photonyx ") for title in header[1:]]
    stated = {command: {int(row[0]): row[i + 1] for row in rows[1:] if row[i + 1] != "—"}
              for i, command in enumerate(commands)}
    assert stated == exits.EXIT_STATUSES


def test_an_epilog_of_its_own_and_a_command_outside_the_table_get_no_exit_statuses():
    host_app = type(app)(add_completion=False, pretty_exceptions_enable=False)

    @host_app.callback()
    def _root() -> None:
        pass

    @host_app.command(epilog="See the manual.")
    def lvs() -> None:
        pass

    @host_app.command()
    def assemble_things() -> None:
        pass

    own = CliRunner().invoke(host_app, ["lvs", "--help"], catch_exceptions=False)
    assert "See the manual." in own.stdout and "Exit status" not in own.stdout
    other = CliRunner().invoke(host_app, ["assemble-things", "--help"], catch_exceptions=False)
    assert other.exit_code == 0 and "Exit status" not in other.stdout


def _demo_app() -> typer.Typer:
    """An app shaped like the host's, with commands that end in each possible way."""
    demo = typer.Typer(add_completion=False, no_args_is_help=True, pretty_exceptions_enable=False)

    @demo.callback()
    def _root() -> None:
        pass

    @demo.command()
    def assemble_things(path: str = typer.Argument("pics"), fail: str = "") -> None:
        if fail == "value":
            raise ValueError("Path does not exist.\n  (second line)")
        if fail == "empty":
            raise KeyError()
        if fail == "exit":
            raise typer.Exit(code=3)
        if fail == "sysexit":
            sys.exit(4)
        if fail == "bad-param":
            raise typer.BadParameter("not that one")
        if fail == "interrupt":
            raise KeyboardInterrupt
        print(f"built {path}")

    return demo


@pytest.mark.parametrize(
    "args, status, out, err",
    [
        (["assemble-things", "x"], 0, "built x\n", ""),
        (["assemble-things", "--fail", "value"], 1, "",
         "error: ValueError: Path does not exist. (second line)\n"),
        (["assemble-things", "--fail", "empty"], 1, "", "error: KeyError\n"),
        (["assemble-things", "--fail", "exit"], 3, "", ""),
        (["assemble-things", "--fail", "sysexit"], 4, "", ""),
        (["assemble-things", "--fail", "interrupt"], 130, "", ""),
    ],
)
def test_run_app_maps_each_ending_to_a_status(capsys, args, status, out, err):
    assert entry.run_app(_demo_app(), args) == status
    captured = capsys.readouterr()
    assert (captured.out, captured.err) == (out, err)


@pytest.mark.parametrize(
    "args, needle",
    [
        (["no-such-command"], "No such command"),
        (["assemble-things", "--no-such-option"], "No such option"),
        (["assemble-things", "a", "b"], "unexpected extra argument"),
        (["assemble-things", "--fail", "bad-param"], "not that one"),
    ],
)
def test_usage_errors_show_the_usual_message_with_status_2(capsys, args, needle):
    assert entry.run_app(_demo_app(), args) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "Usage:" in captured.err and needle in captured.err


def test_traceback_only_when_asked(capsys):
    args = ["assemble-things", "--fail", "value"]
    entry.run_app(_demo_app(), args, with_traceback=True)
    err = capsys.readouterr().err
    assert err.startswith("Traceback (most recent call last):")
    assert err.endswith("error: ValueError: Path does not exist. (second line)\n")


@pytest.mark.parametrize(
    "args, env, wanted",
    [
        (["cmd"], {}, False),
        (["--traceback", "cmd"], {}, True),
        (["cmd", "--traceback"], {}, False),  # an option of the command, not the global one
        (["cmd"], {"PHOTONYX_TRACEBACK": "1"}, True),
        (["cmd"], {"PHOTONYX_TRACEBACK": "0"}, False),
    ],
)
def test_traceback_is_asked_for_by_the_global_option_or_the_environment(monkeypatch, args, env, wanted):
    monkeypatch.delenv("PHOTONYX_TRACEBACK", raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    assert entry._traceback_wanted(args) is wanted


@pytest.fixture
def command_modules(tmp_path, monkeypatch, write):
    """Importable fake command modules: one that loads, one that misses something it imports."""
    write(tmp_path / "pnx_cmd_ok.py", "LOADED = True\n")
    write(tmp_path / "pnx_cmd_broken.py", "import pnx_no_such_dependency\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    for name in ("pnx_cmd_ok", "pnx_cmd_broken"):
        sys.modules.pop(name, None)


def test_load_command_modules_skips_only_a_module_that_is_not_installed(command_modules):
    assert entry.load_command_modules(["pnx_cmd_absent", "pnx_cmd_ok"]) == ["pnx_cmd_ok"]
    assert sys.modules["pnx_cmd_ok"].LOADED
    with pytest.raises(ModuleNotFoundError) as info:
        entry.load_command_modules(["pnx_cmd_ok", "pnx_cmd_broken"])
    assert info.value.name == "pnx_no_such_dependency"
    # a missing parent package is a fault of the installation, not an absent command
    with pytest.raises(ModuleNotFoundError):
        entry.load_command_modules(["pnx_no_pkg.cmd"])


def test_main_reports_a_command_module_that_fails_to_load(command_modules, monkeypatch, capsys):
    monkeypatch.setattr(entry, "COMMAND_MODULES", ("pnx_cmd_broken",))
    assert entry.main(["--help"]) == 1
    assert capsys.readouterr().err == (
        "error: ModuleNotFoundError: No module named 'pnx_no_such_dependency'\n"
    )


def test_console_script_and_module_run_the_app(tmp_path, run_photonyx, run_module):
    done = run_photonyx(["--help"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert "--traceback" in done.stdout
    done = run_photonyx(["no-such-command"], tmp_path)
    assert done.returncode == 2
    assert "No such command 'no-such-command'" in done.stderr
    done = run_module("photonyx", ["--help"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert "--traceback" in done.stdout
    done = run_module("photonyx", ["--no-such-option"], tmp_path)
    assert done.returncode == 2
    assert "No such option: --no-such-option" in done.stderr


FAILING_COMMAND = """
import sys
import typer
from photonyx.core.cli.app import app
from photonyx.__main__ import main

@app.command()
def assemble_demo(path: str = typer.Argument("pics")) -> None:
    print("partial output")
    raise ValueError(f"cannot build {path}")

sys.exit(main(ARGS))
"""


@pytest.mark.parametrize(
    "args, env, traceback",
    [
        (["assemble-demo", "x"], {}, False),
        (["--traceback", "assemble-demo", "x"], {}, True),
        (["assemble-demo", "x"], {"PHOTONYX_TRACEBACK": "1"}, True),
    ],
)
def test_a_failing_command_of_the_host_app_ends_with_one_error_line(tmp_path, run_python,
                                                                    args, env, traceback):
    done = run_python(FAILING_COMMAND.replace("ARGS", repr(args)), tmp_path, env)
    assert done.returncode == 1
    assert done.stdout == "partial output\n"
    assert done.stderr.endswith("error: ValueError: cannot build x\n")
    assert ("Traceback (most recent call last)" in done.stderr) is traceback
    if not traceback:
        assert done.stderr == "error: ValueError: cannot build x\n"
