"""Fixtures of the optical LVS tests, end to end through the installed photonyx.core.lvs.

Test cells live in a layout of their own per test (layokit's cell names are process-wide in the
shared layout), built from three small components drawn in database units (dbu 0.001 µm):

    wg        o1 at (0, 0) facing west, o2 at (10 µm, 0) facing east
    splitter  o1 at (0, 0) facing west, o2 at (10, 2) and o3 at (10, -2) facing east
    blank     no ports

Instances meet where their ports sit on one point facing each other (layokit's extraction).
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import klayout.db as kdb
import pytest
import yaml

import layokit as lyk
import maskwright as mw

from photonyx.core.lvs import optical_lvs

LENGTH = 10000  # dbu
WIDTH = 500     # dbu: 0.5 µm


@dataclass
class Parts:
    kcl: lyk.KCLayout
    wg: lyk.KCell
    splitter: lyk.KCell
    blank: lyk.KCell

    length_um = LENGTH / 1000

    def top(self, name: str = "top") -> lyk.KCell:
        return lyk.KCell(name, kcl=self.kcl)

    @staticmethod
    def place(top: lyk.KCell, child: lyk.KCell, x_um: float, y_um: float = 0, name: str | None = None,
              rotation: int = 0, mirror: bool = False) -> lyk.Instance:
        return top.create_inst(child, kdb.DCplxTrans(1, rotation, mirror, x_um, y_um), name=name)


@pytest.fixture
def parts() -> Parts:
    kcl = lyk.KCLayout("lvs-test")
    layer = (1, 0)

    wg = lyk.KCell("wg", kcl=kcl)
    wg.shapes(kcl.layer(layer)).insert(kdb.Box(0, -WIDTH // 2, LENGTH, WIDTH // 2))
    wg.create_port("o1", kdb.Trans(2, False, 0, 0), width=WIDTH, layer=layer)
    wg.create_port("o2", kdb.Trans(0, False, LENGTH, 0), width=WIDTH, layer=layer)

    splitter = lyk.KCell("splitter", kcl=kcl)
    splitter.shapes(kcl.layer(layer)).insert(kdb.Box(0, -2500, LENGTH, 2500))
    splitter.create_port("o1", kdb.Trans(2, False, 0, 0), width=WIDTH, layer=layer)
    splitter.create_port("o2", kdb.Trans(0, False, LENGTH, 2000), width=WIDTH, layer=layer)
    splitter.create_port("o3", kdb.Trans(0, False, LENGTH, -2000), width=WIDTH, layer=layer)

    blank = lyk.KCell("blank", kcl=kcl)
    blank.shapes(kcl.layer(layer)).insert(kdb.Box(0, 0, 1000, 1000))
    return Parts(kcl, wg, splitter, blank)


@pytest.fixture
def chain(parts):
    """a (0..10 µm) and b (10..20 µm) joined; the cell's ports o1 = a,o1 and o2 = b,o2."""
    top = parts.top()
    a = parts.place(top, parts.wg, 0, name="a")
    b = parts.place(top, parts.wg, 10, name="b")
    top.add_port(a["o1"], "o1")
    top.add_port(b["o2"], "o2")
    return top


@pytest.fixture
def write_reference(tmp_path):
    """write_reference(value_or_text, name="ref.yml") -> path (str) of a reference netlist file."""
    counter = iter(range(1_000_000))

    def write(content, name: str | None = None) -> str:
        path = tmp_path / (name or f"ref{next(counter)}.yml")
        if isinstance(content, (bytes, bytearray)):
            path.write_bytes(content)
        elif isinstance(content, str):
            path.write_text(content, encoding="utf-8")
        else:
            path.write_text(yaml.safe_dump(content, sort_keys=False, allow_unicode=True), encoding="utf-8")
        return str(path)

    return write


EMPTY_REFERENCE = {"instances": {}, "nets": []}


@pytest.fixture
def records(monkeypatch, tmp_path, write_reference):
    """records(cell, reference=EMPTY_REFERENCE) -> (layout record, reference record, db), read from
    the records optical_lvs writes with PHOTONYX_LVS_DUMP; nets as (p1, p2) tuples."""
    dump = tmp_path / "records.yml"
    monkeypatch.setenv("PHOTONYX_LVS_DUMP", str(dump))

    def run(cell, reference=None):
        ref = reference if isinstance(reference, str) else write_reference(
            EMPTY_REFERENCE if reference is None else reference)
        db = optical_lvs(cell, ref)
        loaded = yaml.safe_load(dump.read_text(encoding="utf-8"))
        for record in loaded.values():
            record["nets"] = [(n["p1"], n["p2"]) for n in record["nets"]]
        return loaded["layout"], loaded.get("reference"), db

    return run


def _open_descriptors_of(path: str) -> list[str]:
    target = os.path.realpath(path)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                found.append(fd)
        except OSError:
            pass
    return found


@pytest.fixture
def open_descriptors_of():
    """open_descriptors_of(path): the file descriptors of this process that are open on `path`."""
    return _open_descriptors_of


# ---- the demo project --------------------------------------------------------------------------


@pytest.fixture
def mzi_demo(demo_project):
    """The demo project's cell mzi_demo (of tests/conftest.py's copy of the demo project), built
    inside the host's command environment."""
    from photonyx.core import shared

    with shared.cli_environment(False, False, "demo"):
        pass
    return mw.get_component("mzi_demo")
