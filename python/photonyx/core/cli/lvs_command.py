"""The ``photonyx lvs`` command: the optical LVS check of one cell against its reference netlist.

    photonyx lvs CELL REFERENCE [--output REPORT.lyrdb] [--pdk NAME] [--tolerance UM] [--match names|topology]
                 [--no-extra-checks]
                 [--png FILE] [--png-items DIR] [--json FILE|-] [--write-reference FILE [--overwrite]]
    photonyx lvs CELL --write-reference FILE [--overwrite] [--strict] [--pdk NAME]

The cell is built by name from the active PDK with the project's own cells joined to it (the host's
``cli_environment``); outside a project, ``--pdk`` names the PDK and only its cells are there. It is
checked with ``photonyx.core.lvs_checks.full_optical_lvs`` (``optical_lvs`` and the checks it adds;
``photonyx.core.lvs_checks.CATEGORIES`` lists the categories of both) and written twice next to
each other: the layout as GDSII and the report database as ``.lyrdb``, so that

    klayout REPORT.gds -m REPORT.lyrdb

shows every mismatch in place in KLayout's marker browser. The command prints a table of the four
report categories of ``optical_lvs`` and of every other category that holds items, with their counts.
On request it also draws the report (``--png``, ``--png-items``: ``lvs_png``), writes it as JSON
(``--json``: ``lvs_json``) and writes the layout's own netlist as a reference (``--write-reference``:
``lvs_reference``), which needs no REFERENCE to check against. Such a reference records the layout
as it is: for each category that the full check finds in the layout on its own (open ports, near
misses, width mismatches, name conflicts) the command prints a warning line on standard error, and
``--strict`` makes those warnings exit status 1.

Exit status (``exits.EXIT_STATUSES["lvs"]``, shown under the command's ``--help``): 0 when the layout
matches the reference (or only a reference was written), 1 when there are mismatches in any category
that is not informational (or, with ``--strict``, when a reference was written with warnings), 2 when
the check could not run (an unknown cell, a reference that cannot be read or is no netlist, ...), with
the one error line of ``exits.fail`` on standard error, or when the command line is wrong (a usage
message; also for a tolerance the check refuses).
"""

from __future__ import annotations

import contextlib
import enum
import inspect
import os
import sys
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Annotated, Any

import typer

import maskwright

from photonyx import settings
from photonyx.core import lvs_checks, shared
from photonyx.core.cli import exits, lvs_json, lvs_png, lvs_reference, output_files
from photonyx.core.cli.app import app
from photonyx.core.cli.exits import EXIT_CLEAN, EXIT_ERROR, EXIT_MISMATCH
from photonyx.core.lvs_checks import full_optical_lvs

__all__ = ["ADDED_CATEGORIES", "CATEGORIES", "DEFAULT_TOLERANCE", "EXIT_CLEAN", "EXIT_ERROR", "EXIT_MISMATCH", "lvs"]

CATEGORIES = tuple(c.name for c in lvs_checks.CATEGORIES if c.in_optical_lvs)
"""The report categories that optical_lvs always writes, in the order of the table; the table always
shows them."""

ADDED_CATEGORIES = tuple(c.name for c in lvs_checks.CATEGORIES if not c.in_optical_lvs)
"""The categories full_optical_lvs adds after them; the table shows those that hold items (and any
other category a report holds items in, in the report's order, after them)."""

_INFORMATIONAL = frozenset(c.name for c in lvs_checks.CATEGORIES if c.informational)
"""Categories whose items the table counts but that do not make the exit status 1."""

DEFAULT_TOLERANCE: float = inspect.signature(full_optical_lvs).parameters["tolerance"].default
"""µm: ports closer than this that the extraction did not join are near misses. full_optical_lvs's
own default, shown by --help; a command without --tolerance leaves it to the check."""

DEFAULT_FOLDER = os.path.join("build", "lvs")
"""Where the report goes by default, below the project's directory (outside a project: below the
working directory)."""

# How full_optical_lvs words its refusal of a tolerance: the command shows it as the option's usage
# error, the check being where a tolerance is checked.
_TOLERANCE_REFUSAL = f"{full_optical_lvs.__name__}(): tolerance "


class Match(str, enum.Enum):
    """--match: how the check pairs layout and reference instances."""

    NAMES = "names"
    TOPOLOGY = "topology"


def _project_dir() -> str | None:
    """The current project's directory, or None outside any project."""
    try:
        return settings.find_tessel_project_dir()
    except settings.ProjectNotFoundError:
        return None


def _report_path(cell: str, output: Path | None, project: str | None) -> Path:
    if output is not None:
        return output if output.suffix == ".lyrdb" else output.with_name(output.name + ".lyrdb")
    # The cell name becomes a file name only when it is one: a name with a path separator would put
    # the report somewhere else than the build folder.
    if cell in ("", ".", "..") or os.sep in cell or (os.altsep and os.altsep in cell) or "\0" in cell:
        raise ValueError(f"cell name {cell!r} cannot be a file name; give the report path with --output")
    return Path(project if project is not None else os.getcwd()) / DEFAULT_FOLDER / f"{cell}.lyrdb"


def _counts(db) -> dict[str, int]:
    """Items per category: the four always, then every other category that holds items, the added ones
    in their order first."""
    counts = dict.fromkeys(CATEGORIES + ADDED_CATEGORIES, 0)
    for category in db.each_category():
        counts[category.name()] = counts.get(category.name(), 0) + category.num_items()
    return {name: n for name, n in counts.items() if name in CATEGORIES or n}


def _table(counts: dict[str, int]) -> str:
    width = max(len(name) for name in counts)
    lines = [f"  {'category':<{width}}  {'items':>5}"]
    lines += [f"  {name:<{width}}  {count:>5}" for name, count in counts.items()]
    lines.append(f"  {'total':<{width}}  {sum(counts.values()):>5}")
    return "\n".join(lines)


def _pdk_names(incomplete: str) -> list[str]:
    """Shell completion of --pdk: the PDKs registered or installed."""
    import maskwright.pdks

    return [name for name in maskwright.pdks.names() if name.startswith(incomplete)]


def _build(cell: str, pdk: str | None, project: str | None):
    if project is None and pdk is None:
        raise ValueError("not inside a photonyx project (no pyproject.toml with [tool.photonyx] from here up):"
                         " name the PDK of the cell with --pdk")
    # Outside a project, only the PDK's own cells are there.
    with shared.cli_environment(project is None, False, pdk):
        return maskwright.get_component(cell)


# ---- the three stages of the command: its arguments, the run, the printout -----------------------

@dataclass
class _Request:
    """What the command line asks for, once its combinations were checked."""

    cell: str
    reference: Path | None
    output: Path | None
    pdk: str | None
    check_options: dict[str, Any]  # full_optical_lvs's keyword arguments the command line gave
    png: Path | None
    png_items: Path | None
    json_file: str | None
    write_reference: Path | None
    overwrite: bool
    strict: bool = False


@dataclass
class _Outcome:
    """What a run wrote, for the printout; `counts` is None when no check ran."""

    counts: dict[str, int] | None = None
    report: Path | None = None
    layout: Path | None = None
    pictures: list | None = None
    placeless: list | None = None
    warnings: list[str] | None = None  # what the written reference records as it is


def _check_arguments(request: _Request) -> None:
    """The combinations the command line refuses, as usage errors, before anything is read."""
    if request.strict and request.write_reference is None:
        raise typer.BadParameter("--strict needs --write-reference: it is about the reference written",
                                 param_hint="--strict")
    if request.reference is not None:
        return
    if request.write_reference is None:
        raise typer.BadParameter("give the reference netlist to check against, or --write-reference FILE",
                                 param_hint="REFERENCE")
    for given, name in ((request.output, "--output"), (request.png, "--png"), (request.png_items, "--png-items"),
                        (request.json_file, "--json")):
        if given is not None:
            raise typer.BadParameter(f"{name} needs a REFERENCE to check against", param_hint=name)


def _check(component, request: _Request, project: str | None):
    """full_optical_lvs with what the command line gave and the project's port symmetries; its
    refusal of the tolerance is the option's usage error."""
    options = dict(request.check_options)
    if project is not None:
        symmetries = settings.load_lvs_settings(project).port_symmetries
        if symmetries:
            options["port_symmetries"] = symmetries
    try:
        return full_optical_lvs(component, request.reference, **options)
    except ValueError as e:
        if "tolerance" in request.check_options and str(e).startswith(_TOLERANCE_REFUSAL):
            raise typer.BadParameter(str(e).removeprefix(_TOLERANCE_REFUSAL), param_hint="'--tolerance'") from None
        raise


def _json_to_stdout(request: _Request) -> bool:
    """Whether the JSON goes to standard output ('-' or a name of it such as /dev/stdout)."""
    if request.json_file is None:
        return False
    return request.json_file == "-" or output_files.is_standard_stream(request.json_file) == 1


@contextlib.contextmanager
def _printing_to_stderr() -> Iterator[None]:
    """Within the block, whatever is printed to standard output goes to standard error: Python's
    stream and, where the process has both, descriptor 1 too (a cell's native code writes there)."""
    sys.stdout.flush()
    try:
        saved = os.dup(1)
        sys.stderr.flush()
        os.dup2(2, 1)
    except OSError:  # a descriptor the process was started without: Python's stream is enough
        saved = None
    try:
        with contextlib.redirect_stdout(sys.stderr):
            yield
    finally:
        sys.stderr.flush()
        if saved is not None:
            os.dup2(saved, 1)
            os.close(saved)


def _save_outputs(component, db, report_path: Path) -> Path:
    """The layout as GDSII next to the report, then the report; each whole or not at all."""
    report_path.parent.mkdir(parents=True, exist_ok=True)
    gds_path = report_path.with_suffix(".gds")
    output_files.write_with(gds_path, component.write, output_files.ends_gdsii)
    if not db.original_file:
        db.original_file = os.fspath(gds_path)
    output_files.write_with(report_path, db.save, output_files.ends_report_database)
    return gds_path


def _run(request: _Request) -> _Outcome:
    """Builds the cell, checks it and writes what was asked for: the report and the layout next to
    it, the pictures, the JSON and the reference. With the JSON on standard output, whatever the
    build and the check print goes to standard error."""
    outcome = _Outcome()
    write_reference = request.write_reference
    if write_reference is not None and os.path.lexists(write_reference) and not request.overwrite:
        raise FileExistsError(f"{write_reference} exists; give another path, or allow replacing it (--overwrite)")
    project = _project_dir()
    report_path = _report_path(request.cell, request.output, project) if request.reference is not None else None
    document = None
    record: dict[str, Any] | None
    with _printing_to_stderr() if _json_to_stdout(request) else contextlib.nullcontext():
        component = _build(request.cell, request.pdk, project)
        if request.reference is None:
            record, layout_db = lvs_reference.layout_check(component, **request.check_options)
            outcome.warnings = lvs_reference.layout_warnings(layout_db)
        else:
            # The layout's record is kept only when a reference is to be written from it.
            with lvs_reference.recorded() if write_reference is not None else contextlib.nullcontext() as records:
                db = _check(component, request, project)
                record = (lvs_reference.with_every_cell_port(records.layout(), component)
                          if records is not None else None)
            if write_reference is not None:
                outcome.warnings = lvs_reference.layout_warnings(db)
            assert report_path is not None
            gds_path = _save_outputs(component, db, report_path)
            outcome.counts, outcome.report, outcome.layout = _counts(db), report_path, gds_path
            if request.png is not None:
                lvs_png.render_report(gds_path, db, request.png, cell=component.name)
            if request.png_items is not None:
                outcome.pictures, outcome.placeless = lvs_png.render_items(gds_path, db, request.png_items,
                                                                           cell=component.name)
            if request.json_file is not None:
                document = lvs_json.report_json(db, cell=request.cell, reference=request.reference,
                                                report=report_path, layout=gds_path)
    if document is not None:
        assert request.json_file is not None
        lvs_json.write_json(document, "-" if _json_to_stdout(request) else request.json_file)
    if write_reference is not None:
        assert record is not None
        lvs_reference.write_reference(record, write_reference, cell=request.cell, overwrite=request.overwrite)
    return outcome


def _print_outcome(request: _Request, outcome: _Outcome) -> int:
    """Prints what was checked and written (to standard error when the JSON goes to standard
    output) and returns the exit status."""
    say = typer.echo if not _json_to_stdout(request) else (lambda text: typer.echo(text, err=True))
    reference_line = f"reference: {request.write_reference} (the netlist of {request.cell}'s layout)"
    for warning in outcome.warnings or ():
        typer.echo(warning, err=True)
    warned = EXIT_MISMATCH if request.strict and outcome.warnings else EXIT_CLEAN
    if outcome.counts is None:
        say(reference_line)
        return warned
    mismatches = sum(n for name, n in outcome.counts.items() if name not in _INFORMATIONAL)
    say(f"Optical LVS of {request.cell} against {request.reference}")
    say(_table(outcome.counts))
    say(f"report: {outcome.report}")
    say(f"layout: {outcome.layout}")
    say(f"view:   klayout {outcome.layout} -m {outcome.report}")
    if request.png is not None:
        say(f"png:    {request.png}")
    if outcome.pictures is not None:
        placeless = f"; {len(outcome.placeless)} without a place in the layout" if outcome.placeless else ""
        count = len(outcome.pictures)
        say(f"items:  {count} picture{'s' if count != 1 else ''} in {request.png_items}{placeless}")
    if request.json_file is not None and not _json_to_stdout(request):
        say(f"json:   {request.json_file}")
    if request.write_reference is not None:
        say(reference_line)
    if mismatches:
        say(f"{mismatches} mismatch{'es' if mismatches != 1 else ''}")
        return EXIT_MISMATCH
    say("no mismatch")
    return warned


def _given(context: typer.Context, name: str) -> bool:
    """Whether the option `name` came from the command line, not from its default."""
    source = context.get_parameter_source(name)
    return source is not None and source.name != "DEFAULT"


def lvs(
    context: typer.Context,
    cell: Annotated[str, typer.Argument(
        help="Name of the cell to check: a cell of the PDK or of the current project.", show_default=False)],
    reference: Annotated[Path | None, typer.Argument(
        help="The reference netlist: a YAML file with 'instances', 'nets' and optionally 'ports'."
             " May be left out with --write-reference.",
        show_default=False)] = None,
    output: Annotated[Path | None, typer.Option(
        "--output", "-o",
        help="Where to write the report database (.lyrdb; the GDSII of the cell goes next to it, with .gds)."
             " Default: build/lvs/CELL.lyrdb in the project's directory (outside a project: in the"
             " working directory).",
        show_default=False)] = None,
    pdk: Annotated[str | None, typer.Option(
        help="The PDK to build the cell with. Default: the project's PDK. Outside a project it is"
             " required, and only the PDK's cells are there.",
        show_default=False, autocompletion=_pdk_names)] = None,
    tolerance: Annotated[float, typer.Option(
        metavar="UM",
        help="Ports of two instances that lie this close (µm) without being joined are near misses.")
    ] = DEFAULT_TOLERANCE,
    match: Annotated[Match, typer.Option(
        "--match", metavar="HOW",
        help="How layout instances find their reference instances: 'names', or 'topology' (by the"
             " circuit's structure: component and which ports join which, anchored by the cell's ports),"
             " for references whose names differ; pairs whose names differ are listed as Renamed"
             " Instances, which are not mismatches.")] = Match.NAMES,
    extra_checks: Annotated[bool, typer.Option(
        "--extra-checks/--no-extra-checks",
        help="Check components, cell ports, joint widths and near misses, and say why each connection is"
             " missing; --no-extra-checks gives only the four categories of optical_lvs.")] = True,
    png: Annotated[Path | None, typer.Option(
        "--png", help="Also draw the cell with every item's marker, coloured by category, and a legend"
                      " of the counts, into this PNG file (no display needed).",
        show_default=False)] = None,
    png_items: Annotated[Path | None, typer.Option(
        "--png-items", help="Also draw one zoomed picture per item that has a place in the layout into"
                            " this folder (NNN_category.png).",
        show_default=False)] = None,
    json_file: Annotated[str | None, typer.Option(
        "--json", help="Also write the result as JSON to this file; '-' writes it to standard output,"
                       " which then holds the JSON alone (the table and whatever the cell prints go to"
                       " standard error).",
        show_default=False)] = None,
    write_reference: Annotated[Path | None, typer.Option(
        "--write-reference", help="Write the layout's own netlist as a reference netlist to this file: the"
                                  " layout as it is, with a warning for each category the full check finds"
                                  " in the layout on its own.",
        show_default=False)] = None,
    overwrite: Annotated[bool, typer.Option(
        "--overwrite", help="Let --write-reference replace an existing file (it is kept otherwise).")] = False,
    strict: Annotated[bool, typer.Option(
        "--strict", help="With --write-reference: exit with status 1 when the layout has what the full check"
                         " finds on its own (open ports, near misses, width mismatches, name conflicts),"
                         " which the reference then records as it is.")] = False,
) -> None:
    """Check a cell's optical connectivity against its reference netlist (optical LVS).

    Writes the cell as GDSII and the mismatches as a KLayout report database
    next to it, and prints the item count of each report category: the four of
    optical_lvs, then those of the added checks that hold items.
    Open both in KLayout with: klayout CELL.gds -m CELL.lyrdb
    """
    check_options: dict[str, Any] = {"extra_checks": extra_checks, "match": match.value}
    if _given(context, "tolerance"):
        check_options["tolerance"] = tolerance
    request = _Request(cell, reference, output, pdk, check_options, png, png_items, json_file, write_reference,
                       overwrite, strict)
    _check_arguments(request)
    try:
        outcome = _run(request)
    except typer.BadParameter:
        raise
    except Exception as e:  # interruptions and exit requests pass
        exits.fail(e, EXIT_ERROR)
    raise typer.Exit(_print_outcome(request, outcome))


app.command("lvs")(lvs)
