"""The ``photonyx lvs`` command: the optical LVS check of one cell against its reference netlist.

    photonyx lvs CELL REFERENCE [--output REPORT.lyrdb] [--pdk NAME] [--tolerance UM] [--no-extra-checks]

The cell is built by name from the active PDK with the project's own cells joined to it (the host's
``cli_environment``), checked with ``photonyx.core.lvs_checks.full_optical_lvs`` (``optical_lvs`` and
the checks it adds: component, port, width mismatches and near misses), and written twice next to
each other: the layout as GDSII and the report database as ``.lyrdb``, so that

    klayout REPORT.gds -m REPORT.lyrdb

shows every mismatch in place in KLayout's marker browser. The command prints a table of the four
report categories of ``optical_lvs`` and of each added category that holds items, with their counts.

Exit status (``exits.EXIT_STATUSES["lvs"]``, shown under the command's ``--help``): 0 when no category
holds an item, 1 when one does, 2 when the check could not run (an unknown cell, a reference that
cannot be read or is no netlist, ...), with the one error line of ``exits.fail`` on standard error.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Annotated

import typer

import maskwright

from photonyx import settings
from photonyx.core import shared
from photonyx.core.cli import exits
from photonyx.core.cli.app import app
from photonyx.core.cli.exits import EXIT_CLEAN, EXIT_ERROR, EXIT_MISMATCH
from photonyx.core.lvs_checks import full_optical_lvs

__all__ = ["ADDED_CATEGORIES", "CATEGORIES", "DEFAULT_TOLERANCE", "EXIT_CLEAN", "EXIT_ERROR", "EXIT_MISMATCH", "lvs"]

CATEGORIES = ("Unknown Instances", "Missing Instances", "Missing Connections", "Unknown Connections")
"""The report categories of optical_lvs, in the order of the table; the table always shows them."""

ADDED_CATEGORIES = ("Component Mismatches", "Port Mismatches", "Width Mismatches", "Near Misses")
"""The categories full_optical_lvs adds after them; the table shows those that hold items."""

DEFAULT_TOLERANCE = 0.01
"""µm: ports closer than this that the extraction did not join are near misses."""

DEFAULT_FOLDER = os.path.join("build", "lvs")
"""Where the report goes by default, below the project's directory."""


def _report_path(cell: str, output: Path | None) -> Path:
    if output is not None:
        return output if output.suffix == ".lyrdb" else output.with_name(output.name + ".lyrdb")
    # The cell name becomes a file name only when it is one: a name with a path separator would put
    # the report somewhere else than the build folder.
    if cell in ("", ".", "..") or os.sep in cell or (os.altsep and os.altsep in cell) or "\0" in cell:
        raise ValueError(f"cell name {cell!r} cannot be a file name; give the report path with --output")
    return Path(settings.find_tessel_project_dir()) / DEFAULT_FOLDER / f"{cell}.lyrdb"


def _counts(db) -> dict[str, int]:
    """Items per category: the four always, the added ones that hold items, in the table's order."""
    counts = dict.fromkeys(CATEGORIES + ADDED_CATEGORIES, 0)
    for category in db.each_category():
        if category.name() in counts:
            counts[category.name()] += category.num_items()
    return {name: n for name, n in counts.items() if name in CATEGORIES or n}


def _table(counts: dict[str, int]) -> str:
    width = max(len(name) for name in counts)
    lines = [f"  {'category':<{width}}  {'items':>5}"]
    lines += [f"  {name:<{width}}  {count:>5}" for name, count in counts.items()]
    lines.append(f"  {'total':<{width}}  {sum(counts.values()):>5}")
    return "\n".join(lines)


def lvs(
    cell: Annotated[str, typer.Argument(
        help="Name of the cell to check: a cell of the PDK or of the current project.", show_default=False)],
    reference: Annotated[Path, typer.Argument(
        help="The reference netlist: a YAML file with 'instances', 'nets' and optionally 'ports'.",
        show_default=False)],
    output: Annotated[Path | None, typer.Option(
        "--output", "-o",
        help="Where to write the report database (.lyrdb; the GDSII of the cell goes next to it, with .gds)."
             " Default: build/lvs/CELL.lyrdb in the project's directory.",
        show_default=False)] = None,
    pdk: Annotated[str | None, typer.Option(
        help="The PDK to build the cell with. Default: the project's PDK.", show_default=False)] = None,
    tolerance: Annotated[float, typer.Option(
        min=0.0, metavar="UM",
        help="Ports of two instances that lie this close (µm) without being joined are near misses.")
    ] = DEFAULT_TOLERANCE,
    extra_checks: Annotated[bool, typer.Option(
        "--extra-checks/--no-extra-checks",
        help="Check components, cell ports, joint widths and near misses, and say why each connection is"
             " missing; --no-extra-checks gives only the four categories of optical_lvs.")] = True,
) -> None:
    """Check a cell's optical connectivity against its reference netlist (optical LVS).

    Writes the cell as GDSII and the mismatches as a KLayout report database
    next to it, and prints the item count of each report category: the four of
    optical_lvs, then those of the added checks that hold items (Component,
    Port and Width Mismatches, Near Misses).
    Open both in KLayout with: klayout CELL.gds -m CELL.lyrdb
    """
    try:
        report_path = _report_path(cell, output)
        with shared.cli_environment(False, False, pdk):
            component = maskwright.get_component(cell)
        db = full_optical_lvs(component, os.fspath(reference), tolerance=tolerance, extra_checks=extra_checks)
        report_path.parent.mkdir(parents=True, exist_ok=True)
        gds_path = report_path.with_suffix(".gds")
        component.write(os.fspath(gds_path))
        if not db.original_file:
            db.original_file = os.fspath(gds_path)
        db.save(os.fspath(report_path))
    except Exception as e:  # interruptions and exit requests pass
        exits.fail(e, EXIT_ERROR)

    counts = _counts(db)
    mismatches = sum(counts.values())
    typer.echo(f"Optical LVS of {cell} against {reference}")
    typer.echo(_table(counts))
    typer.echo(f"report: {report_path}")
    typer.echo(f"layout: {gds_path}")
    typer.echo(f"view:   klayout {gds_path} -m {report_path}")
    if mismatches:
        typer.echo(f"{mismatches} mismatch{'es' if mismatches != 1 else ''}")
        raise typer.Exit(EXIT_MISMATCH)
    typer.echo("no mismatch")
    raise typer.Exit(EXIT_CLEAN)


app.command("lvs")(lvs)
