"""The ``photonyx lvs`` command: the optical LVS check of one cell against its reference netlist.

    photonyx lvs CELL REFERENCE [--output REPORT.lyrdb] [--pdk NAME] [--tolerance UM] [--match names|topology]
                 [--no-extra-checks] [--rel-tol R] [--abs-tol A] [--severity CATEGORY=LEVEL ...]
                 [--png FILE] [--png-items DIR] [--json FILE|-] [--write-reference FILE [--overwrite]]
    photonyx lvs CELL --write-reference FILE [--overwrite] [--strict] [--pdk NAME]

The cell is built by name from the active PDK with the project's own cells joined to it (the host's
``cli_environment``); outside a project, ``--pdk`` names the PDK and only its cells are there. It is
checked with ``photonyx.core.lvs_checks.full_optical_lvs`` (``optical_lvs`` and the checks it adds;
``photonyx.core.lvs_checks.CATEGORIES`` lists the categories of both) and written twice next to
each other: the layout as GDSII and the report database as ``.lyrdb``, so that

    klayout REPORT.gds -m REPORT.lyrdb

shows every mismatch in place in KLayout's marker browser. The command prints a table of the four
report categories of ``optical_lvs`` and of every other category that holds items, with their counts
and levels. A category's level (``severity``) is "error" (the default of every mismatch category),
"warning" (shown, but its items do not fail the check) or "ignore" (not checked); the project sets
levels in ``[tool.photonyx.lvs.severity]`` of its pyproject.toml, ``--severity`` per run over those.
On request it also draws the report (``--png``, ``--png-items``: ``lvs_png``), writes it as JSON
(``--json``: ``lvs_json``) and writes the layout's own netlist as a reference (``--write-reference``:
``lvs_reference``), which needs no REFERENCE to check against. Such a reference records the layout
as it is: for each category that the full check finds in the layout on its own (open ports, near
misses, width mismatches, name conflicts) the command prints a warning line on standard error, and
``--strict`` makes those warnings exit status 1.

Exit status (``exits.EXIT_STATUSES["lvs"]``, shown under the command's ``--help``): 0 when the layout
matches the reference (or only a reference was written), 1 when there are mismatches in any category
whose level is "error" (or, with ``--strict``, when a reference was written with warnings), 2 when
the check could not run (an unknown cell, a reference that cannot be read or is no netlist, a
severity of the project that names no category or level, ...), with the one error line of
``exits.fail`` on standard error, or when the command line is wrong (a usage message; also for a
tolerance the check refuses).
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

__all__ = ["ADDED_CATEGORIES", "CATEGORIES", "DEFAULT_ABS_TOL", "DEFAULT_REL_TOL", "DEFAULT_TOLERANCE", "EXIT_CLEAN",
           "EXIT_ERROR", "EXIT_MISMATCH", "LEVELS", "lvs"]

CATEGORIES = tuple(c.name for c in lvs_checks.CATEGORIES if c.in_optical_lvs)
"""The report categories that optical_lvs always writes, in the order of the table; the table always
shows them."""

ADDED_CATEGORIES = tuple(c.name for c in lvs_checks.CATEGORIES if not c.in_optical_lvs)
"""The categories full_optical_lvs adds after them; the table shows those that hold items (and any
other category a report holds items in, in the report's order, after them)."""

LEVELS = ("error", "warning", "ignore")
"""The severity levels of a category, as full_optical_lvs takes them."""

_BY_KEY = {c.key: c for c in lvs_checks.CATEGORIES}
_SEVERITY_TABLE = "[tool.photonyx.lvs.severity]"

_CHECK_PARAMETERS = inspect.signature(full_optical_lvs).parameters
DEFAULT_TOLERANCE: float = _CHECK_PARAMETERS["tolerance"].default
"""µm: ports closer than this that the extraction did not join are near misses. full_optical_lvs's
own default, shown by --help; a command without --tolerance leaves it to the check."""

DEFAULT_FOLDER = os.path.join("build", "lvs")
"""Where the report goes by default, below the project's directory (outside a project: below the
working directory)."""

DEFAULT_REL_TOL: float = _CHECK_PARAMETERS["rel_tol"].default
DEFAULT_ABS_TOL: float = _CHECK_PARAMETERS["abs_tol"].default

# How full_optical_lvs words its refusal of a tolerance: the command shows it as the option's usage
# error, the check being where a tolerance is checked.
_TOLERANCE_OPTIONS = {"tolerance": "'--tolerance'", "rel_tol": "'--rel-tol'", "abs_tol": "'--abs-tol'"}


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


def _table(counts: dict[str, int], levels: dict[str, str]) -> str:
    width = max(len(name) for name in counts)
    lines = [f"  {'category':<{width}}  {'items':>5}  level"]
    lines += [f"  {name:<{width}}  {count:>5}  {levels[name]}" for name, count in counts.items()]
    lines.append(f"  {'total':<{width}}  {sum(counts.values()):>5}")
    return "\n".join(lines)


def _severity_problem(key: str, level: str) -> str | None:
    """Why ``key = level`` is no severity setting, or None when it is one."""
    category = _BY_KEY.get(key)
    if category is None:
        return f"{key!r} is no check category; the categories are {', '.join(map(repr, _BY_KEY))}"
    if level not in LEVELS:
        return f"{level!r} is no severity level for {key!r}; the levels are {', '.join(map(repr, LEVELS))}"
    if level == "ignore" and category.in_optical_lvs:
        return f"{key!r} is a category of optical_lvs, which is always checked: its level is 'error' or 'warning'"
    return None


def _severity_options(given: list[str]) -> dict[str, str]:
    """--severity CATEGORY=LEVEL, each one checked; a key given twice takes the last level."""
    levels: dict[str, str] = {}
    for text in given:
        key, equals, level = (part.strip() for part in text.partition("="))
        if not equals:
            raise typer.BadParameter(f"expected CATEGORY=LEVEL such as near_misses=warning, not {text!r}",
                                     param_hint="'--severity'")
        problem = _severity_problem(key, level)
        if problem is not None:
            raise typer.BadParameter(problem, param_hint="'--severity'")
        levels[key] = level
    return levels


def _project_severity(project: str | None) -> dict[str, str]:
    """The project's [tool.photonyx.lvs.severity], each entry checked (ValueError naming the file)."""
    if project is None:
        return {}
    levels = settings.load_lvs_settings(project).severity
    for key, level in levels.items():
        problem = _severity_problem(key, level)
        if problem is not None:
            raise ValueError(f"{os.path.join(project, settings.PYPROJECT)}: {_SEVERITY_TABLE}: {problem}")
    return levels


def _levels_by_name(severity: dict[str, str]) -> dict[str, str]:
    """Category name -> level for every category of the table: its default unless ``severity`` (by
    key) sets another."""
    return {c.name: severity.get(c.key, c.severity) for c in lvs_checks.CATEGORIES}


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
    severity: dict[str, str]       # --severity: category key -> level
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
    levels: dict[str, str] | None = None  # category name -> level, for every category of `counts`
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


def _check(component, request: _Request, project: str | None, severity: dict[str, str]):
    """full_optical_lvs with what the command line gave and the project's port symmetries and levels
    per category; its refusal of a tolerance is the option's usage error."""
    options = dict(request.check_options)
    if severity:
        options["severity"] = severity
    if project is not None:
        symmetries = settings.load_lvs_settings(project).port_symmetries
        if symmetries:
            options["port_symmetries"] = symmetries
    try:
        return full_optical_lvs(component, request.reference, **options)
    except ValueError as e:
        for name, hint in _TOLERANCE_OPTIONS.items():
            refusal = f"{full_optical_lvs.__name__}(): {name} "
            if name in request.check_options and str(e).startswith(refusal):
                raise typer.BadParameter(str(e).removeprefix(refusal), param_hint=hint) from None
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
    severity = {**_project_severity(project), **request.severity} if request.reference is not None else {}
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
                db = _check(component, request, project, severity)
                record = (lvs_reference.with_every_cell_port(records.layout(), component)
                          if records is not None else None)
            if write_reference is not None:
                outcome.warnings = lvs_reference.layout_warnings(db)
            assert report_path is not None
            gds_path = _save_outputs(component, db, report_path)
            levels = _levels_by_name(severity)
            outcome.counts, outcome.report, outcome.layout = _counts(db), report_path, gds_path
            # A category of the report that the table does not know fails the check, as a mismatch would.
            outcome.levels = {name: levels.get(name, "error") for name in outcome.counts}
            if request.png is not None:
                lvs_png.render_report(gds_path, db, request.png, cell=component.name, severity=levels)
            if request.png_items is not None:
                outcome.pictures, outcome.placeless = lvs_png.render_items(gds_path, db, request.png_items,
                                                                           cell=component.name)
            if request.json_file is not None:
                document = lvs_json.report_json(db, cell=request.cell, reference=request.reference,
                                                report=report_path, layout=gds_path, severity=levels)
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
    assert outcome.levels is not None
    mismatches = sum(n for name, n in outcome.counts.items() if outcome.levels[name] == "error")
    warnings = sum(outcome.counts.values()) - mismatches
    say(f"Optical LVS of {request.cell} against {request.reference}")
    say(_table(outcome.counts, outcome.levels))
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
    shown = f" ({warnings} warning{'s' if warnings != 1 else ''})" if warnings else ""
    if mismatches:
        say(f"{mismatches} mismatch{'es' if mismatches != 1 else ''}{shown}")
        return EXIT_MISMATCH
    say(f"no mismatch{shown}")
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
    rel_tol: Annotated[float, typer.Option(
        "--rel-tol", metavar="R",
        help="Numbers of the reference's instance settings equal the layout's within this fraction of the"
             " larger.")] = DEFAULT_REL_TOL,
    abs_tol: Annotated[float, typer.Option(
        "--abs-tol", metavar="A",
        help="... or within this difference, in each setting's own unit (a setting given as {value, tol}"
             " uses its tol).")] = DEFAULT_ABS_TOL,
    severity: Annotated[list[str] | None, typer.Option(
        "--severity", metavar="KEY=LEVEL",
        help="The level of a check category, e.g. near_misses=warning: error (fails the check), warning"
             " (shown only) or ignore (not checked); repeatable, over the project's"
             " severity table of pyproject.toml (tool.photonyx.lvs.severity).",
        show_default=False)] = None,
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
    next to it, and prints the item count and level of each report category: the
    four of optical_lvs, then those of the added checks that hold items.
    Open both in KLayout with: klayout CELL.gds -m CELL.lyrdb
    """
    check_options: dict[str, Any] = {"extra_checks": extra_checks, "match": match.value}
    for name, value in (("tolerance", tolerance), ("rel_tol", rel_tol), ("abs_tol", abs_tol)):
        if _given(context, name):
            check_options[name] = value
    request = _Request(cell, reference, output, pdk, check_options, _severity_options(severity or []), png,
                       png_items, json_file, write_reference, overwrite, strict)
    _check_arguments(request)
    try:
        outcome = _run(request)
    except typer.BadParameter:
        raise
    except Exception as e:  # interruptions and exit requests pass
        exits.fail(e, EXIT_ERROR)
    raise typer.Exit(_print_outcome(request, outcome))


app.command("lvs")(lvs)
