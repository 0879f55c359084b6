"""What the batch commands print and leave behind, taken apart for the tests' assertions."""

from __future__ import annotations

import json
import os
import re
from pathlib import Path

import klayout.db as kdb

_LOGGER_LINE = re.compile(r"(INFO|ERROR) +\| (.*)")


def console_lines(text: str) -> list[str]:
    """The cells' console lines: the host logger's lines of a command's standard error."""
    return [line for line in text.splitlines() if _LOGGER_LINE.match(line)]


def messages(text: str) -> list[str]:
    """The console lines without the logger's decoration: 'LEVEL: text'."""
    found = (_LOGGER_LINE.match(line) for line in text.splitlines())
    return [f"{m[1]}: {m[2]}" for m in found if m]


def other_lines(text: str) -> list[str]:
    """What else the command wrote to its standard error: the summary, a stop ending's error text."""
    return [line for line in text.splitlines() if line.strip() and not _LOGGER_LINE.match(line)]


def files_below(root: Path) -> list[str]:
    """Every file below `root`, as paths relative to it, sorted."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def success(name: str) -> str:
    """The last line of a built cell's log, without its line end (a circuit cell's log has none)."""
    return f"SUCCESS: Succesfully built '{name}.gds'."


def report_of(log_dir: Path) -> dict:
    """The build report a run left in its log folder."""
    return json.loads((log_dir / "build_report.json").read_text())


def same_layout(a, b) -> bool:
    """Whether two GDSII files hold the same layout, as KLayout compares them."""
    layouts = []
    for path in (a, b):
        layout = kdb.Layout()
        layout.read(str(path))
        layouts.append(layout)
    return kdb.LayoutDiff().compare(layouts[0], layouts[1], kdb.LayoutDiff.Silent)


def read_terminal(primary: int) -> str:
    """All a child wrote to the terminal whose primary side is ``primary``, until it closed its side."""
    chunks = []
    while True:
        try:
            chunk = os.read(primary, 65536)
        except OSError:  # EIO: the other side is closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode()
