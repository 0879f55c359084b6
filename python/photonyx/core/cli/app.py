"""The host's command line: one Typer application that command modules register their commands with.

A command module applies ``app.command()`` to its command function when it loads; Typer names the
command after the function (``assemble_circuits`` becomes ``assemble-circuits``). Every command
registered so gets its exit statuses from ``exits.EXIT_STATUSES`` under its ``--help``. The console
entry (``photonyx.__main__``) loads the command modules and runs this application.
"""

from __future__ import annotations

import platform
from collections.abc import Callable
from typing import Any

import typer
import typer.main

from photonyx.core.cli import exits

__all__ = ["app", "version_text"]


class _HostApp(typer.Typer):
    """The host's Typer application: a command registered without an epilog of its own gets the
    statuses it ends with as its epilog, so that its ``--help`` states them wherever the command
    itself is written (the native modules register theirs the same way)."""

    def command(self, name: str | None = None, **kwargs: Any) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
        register = super().command(name, **kwargs)

        def decorator(f: Callable[..., Any]) -> Callable[..., Any]:
            result = register(f)
            info = self.registered_commands[-1]
            if info.epilog is None:
                info.epilog = exits.help_text(info.name or typer.main.get_command_name(f.__name__))
            return result

        return decorator


app = _HostApp(
    name="photonyx",
    help="photonyx: design tools for photonic integrated circuits.",
    # Typer's --install-completion / --show-completion; the console script's name is the program
    # name the completion scripts call back (_PHOTONYX_COMPLETE).
    add_completion=True,
    no_args_is_help=True,
    pretty_exceptions_enable=False,
)


def version_text() -> str:
    """What ``photonyx --version`` prints: the package's version and those of the libraries under it
    that decide what a layout and a report are."""
    import klayout

    import photonyx

    return f"photonyx {photonyx.__version__} (KLayout {klayout.__version__}, Python {platform.python_version()})"


def _show_version(wanted: bool) -> None:
    if wanted:
        typer.echo(version_text())
        raise typer.Exit(exits.EXIT_OK)


@app.callback()
def _photonyx(
    traceback: bool = typer.Option(
        False,
        "--traceback",
        help="When a command fails, show the full traceback (also: PHOTONYX_TRACEBACK=1).",
    ),
    version: bool = typer.Option(
        False,
        "--version",
        is_eager=True,
        expose_value=False,
        callback=_show_version,
        help="Show the versions of photonyx, KLayout and Python, and exit.",
    ),
) -> None:
    """photonyx: design tools for photonic integrated circuits."""
    # --traceback is acted on by the console entry, which must know it before the command modules
    # load; it is declared here so that it parses and shows in --help. Having a callback also keeps
    # every command a subcommand, however few are registered.
