"""Cells for the batch commands' tests: factories for a PDK a test registers, and the sources of
project modules of cells.

A factory returns a new unnamed KCell each time: the layout library's cached, named cells live for
the whole process, and a name used by two tests' factories would clash.
"""

from __future__ import annotations

import os
import textwrap
import time

import klayout.db as kdb

import layokit as lyk

KIT = "testkit"
"""The name of the PDK the tests register their factories under (the batch tests' ``kit`` fixture)."""


def cell(text: str | None = None, fail: BaseException | None = None, *, pause: float = 0.0, then=None,
         boxes: int = 0, pid: bool = False):
    """A cell factory: prints ``text`` (and then its process id, with ``pid``), waits ``pause``
    seconds, calls ``then`` (to crash the process, say), then raises ``fail`` or returns a new
    unnamed cell of ``boxes`` boxes, about 16 bytes of GDSII each."""

    def factory():
        if pid:
            print(text or "", os.getpid())
        elif text:
            print(text)
        if pause:
            time.sleep(pause)
        if then is not None:
            then()
        if fail is not None:
            raise fail
        made = lyk.KCell()
        if boxes:
            shapes = made.shapes(made.layer(1, 0))
            for i in range(boxes):
                shapes.insert(kdb.Box(i * 10, 0, i * 10 + 5, 5))
        return made

    return factory


# A factory of a module of cells: the body may print, fail, return its own cell, ...
_CELL_SOURCE = '''
def {func}():
{body}
    return lyk.KCell()
{func}.is_cell_factory = True
{func}.__name__ = {name!r}
'''


def make_cell_module(cells: dict[str, str], header: str = "") -> str:
    """Source of a module defining one factory per cell name (name -> the factory's body, indented
    for it here); ``header`` comes after the module's imports (sys, layokit as lyk)."""
    out = ["import sys", "import layokit as lyk", textwrap.dedent(header)]
    for i, (name, body) in enumerate(cells.items()):
        body = textwrap.indent(textwrap.dedent(body).strip() or "pass", "    ")
        out.append(_CELL_SOURCE.format(func=f"_cell_{i}", body=body, name=name))
    return "\n".join(out)


_WAIT = '''
open(os.path.join(os.environ["SIGNAL_DIR"], {started!r}), "w").close()
while not os.path.exists(os.path.join(os.environ["SIGNAL_DIR"], "release")):
    time.sleep(0.01)
'''


def waiting_cells(cells: dict[str, bool], pid: bool = False) -> str:
    """Source of a module of cells (name -> whether it waits) for a command run in a process of its
    own: each prints '<name> started' (with ' in <process id>', with ``pid``); one that waits then
    leaves the file SIGNAL_DIR/<name>.started and waits until SIGNAL_DIR/release exists."""
    bodies = {}
    for name, waits in cells.items():
        if pid:
            said = f"print({name + ' started in'!r}, os.getpid(), flush=True)"
        else:
            said = f"print({name + ' started'!r}, flush=True)"
        bodies[name] = said + (_WAIT.format(started=name + ".started") if waits else "")
    return make_cell_module(bodies, "import os, time")


def open_pipes() -> set[tuple[int, int]]:
    """The pipes this process has open now (their device and inode), apart from its standard streams."""
    import stat

    found = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            st = os.fstat(int(name))
        except OSError:
            continue
        if int(name) > 2 and stat.S_ISFIFO(st.st_mode):
            found.add((st.st_dev, st.st_ino))
    return found


def scribble(known: set[tuple[int, int]]) -> None:
    """Writes garbage into every pipe the process holds that is not in ``known``, as a cell's own code
    may: a worker's pipe to the run among them."""
    import stat

    for name in os.listdir("/proc/self/fd"):
        try:
            fd = int(name)
            st = os.fstat(fd)
            if fd > 2 and stat.S_ISFIFO(st.st_mode) and (st.st_dev, st.st_ino) not in known:
                os.write(fd, b"garbage!" * 8)
        except OSError:
            pass
