"""How a photonyx command ends: the exit statuses of every command, and the one line an error becomes.

``EXIT_STATUSES`` is the one table of what each status means for each command; the host's app puts a
command's row under the command's ``--help`` (``help_text``), and the README states the same table.

An error that stops a command is reported in one way only: one line
``error: <ExceptionType>: <message>`` on standard error (the message's lines joined), after the
traceback when one is asked for. ``fail`` does that inside a command and ends the command with a status;
``report_error`` only prints, for the console entry, which reports errors outside any command and
turns them into a status itself.
"""

from __future__ import annotations

import sys
import traceback
from typing import NoReturn

import typer

__all__ = [
    "EXIT_CLEAN",
    "EXIT_ERROR",
    "EXIT_FAILED",
    "EXIT_INTERRUPTED",
    "EXIT_MISMATCH",
    "EXIT_NO_OUTCOME",
    "EXIT_OK",
    "EXIT_STATUSES",
    "EXIT_USAGE",
    "error_line",
    "fail",
    "help_text",
    "one_line",
    "report_error",
]

EXIT_OK = 0
EXIT_FAILED = 1
"""An error stopped the command (the console entry's one error line), or a cell failed under 'stop' or
with --fail-on-error."""
EXIT_USAGE = 2
"""The command line is wrong: the command-line framework's usage message."""
EXIT_INTERRUPTED = 130
"""Interrupted (Ctrl-C): the command-line framework turns KeyboardInterrupt into this status. The batch
commands take SIGTERM as Ctrl-C while they run."""

# photonyx lvs gives 1 and 2 meanings of its own, and assemble-library one more to 2.
EXIT_CLEAN = EXIT_OK
EXIT_MISMATCH = 1
EXIT_ERROR = 2
"""The check could not run (one error line)."""
EXIT_NO_OUTCOME = 2
"""assemble-library: a cell gave neither a component nor an error."""

_USAGE = "the command line is wrong (a usage message says what)"
_INTERRUPTED = "interrupted (Ctrl-C)"
_BATCH_INTERRUPTED = "interrupted (Ctrl-C or SIGTERM; the build report says which cells were built)"
_BATCH_DONE = (
    "every cell was built or skipped, or failed under --on-error continue without --fail-on-error "
    "(the summary lists the failed cells with their logs)"
)
_BATCH_STOPPED = (
    "a cell failed under --on-error stop or with --fail-on-error, another run holds the build tree, "
    "or an error stopped the command"
)

EXIT_STATUSES: dict[str, dict[int, str]] = {
    "assemble-circuits": {
        EXIT_OK: _BATCH_DONE,
        EXIT_FAILED: _BATCH_STOPPED,
        EXIT_USAGE: _USAGE,
        EXIT_INTERRUPTED: _BATCH_INTERRUPTED,
    },
    "assemble-library": {
        EXIT_OK: _BATCH_DONE,
        EXIT_FAILED: _BATCH_STOPPED,
        EXIT_NO_OUTCOME: f"a cell gave neither a component nor an error, or {_USAGE}",
        EXIT_INTERRUPTED: _BATCH_INTERRUPTED,
    },
    "verify": {
        EXIT_OK: "every cell is clean (an unchanged one by its last result); a cell without a reference is listed, "
        "and fails the run only with --require-references",
        EXIT_FAILED: "a cell has mismatches or could not be checked (or has no reference, with --require-references), "
        "another run holds the report folder, or an error stopped the command",
        EXIT_USAGE: f"{_USAGE}, or one error line says that the references folder does not exist, that a pattern "
        "matches no cell, or that outside a project no --pdk was given",
        EXIT_INTERRUPTED: "interrupted (Ctrl-C or SIGTERM; the verify report says which cells were checked)",
    },
    "lvs": {
        EXIT_CLEAN: "nothing differs (or only categories of level warning hold items), or --write-reference"
                    " without a REFERENCE wrote the reference",
        EXIT_MISMATCH: "there are mismatches in any category of level error (the table counts them), or --strict"
                       " and the reference written records open ports, near misses, ... of the layout",
        EXIT_ERROR: f"the check could not run (an unknown cell, a reference that cannot be read, ...), or {_USAGE}",
        EXIT_INTERRUPTED: _INTERRUPTED,
    },
    "merge-reports": {
        EXIT_OK: "the shard reports were merged into one build report",
        EXIT_FAILED: "a shard is missing or there twice, a cell is in two shards, or a report cannot be read",
        EXIT_USAGE: _USAGE,
        EXIT_INTERRUPTED: _INTERRUPTED,
    },
}
"""Command name (as typed) -> exit status -> when the command ends with it."""


def help_text(command: str) -> str | None:
    """The exit statuses of ``command`` as one paragraph for its ``--help``; None for a command the
    table does not hold."""
    statuses = EXIT_STATUSES.get(command)
    if statuses is None:
        return None
    return "Exit status: " + "; ".join(f"{status} when {meaning}" for status, meaning in statuses.items()) + "."


def one_line(text: str) -> str:
    """``text`` on one line: its lines stripped and joined by single spaces, empty lines dropped.
    Spaces inside a line stay, so a quoted value in a message is shown as it is."""
    return " ".join(line.strip() for line in text.splitlines() if line.strip())


def error_line(error: BaseException) -> str:
    """The line an error is reported with: ``error: <ExceptionType>: <message>``, or
    ``error: <ExceptionType>`` for an error without a message."""
    message = one_line(str(error))
    name = type(error).__name__
    return f"error: {name}: {message}" if message else f"error: {name}"


def report_error(error: BaseException, *, with_traceback: bool = False) -> None:
    """Writes the error's line to standard error, after its traceback when ``with_traceback``."""
    if with_traceback:
        traceback.print_exception(type(error), error, error.__traceback__, file=sys.stderr)
    print(error_line(error), file=sys.stderr)


def fail(error: BaseException, status: int, *, with_traceback: bool = False) -> NoReturn:
    """Reports ``error`` (``report_error``) and ends the running command with ``status``."""
    report_error(error, with_traceback=with_traceback)
    raise typer.Exit(status) from None
