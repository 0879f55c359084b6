"""What the benchmarks share: each measured run in a fresh process, and fixed-width tables.

A benchmark script is its own child: ``run_child(__file__, *args)`` starts ``python SCRIPT --child
ARGS...``, and the script's ``main`` first hands its arguments to ``serve_child``, which, for a child,
runs the measuring function and prints its JSON result as the last line of standard output. A fresh
process per run makes its peak resident memory (``peak_mib``) its own, and keeps the runs apart.
"""

from __future__ import annotations

import json
import re
import resource
import subprocess
import sys
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

__all__ = ["CHILD", "Column", "Table", "peak_mib", "run_child", "serve_child", "timed"]

CHILD = "--child"


def run_child(script: str, *args: object, cwd: str | None = None, env: Mapping[str, str] | None = None) -> Any:
    """Runs ``python script --child args...`` and returns the JSON value of the last line it prints.
    A child that fails ends the benchmark with its standard error."""
    cmd = [sys.executable, script, CHILD, *map(str, args)]
    out = subprocess.run(cmd, capture_output=True, text=True, check=False, cwd=cwd, env=env)
    if out.returncode != 0:
        raise SystemExit(f"{' '.join(cmd[1:])} failed (exit status {out.returncode}):\n{out.stderr}")
    return json.loads(out.stdout.splitlines()[-1])


def serve_child(argv: Sequence[str], measure: Callable[..., Any]) -> bool:
    """When ``argv`` (without the program name) asks for a child run, calls ``measure(*arguments)``,
    prints its result as one JSON line and returns True; otherwise returns False."""
    if argv[:1] != [CHILD]:
        return False
    print(json.dumps(measure(*argv[1:])))
    return True


def peak_mib() -> float:
    """The peak resident memory of this process so far, in MiB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def timed(fn: Callable[..., Any], *args: Any) -> tuple[float, Any]:
    """(wall-clock seconds, result) of ``fn(*args)``."""
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


_ALIGN_WIDTH = re.compile(r"^([<>^]?)(\d*)")


@dataclass(frozen=True)
class Column:
    """A table column: its title, the format spec of its values (e.g. ">9.3f"; the title takes the
    same alignment and width), and what separates it from the column before."""

    title: str
    spec: str = ""
    gap: str = " "

    def title_text(self) -> str:
        align, width = _ALIGN_WIDTH.match(self.spec).groups()
        return format(self.title, f"{align}{width}")

    def value_text(self, value: Any) -> str:
        """The value formatted; None leaves the column blank (its width in spaces)."""
        if value is None:
            return " " * int(_ALIGN_WIDTH.match(self.spec).group(2) or 0)
        return format(value, self.spec)


class Table:
    """Rows of fixed-width columns, printed as they come so that a long benchmark shows progress."""

    def __init__(self, *columns: Column) -> None:
        self.columns = columns

    def _line(self, cells: Sequence[str]) -> str:
        pairs = enumerate(zip(self.columns, cells, strict=True))
        return "".join((column.gap if i else "") + cell for i, (column, cell) in pairs)

    def header(self) -> str:
        return self._line([c.title_text() for c in self.columns])

    def row(self, *values: Any) -> str:
        if len(values) != len(self.columns):
            raise ValueError(f"{len(values)} values for {len(self.columns)} columns")
        return self._line([c.value_text(v) for c, v in zip(self.columns, values, strict=True)])

    def print_header(self) -> None:
        print(self.header())

    def print_row(self, *values: Any) -> None:
        print(self.row(*values))


def list_option(argv: list[str], name: str, default: str) -> list[str]:
    """The comma-separated values of ``name VALUE`` in ``argv`` (taken out of it), else of ``default``."""
    value = default
    if name in argv:
        i = argv.index(name)
        value = argv[i + 1]
        del argv[i:i + 2]
    return [v for v in value.split(",") if v]
