"""Process-wide state shared by every test area.

The layout library's cell names, the registered PDKs' `cells` and the host's record of joined project
cells live for the whole process. A test that builds a template cell from its own copy of a project,
or joins project cells to a PDK, would otherwise leave them behind for every later test, and which
test fails would depend on the order the areas run in. Each test gets the process back as it found it.
"""

from __future__ import annotations

import pytest


@pytest.fixture(autouse=True)
def _process_state_restored():
    import layokit as lyk
    import maskwright.pdks

    from photonyx.core import shared

    pdk_cells = {name: dict(maskwright.pdks.get_pdk(name).cells) for name in maskwright.pdks.names()}
    joined = dict(shared._joined)
    cells_before = {id(c) for c in lyk.kcl}
    yield
    for name, cells in pdk_cells.items():
        pdk = maskwright.pdks.get_pdk(name)
        pdk.cells.clear()
        pdk.cells.update(cells)
    shared._joined.clear()
    shared._joined.update(joined)
    # Newest first, so that a parent goes before the children it places.
    for cell in reversed([c for c in lyk.kcl if id(c) not in cells_before]):
        lyk.kcl.delete_cell(cell)
