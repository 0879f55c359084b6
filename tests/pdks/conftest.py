"""A tiny PDK that a user installs: a package with a .dist-info whose entry_points.txt declares it in
the group photonyx.pdks, in a folder put on the path as site-packages would be.

    tiny_wg    a 5 µm straight waveguide, o1 west at (0, 0), o2 east at (5, 0)
    tiny_pair  two tiny_wg placed end to end, named a and b; ports o1 (a,o1) and o2 (b,o2)
"""

from __future__ import annotations

import os
import sys
import textwrap
from pathlib import Path

import pytest

import maskwright.pdks

TINY_PDK = '''
import klayout.db as kdb

import layokit as lyk
import maskwright as mw

LAYER = (1, 0)


@mw.cell
def tiny_wg(length: float = 5.0) -> lyk.KCell:
    c = lyk.KCell()
    n = c.kcl.to_dbu(length)
    c.shapes(LAYER).insert(kdb.Box(0, -250, n, 250))
    c.create_port("o1", kdb.Trans(2, False, 0, 0), width=500, layer=LAYER)
    c.create_port("o2", kdb.Trans(0, False, n, 0), width=500, layer=LAYER)
    return c


@mw.cell
def tiny_pair() -> lyk.KCell:
    c = lyk.KCell()
    a = c.create_inst(tiny_wg(), name="a")
    b = c.create_inst(tiny_wg(), kdb.DCplxTrans(1, 0, False, 5, 0), name="b")
    c.add_port(a["o1"], "o1")
    c.add_port(b["o2"], "o2")
    return c


def make_pdk() -> mw.Pdk:
    return mw.Pdk("tiny", {"tiny_wg": tiny_wg, "tiny_pair": tiny_pair})


PDK = make_pdk()
'''

TINY_REFERENCE = """\
instances:
  a: {component: tiny_wg}
  b: {component: tiny_wg}
nets:
  - {p1: "a,o2", p2: "b,o1"}
ports:
  - {o1: "a,o1"}
  - {o2: "b,o2"}
"""


def _install(site: Path, name: str, entry_points: dict[str, str], source: str | None) -> None:
    if source is not None:
        (site / f"{name}.py").write_text(textwrap.dedent(source), encoding="utf-8")
    info = site / f"{name}-1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n", encoding="utf-8")
    lines = ["[photonyx.pdks]"] + [f"{key} = {value}" for key, value in entry_points.items()]
    (info / "entry_points.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")


@pytest.fixture
def site(tmp_path, monkeypatch):
    """A folder on sys.path (and on PYTHONPATH for the processes a test starts) for installed packages.
    The PDKs loaded from it and its modules are forgotten after the test."""
    folder = tmp_path / "site-packages"
    folder.mkdir()
    monkeypatch.syspath_prepend(str(folder))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(folder), *filter(None, [os.environ.get("PYTHONPATH")])]))
    registered = dict(maskwright.pdks._registry)
    modules = set(sys.modules)
    yield folder
    maskwright.pdks._registry.clear()
    maskwright.pdks._registry.update(registered)
    for name in set(sys.modules) - modules:
        if getattr(sys.modules[name], "__file__", None) and str(folder) in sys.modules[name].__file__:
            del sys.modules[name]


@pytest.fixture
def install(site):
    """install(name, {entry point: value}, source=TINY_PDK): the module ``name`` (when ``source`` is
    not None) and a <name>-1.0.dist-info declaring the entry points of photonyx.pdks, written into
    ``site`` as pip would install them."""
    return lambda name, entry_points, source=TINY_PDK: _install(site, name, entry_points, source)


@pytest.fixture
def tiny_pdk(install, site):
    """The tiny PDK installed as the package tiny_pdk, declared as tiny = tiny_pdk:make_pdk."""
    install("tiny_pdk", {"tiny": "tiny_pdk:make_pdk"})
    return site


@pytest.fixture
def tiny_reference(tmp_path):
    """The reference netlist of tiny_pair, as a file."""
    path = tmp_path / "tiny_pair.yml"
    path.write_text(TINY_REFERENCE, encoding="utf-8")
    return path
