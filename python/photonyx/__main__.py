"""The ``photonyx`` console script (also ``python -m photonyx``): loads the command modules and runs
the host's command line, turning every way a command can end into an exit status (what each status
means for each command: ``photonyx.core.cli.exits.EXIT_STATUSES``).

- a usage error: the command-line framework's usual message, status 2;
- an interruption: status 130 (the command-line framework's own mapping);
- ``typer.Exit`` / ``SystemExit``: their status;
- any other error: the one error line of ``exits.report_error`` on standard error, status 1; the
  traceback comes first when asked for with ``--traceback`` (before the command name) or
  ``PHOTONYX_TRACEBACK=1``;
- a project whose ``pyproject.toml`` cannot be read (``photonyx.settings.SETTINGS.error``): ``--help``
  works as anywhere, and every command ends with that error's line before it starts, with the status
  of an error that stops it (1; 2 for ``lvs``, whose 1 means mismatches).
"""

from __future__ import annotations

import functools
import importlib
import os
import sys
from collections.abc import Iterable, Sequence
from typing import Any

import typer
import typer.main

from photonyx import settings
from photonyx.core.cli import exits

try:  # Typer from 0.2x carries its own copy of Click, whose errors derive from TyperException
    _UsageErrorBase: type[Exception] = typer.TyperException  # type: ignore[attr-defined]
except AttributeError:  # an older Typer over Click
    from click.exceptions import ClickException as _UsageErrorBase

__all__ = ["COMMAND_MODULES", "load_command_modules", "main", "run_app"]

COMMAND_MODULES = (
    "photonyx.core.cli.assemble_circuits",
    "photonyx.core.cli.assemble_library",
    "photonyx.core.cli.lvs_command",
    "photonyx.core.cli.verify",
    "photonyx.core.cli.merge_reports",
)
"""Modules that register commands with the host's ``app`` when imported; those not installed are
left out."""

TRACEBACK_OPTION = "--traceback"
TRACEBACK_ENV = "PHOTONYX_TRACEBACK"


def load_command_modules(names: Iterable[str] | None = None) -> list[str]:
    """Imports the command modules (default: ``COMMAND_MODULES``), returning the names of those
    loaded. A module that is not installed is skipped; any other failure to load, including a module
    that is present but misses something it imports, is raised."""
    loaded = []
    for name in COMMAND_MODULES if names is None else names:
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as e:
            if e.name != name:
                raise
            continue
        loaded.append(name)
    return loaded


def _traceback_wanted(args: Sequence[str]) -> bool:
    if os.environ.get(TRACEBACK_ENV, "").strip().lower() in ("1", "true", "yes", "on"):
        return True
    for arg in args:  # global options stand before the command name
        if not arg.startswith("-"):
            return False
        if arg == TRACEBACK_OPTION:
            return True
    return False


def _exit_status(code: Any) -> int:
    """The status of a SystemExit code, as the interpreter would set it."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    print(code, file=sys.stderr)
    return exits.EXIT_FAILED


_ERROR_STATUS = {"lvs": exits.EXIT_ERROR}
"""The status of an error that stops a command, where it is not ``exits.EXIT_FAILED``."""


def _with_readable_settings(app: typer.Typer, with_traceback: bool) -> Any:
    """The app's command-line group, each command run only once the project's settings were read:
    the framework parses a command's ``--help`` before it calls the command, so help never needs them.
    The commands Typer registered stay as they are; only the group made for this run is changed."""
    group = typer.main.get_command(app)
    for name, command in getattr(group, "commands", {}).items():
        if command.callback is None:
            continue

        @functools.wraps(command.callback)
        def guarded(*args: Any, _run: Any = command.callback, _name: str = name, **kwargs: Any) -> Any:
            error = settings.SETTINGS.error
            if error is not None:
                exits.fail(error, _ERROR_STATUS.get(_name, exits.EXIT_FAILED), with_traceback=with_traceback)
            return _run(*args, **kwargs)

        command.callback = guarded
    return group


def run_app(app: Any, args: Sequence[str], *, with_traceback: bool = False) -> int:
    """Runs a Typer application on ``args`` and returns the exit status (see the module's text)."""
    if isinstance(app, typer.Typer):
        app = _with_readable_settings(app, with_traceback)
    try:
        result = app(args=list(args), prog_name="photonyx", standalone_mode=False)
    except typer.Exit as e:  # before Exception: it is a RuntimeError
        return e.exit_code
    except typer.Abort:
        print("Aborted!", file=sys.stderr)
        return exits.EXIT_FAILED
    except _UsageErrorBase as e:
        show = getattr(e, "show", None)
        if show is not None:
            show()
        else:
            print(f"Error: {e}", file=sys.stderr)
        return int(getattr(e, "exit_code", 1))
    except SystemExit as e:
        return _exit_status(e.code)
    except Exception as e:
        exits.report_error(e, with_traceback=with_traceback)
        return exits.EXIT_FAILED
    # Without standalone mode the framework returns an Exit's status as the result; a command that
    # returns nothing ends with 0.
    return result if isinstance(result, int) and not isinstance(result, bool) else 0


def main(argv: Sequence[str] | None = None) -> int:
    """The console entry: ``argv`` defaults to the process's arguments."""
    args = list(sys.argv[1:] if argv is None else argv)
    with_traceback = _traceback_wanted(args)
    try:
        from photonyx.core.cli.app import app

        load_command_modules()
    except Exception as e:
        exits.report_error(e, with_traceback=with_traceback)
        return exits.EXIT_FAILED
    return run_app(app, args, with_traceback=with_traceback)


if __name__ == "__main__":
    sys.exit(main())
