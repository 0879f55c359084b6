"""The host's command line: one Typer application that command modules register their commands with.

A command module applies ``app.command()`` to its command function when it loads; Typer names the
command after the function (``assemble_circuits`` becomes ``assemble-circuits``). The console entry
(``photonyx.__main__``) loads the command modules and runs this application.
"""

from __future__ import annotations

import typer

__all__ = ["app"]

app = typer.Typer(
    name="photonyx",
    help="photonyx: design tools for photonic integrated circuits.",
    add_completion=False,
    no_args_is_help=True,
    pretty_exceptions_enable=False,
)


@app.callback()
def _photonyx(
    traceback: bool = typer.Option(
        False,
        "--traceback",
        help="When a command fails, show the full traceback (also: PHOTONYX_TRACEBACK=1).",
    ),
) -> None:
    """photonyx: design tools for photonic integrated circuits."""
    # --traceback is acted on by the console entry, which must know it before the command modules
    # load; it is declared here so that it parses and shows in --help. Having a callback also keeps
    # every command a subcommand, however few are registered.
