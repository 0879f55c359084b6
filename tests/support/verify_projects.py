"""Projects for the verify tests: cells that are chains of the demo PDK's straight waveguides, and
their reference netlists, written as text, so that a test states what each reference holds.

A chain of n straights, named w0 ... w{n-1}, lies end to end: w{i},o2 meets w{i+1},o1, and the two
ends meet nothing. Its reference holds the same instances and nets; ``chain_reference`` can leave a
joint out (one Missing Connection, and two Unknown Connections for the two ends the layout then
has), name an instance the layout lacks (one Missing Instance) or give an instance another
component (one Component Mismatch, which only the full check sees).
"""

from __future__ import annotations

import json
import re
import textwrap
from pathlib import Path

CHAIN_HELPER = '''
import maskwright as mw
from maskwright.pdks.demo import straight


def chain(n):
    c = mw.lyk.KCell()
    for i in range(n):
        c.create_inst(straight(), mw.kdb.DCplxTrans(1, 0, False, 10.0 * i, 0), name=f"w{i}")
    return c
'''


def chain_module(cells: dict[str, int | str], header: str = "") -> str:
    """The source of a module of cells: name -> a chain's length, or the body of a factory (which
    may end with ``return chain(n)``); ``header`` comes after the imports."""
    out = [CHAIN_HELPER, textwrap.dedent(header)]
    for name, what in cells.items():
        body = f"return chain({what})" if isinstance(what, int) else textwrap.dedent(what).strip()
        out.append(f"\n@mw.cell\ndef {name}():\n{textwrap.indent(body, '    ')}\n")
    return "\n".join(out)


def chain_reference(n: int, *, drop_net: int | None = None, missing: str | None = None,
                    component: dict[str, str] | None = None) -> str:
    """The reference netlist of a chain of ``n``: its two open ends, and its joints but for
    ``drop_net`` (the one from w{i},o2 to w{i+1},o1); with an instance ``missing`` the layout lacks,
    and the instances of ``component`` given another component."""
    component = component or {}
    lines = ["instances:"]
    names = [f"w{i}" for i in range(n)] + ([missing] if missing else [])
    for name in names:
        lines.append(f"  {name}: {{component: {component.get(name, 'straight')}}}")
    lines.append("nets:")
    lines.append('  - {p1: ERROR_NO_CONNECTION, p2: "w0,o1"}')
    lines.append(f'  - {{p1: ERROR_NO_CONNECTION, p2: "w{n - 1},o2"}}')
    for i in range(n - 1):
        if i != drop_net:
            lines.append(f'  - {{p1: "w{i},o2", p2: "w{i + 1},o1"}}')
    return "\n".join(lines) + "\n"


def write_files(root: Path, files: dict[str, str]) -> None:
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


_LOGGER_LINE = re.compile(r"(INFO|ERROR|WARNING) +\| (.*)")


def cell_lines(stderr: str) -> dict[str, str]:
    """The verify run's console lines by cell: "[lvs] NAME... TEXT" -> {NAME: "LEVEL: TEXT"}."""
    found = {}
    for line in stderr.splitlines():
        m = _LOGGER_LINE.match(line)
        if m and m[2].startswith("[lvs] "):
            name, _, text = m[2].removeprefix("[lvs] ").partition("... ")
            found[name] = f"{m[1]}: {text}"
    return found


def warnings(stderr: str) -> list[str]:
    return [m[2] for m in map(_LOGGER_LINE.match, stderr.splitlines()) if m and m[1] == "WARNING"]


def summary(stderr: str) -> list[str]:
    """What the run wrote to standard error besides the logger's lines: the summary."""
    return [line for line in stderr.splitlines() if line.strip() and not _LOGGER_LINE.match(line)]


def report_of(root: Path) -> dict:
    return json.loads((root / "build" / "lvs" / "verify_report.json").read_text(encoding="utf-8"))


def statuses(report: dict) -> dict[str, str]:
    return {cell["name"]: cell["status"] for cell in report["cells"]}
