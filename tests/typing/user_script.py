"""A user's script, as a type checker sees it: the check with a text path and with a Path, the full
check with its options, and the two batch commands called from Python. The test command runs mypy
on it (it must pass), and tests/typing/test_stubs.py runs it on a copy of the demo project."""

from __future__ import annotations

from pathlib import Path

import klayout.rdb as rdb
import typer

import layokit as lyk
import maskwright as mw

from photonyx.core.cli.assemble_circuits import assemble_circuits, get_yaml_cells
from photonyx.core.cli.assemble_library import assemble_library
from photonyx.core.lvs import optical_lvs
from photonyx.core.lvs_checks import CATEGORIES, full_optical_lvs


def mismatches(cell_name: str, reference: Path) -> int:
    """The number of mismatches of a cell of the active PDK against its reference, checked twice into
    one report database: once with the path as text, once as a Path."""
    cell: lyk.KCell = mw.get_component(cell_name)
    db: rdb.ReportDatabase = optical_lvs(cell, str(reference))
    same = optical_lvs(cell=cell, ref=reference, rdb=db)
    assert same is db
    return db.num_items() // 2


def findings(cell_name: str, reference: Path, tolerance: float = 0.01) -> dict[str, int]:
    """The item count of each category that holds items, of the full check of a cell of the active
    PDK against its reference."""
    cell: lyk.KCell = mw.get_component(cell_name)
    db: rdb.ReportDatabase = full_optical_lvs(cell, reference, None, tolerance=tolerance, extra_checks=True)
    order: dict[str, int] = {category.name: category.order for category in CATEGORIES}
    counts: dict[str, int] = {}
    for item in sorted(db.each_item(), key=lambda i: order[db.category_by_id(i.category_id()).name()]):
        category: str = db.category_by_id(item.category_id()).name()
        counts[category] = counts.get(category, 0) + 1
    return counts


def build(cells: str, library: Path) -> tuple[int, int]:
    """Builds the project's cells (the folder ``cells``) and then every cell of the demo PDK into
    ``library``; returns the number of templates and the library command's exit status."""
    templates = get_yaml_cells(cells)
    assemble_circuits(cells, pdk="demo", on_error="continue", skip_existing=False)
    # The library command never returns (NoReturn): it always ends with its status, so no return
    # statement follows, which mypy --strict accepts only because the stub says so.
    try:
        assemble_library(str(library), pdk="demo", on_error="stop", skip_existing=True)
    except typer.Exit as end:
        return len(templates), end.exit_code
