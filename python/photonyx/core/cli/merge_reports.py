"""``photonyx merge-reports DIR...``: the reports of the shards of one build or ``verify`` run
(``--shard K/N``, one per job of a CI matrix) joined into the one report an unsharded run writes,
and for ``verify`` the one JUnit file.

Every shard must be there exactly once, and no cell may be in two shards: a merge that would hide a
missing or doubled part of the build fails with one error line instead.
"""

from __future__ import annotations

import json
import os
import re
from pathlib import Path
from typing import Annotated, Any

import typer

from photonyx.core.cli import exits
from photonyx.core.cli.app import app

__all__ = ["merge_reports", "merge_shard_reports", "natural_key"]

_SHARD_NAME = re.compile(r"(build|verify)_report\.shard-(\d+)-of-(\d+)\.json")
_DIGITS = re.compile(r"[0-9]+")


def natural_key(name: str) -> tuple[Any, ...]:
    """The natural order of cell names the batch commands sort by: text runs by their UTF-8 bytes,
    runs of ASCII digits by their value, alternating from a (possibly empty) text run."""
    key: list[Any] = []
    at = 0
    for digits in _DIGITS.finditer(name):
        key += [name[at : digits.start()].encode("utf-8", "surrogatepass"), int(digits.group())]
        at = digits.end()
    key.append(name[at:].encode("utf-8", "surrogatepass"))
    return tuple(key)


def _shard_reports(folders: list[Path]) -> list[tuple[Path, dict[str, Any]]]:
    found = []
    for folder in folders:
        if not folder.is_dir():
            raise ValueError(f"{folder} is not a folder")
        reports = sorted(p for p in folder.iterdir() if _SHARD_NAME.fullmatch(p.name))
        if not reports:
            raise ValueError(
                f"{folder} holds no shard report (build_report.shard-K-of-N.json or verify_report.shard-K-of-N.json)"
            )
        for path in reports:
            try:
                report = json.loads(path.read_text(encoding="utf-8"))
            except (OSError, ValueError) as error:
                raise ValueError(f"{path} cannot be read as a build report: {error}") from None
            if not isinstance(report, dict) or not isinstance(report.get("shard"), dict):
                raise ValueError(f"{path} is no shard's build report")
            found.append((path, report))
    return found


def merge_shard_reports(folders: list[Path]) -> dict[str, Any]:
    """The report of the whole build from the shard reports in ``folders``; ValueError, saying
    what is wrong, when a shard is missing or given twice, the shards are of different splits or
    commands, or a cell is in two shards."""
    reports = _shard_reports(folders)
    first_path, first = reports[0]
    count = first["shard"]["count"]
    by_index: dict[int, Path] = {}
    for path, report in reports:
        shard = report["shard"]
        if shard["count"] != count:
            raise ValueError(f"{path} is a shard of {shard['count']}, {first_path} one of {count}: not one split")
        if report.get("command") != first.get("command"):
            raise ValueError(f"{path} is a report of {report.get('command')}, {first_path} of {first.get('command')}")
        if shard["index"] in by_index:
            raise ValueError(
                f"shard {shard['index']} of {count} is there twice: {by_index[shard['index']]} and {path}"
            )
        by_index[shard["index"]] = path
    missing = [k for k in range(1, count + 1) if k not in by_index]
    if missing:
        raise ValueError(f"shard{'s' if len(missing) > 1 else ''} {', '.join(map(str, missing))} of {count} missing")

    cells: list[dict[str, Any]] = []
    seen: dict[str, Path] = {}
    for path, report in reports:
        for cell in report["cells"]:
            if cell["name"] in seen:
                raise ValueError(f"cell {cell['name']!r} is in two shards: {seen[cell['name']]} and {path}")
            seen[cell["name"]] = path
            cells.append(cell)
    cells.sort(key=lambda cell: natural_key(cell["name"]))

    outcomes = [report["outcome"] for _, report in reports]
    merged = {key: value for key, value in first.items() if key != "shard"}
    if "shard" in first["arguments"]:
        merged["arguments"] = dict(first["arguments"], shard=None)
    merged["started"] = min(report["started"] for _, report in reports)
    merged["duration_seconds"] = max(report["duration_seconds"] for _, report in reports)
    # The worst ending stands for the build: an interruption, an error, a cell's request to exit, a
    # cell that gave nothing, then a stop.
    worst = ("interrupted", "error", "exit_requested", "no_outcome", "stopped")
    merged["outcome"] = next((o for o in worst if o in outcomes), outcomes[0])
    merged["exit_status"] = max(report["exit_status"] for _, report in reports)
    merged["error"] = next((report["error"] for _, report in reports if report.get("error")), None)
    # What every shard of a check lists alike (the categories, the references no cell takes) is the
    # first shard's.
    merged["totals"] = {key: sum(report["totals"][key] for _, report in reports) for key in first["totals"]}
    merged["cells"] = cells
    return merged


def merge_reports(
    dir: Annotated[list[Path], typer.Argument(  # noqa: A002 - the command line's DIR...
        metavar="DIR...",
        help="Folders holding shard reports (build_report.shard-K-of-N.json, or verify_report.shard-K-of-N.json),"
        " one or more each.", show_default=False)],
    output: Annotated[Path | None, typer.Option(
        "--output", "-o", help="Where the merged report goes (default: build_report.json, or verify_report.json "
        "for verify's shards, in the working directory).", show_default=False)] = None,
    junit: Annotated[Path | None, typer.Option(
        "--junit", help="For verify's shards: also write the merged results as one JUnit XML file.")] = None,
) -> None:  # fmt: skip
    """Join the reports of the shards of one build or verify run (--shard K/N) into one report, as an
    unsharded run writes it: every shard exactly once, no cell in two shards."""
    try:
        merged = merge_shard_reports(dir)
        is_check = merged.get("format") == "photonyx-verify"
        if junit is not None and not is_check:
            raise ValueError("--junit is for the shards of photonyx verify; these are build reports")
    except ValueError as error:
        exits.fail(error, exits.EXIT_FAILED)
    if output is None:
        output = Path("verify_report.json" if is_check else "build_report.json")
    text = json.dumps(merged, indent=2) + "\n"
    partial = output.with_name(f".{output.name}.partial")
    partial.write_text(text, encoding="utf-8")
    os.replace(partial, output)
    if junit is not None:
        from photonyx.core.cli.verify_junit import write_junit

        write_junit(merged, junit)
    typer.echo(f"{len(merged['cells'])} cells merged: {output}", err=True)


app.command(name="merge-reports")(merge_reports)
