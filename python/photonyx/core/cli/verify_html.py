"""The results of ``photonyx verify`` as one self-contained HTML page, for people: the summary table of
every cell (filtered by status with the buttons above it), and for each failing cell its counts,
every item's texts, the picture of the whole cell with every marker (as ``photonyx lvs --png`` draws
it) and each item's zoomed picture (as ``--png-items`` draws them).

Nothing on the page comes from the network: the styles and the script are inline, and the pictures
are PNG data URIs, read from the files the run drew when the page is written. The page opens from a
CI artefact or a mail attachment as it does from the build folder.

``draw_pictures`` is what a run calls for each failing cell while the cell's layout and report are at
hand; ``html_page`` and ``write_html`` take the run's report document (``verify_report.json``'s).
"""

from __future__ import annotations

import base64
import html
import itertools
import os
from pathlib import Path
from typing import Any

import klayout.rdb as rdb

from photonyx.core.cli import lvs_png, output_files

__all__ = ["draw_pictures", "html_page", "write_html"]

_STATUS_NAMES = {
    "clean": "clean",
    "mismatch": "mismatches",
    "error": "error",
    "no_reference": "no reference",
    "unchanged": "unchanged",
    "interrupted": "interrupted",
    "not_checked": "not checked",
}

_STYLE = """
:root { --ink: #1d232a; --muted: #5b6570; --line: #d6dbe0; --bg: #f6f7f9; --good: #1a7f37; --bad: #c62828;
        --warn: #9a6700; --other: #57606a; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: var(--ink);
       background: var(--bg); }
header, main { max-width: 1200px; margin: 0 auto; padding: 16px 24px; }
header { padding-top: 24px; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 18px; margin: 0 0 8px; display: flex; gap: 10px; align-items: center; flex-wrap: wrap; }
.meta { color: var(--muted); margin: 0 0 12px; }
.totals { display: flex; gap: 8px; flex-wrap: wrap; margin: 0; }
.badge { display: inline-block; padding: 1px 9px; border-radius: 10px; font-size: 12px; font-weight: 600;
         color: #fff; background: var(--other); white-space: nowrap; }
.badge.clean { background: var(--good); } .badge.mismatch, .badge.error, .badge.failing { background: var(--bad); }
.badge.no_reference, .badge.not_checked { background: var(--other); } .badge.unchanged { background: #3b6ea8; }
.badge.interrupted { background: var(--warn); }
.warnings { background: #fff8e1; border: 1px solid #f0d58c; border-radius: 6px; padding: 8px 14px; }
.warnings ul { margin: 4px 0; padding-left: 20px; }
#filters { display: flex; gap: 6px; flex-wrap: wrap; margin: 12px 0 8px; }
#filters button { font: inherit; padding: 4px 12px; border: 1px solid var(--line); border-radius: 14px;
                  background: #fff; cursor: pointer; }
#filters button[aria-pressed="true"] { background: var(--ink); color: #fff; border-color: var(--ink); }
table { border-collapse: collapse; background: #fff; }
#summary { width: 100%; border: 1px solid var(--line); }
th, td { padding: 5px 10px; border-bottom: 1px solid var(--line); text-align: left; vertical-align: top; }
th { background: #eef1f4; font-weight: 600; position: sticky; top: 0; }
td.count, th.count, td.seconds { text-align: right; font-variant-numeric: tabular-nums; }
td.count.zero { color: #b0b7be; }
tr.failing td:first-child { border-left: 3px solid var(--bad); }
#shown { color: var(--muted); margin: 6px 0 0; }
section.cell { background: #fff; border: 1px solid var(--line); border-radius: 6px; margin: 18px 0;
               padding: 14px 18px; }
.files { color: var(--muted); font-family: ui-monospace, SFMono-Regular, Menlo, monospace; font-size: 12px;
         margin: 0 0 10px; word-break: break-all; }
.error-text { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; white-space: pre-wrap;
              background: #fdecea; border-radius: 4px; padding: 8px 10px; }
.counts td, .counts th { padding: 3px 10px; }
figure { margin: 12px 0; }
figure img { max-width: 100%; border: 1px solid var(--line); }
ol.items { padding-left: 22px; }
ol.items li { margin: 0 0 14px; }
.swatch { display: inline-block; width: 11px; height: 11px; border-radius: 2px; margin-right: 6px;
          vertical-align: -1px; }
.item-texts { margin: 2px 0 6px; }
.item-texts div { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; font-size: 12.5px; }
.item-picture img { max-width: 480px; width: 100%; border: 1px solid var(--line); }
.note { color: var(--muted); font-style: italic; }
a { color: #0b57d0; }
"""

_SCRIPT = """
(function () {
  var rows = Array.prototype.slice.call(document.querySelectorAll('#summary tbody tr'));
  var buttons = Array.prototype.slice.call(document.querySelectorAll('#filters button'));
  var shown = document.getElementById('shown');
  function apply(filter) {
    var count = 0;
    rows.forEach(function (row) {
      var keep = filter === 'all' || (filter === 'failing' ? row.dataset.failing === 'true'
                                                            : row.dataset.status === filter);
      row.hidden = !keep;
      if (keep) count += 1;
    });
    buttons.forEach(function (b) { b.setAttribute('aria-pressed', String(b.dataset.filter === filter)); });
    shown.textContent = 'showing ' + count + ' of ' + rows.length + ' cells';
  }
  buttons.forEach(function (b) { b.addEventListener('click', function () { apply(b.dataset.filter); }); });
  apply('all');
})();
"""


def draw_pictures(layout_file: str | os.PathLike[str], db: rdb.ReportDatabase, picture: str | os.PathLike[str],
                  folder: str | os.PathLike[str], cell: str | None = None,
                  items_at_most: int = 200) -> tuple[str, list[dict[str, Any]]]:
    """Draws the whole cell with every item's marker to ``picture`` and one zoomed picture of each of
    the first ``items_at_most`` items with a place in the layout into ``folder``; returns the
    picture's path and, for each item picture, its item's ``number``, ``category`` and ``path``."""
    lvs_png.render_report(layout_file, db, picture, cell=cell)
    drawn = db if db.num_items() <= items_at_most else _first_items(db, items_at_most)
    pictures, _ = lvs_png.render_items(layout_file, drawn, folder, cell=cell)
    numbered = []
    for item_picture in pictures:
        number = int(item_picture.path.name.split("_", 1)[0])
        numbered.append({"number": number, "category": item_picture.category, "path": os.fspath(item_picture.path)})
    return os.fspath(picture), numbered


def _first_items(db: rdb.ReportDatabase, count: int) -> rdb.ReportDatabase:
    """A copy of ``db`` with its categories and cells and only its first ``count`` items."""
    copy = rdb.ReportDatabase(db.name())
    copy.top_cell_name = db.top_cell_name
    categories = {c.rdb_id(): copy.create_category(c.name()) for c in db.each_category()}
    cells = {c.rdb_id(): copy.create_cell(c.name()) for c in db.each_cell()}
    for item in itertools.islice(db.each_item(), count):
        made = copy.create_item(cells[item.cell_id()], categories[item.category_id()])
        for value in item.each_value():
            made.add_value(value)
    return copy


def _e(value: Any) -> str:
    return html.escape(str(value), quote=True)


def _colour(value: int) -> str:
    return f"#{int(value):06x}"


def _data_uri(path: str | None) -> str | None:
    if not path:
        return None
    try:
        data = Path(path).read_bytes()
    except OSError:
        return None
    return "data:image/png;base64," + base64.b64encode(data).decode("ascii")


def _plural(n: int, one: str, many: str) -> str:
    return f"{n} {one if n == 1 else many}"


def _shown_status(cell: dict[str, Any]) -> str:
    """What the cell's result is: an unchanged cell stands for its last result."""
    if cell["status"] == "unchanged":
        return cell.get("last_status") or "clean"
    return cell["status"]


def _badge(status: str, text: str | None = None) -> str:
    return f'<span class="badge {_e(status)}">{_e(text or _STATUS_NAMES.get(status, status))}</span>'


def _status_cell(cell: dict[str, Any]) -> str:
    status = cell["status"]
    if status == "unchanged":
        last = cell.get("last_status") or "clean"
        return _badge("unchanged") + " " + _badge(last)
    if status == "no_reference" and cell.get("failing"):
        return _badge("failing", "no reference")
    return _badge(status)


def _files(cell: dict[str, Any]) -> str:
    lines = [f"{label}: {cell[key]}" for label, key in (("reference", "reference"), ("report", "report"),
                                                          ("layout", "layout"), ("log", "log")) if cell.get(key)]
    if cell.get("report") and cell.get("layout"):
        lines.append(f"view: klayout {cell['layout']} -m {cell['report']}")
    return "<br>".join(_e(line) for line in lines)


def _summary_table(document: dict[str, Any], columns: list[str]) -> str:
    head = "".join(f'<th class="count" data-category="{_e(name)}">{_e(name)}</th>' for name in columns)
    rows = []
    for number, cell in enumerate(document["cells"]):
        counts = cell.get("counts") or {}
        count_cells = []
        for name in columns:
            n = counts.get(name)
            shown = "" if n is None else str(n)
            count_cells.append(f'<td class="count{" zero" if not n else ""}" data-category="{_e(name)}">{shown}</td>')
        mismatches = "" if cell.get("mismatches") is None else str(cell["mismatches"])
        seconds = "" if cell.get("seconds") is None else f"{cell['seconds']:.2f}"
        failing = bool(cell.get("failing"))
        name = _e(cell["name"])
        link = f'<a href="#cell-{number}">{name}</a>' if failing else name
        rows.append(
            f'<tr id="row-{number}" class="{"failing" if failing else ""}" data-status="{_e(cell["status"])}"'
            f' data-failing="{"true" if failing else "false"}" data-name="{name}">'
            f'<td class="name">{link}</td><td class="folder">{_e(cell.get("folder") or "")}</td>'
            f'<td class="status">{_status_cell(cell)}</td><td class="count mismatches">{mismatches}</td>'
            + "".join(count_cells) + f'<td class="seconds">{seconds}</td></tr>')
    return (f'<table id="summary"><thead><tr><th>cell</th><th>folder</th><th>status</th>'
            f'<th class="count">mismatches</th>{head}<th class="count">seconds</th></tr></thead>'
            f'<tbody>{"".join(rows)}</tbody></table>')


def _filters(document: dict[str, Any]) -> str:
    cells = document["cells"]
    buttons = [("all", "all", len(cells)), ("failing", "failing", sum(1 for c in cells if c.get("failing")))]
    for status, name in _STATUS_NAMES.items():
        n = sum(1 for c in cells if c["status"] == status)
        if n:
            buttons.append((status, name, n))
    return '<nav id="filters" aria-label="filter the cells by status">' + "".join(
        f'<button type="button" data-filter="{_e(key)}" aria-pressed="false">{_e(name)} ({n})</button>'
        for key, name, n in buttons) + "</nav>"


def _details(number: int, cell: dict[str, Any], colours: dict[str, str]) -> str:
    status = _shown_status(cell)
    parts = [f'<section class="cell" id="cell-{number}" data-status="{_e(cell["status"])}"'
             f' data-name="{_e(cell["name"])}">']
    if status == "error" or cell["status"] == "interrupted":
        error = cell.get("error") or {}
        kind = str(error.get("type", "")).rsplit(".", 1)[-1]
        parts.append(f'<h2>{_e(cell["name"])} {_badge(cell["status"])}</h2>')
        parts.append(f'<p class="files">{_files(cell)}</p>')
        parts.append(f'<div class="error-text">{_e(kind)}: {_e(error.get("message", ""))}</div>')
    elif status == "no_reference":
        parts.append(f'<h2>{_e(cell["name"])} {_badge("failing", "no reference")}</h2>')
        parts.append('<p>No reference netlist was found for this cell, and --require-references asks every'
                     ' cell to have one.</p>')
    else:
        mismatches = cell.get("mismatches") or 0
        extra = " " + _badge("unchanged") if cell["status"] == "unchanged" else ""
        parts.append(f'<h2>{_e(cell["name"])} {_badge("mismatch", _plural(mismatches, "mismatch", "mismatches"))}'
                     f'{extra}</h2>')
        parts.append(f'<p class="files">{_files(cell)}</p>')
        counts = cell.get("counts") or {}
        rows = "".join(f'<tr data-category="{_e(name)}"><td><span class="swatch" style="background:'
                       f'{colours.get(name, "#708090")}"></span>{_e(name)}</td><td class="count">{n}</td></tr>'
                       for name, n in counts.items() if n)
        parts.append(f'<table class="counts"><thead><tr><th>category</th><th class="count">items</th></tr></thead>'
                     f'<tbody>{rows}</tbody></table>')
        picture = _data_uri(cell.get("picture"))
        if picture:
            parts.append(f'<figure><img class="whole" alt="{_e(cell["name"])} with every marker" src="{picture}">'
                         f'</figure>')
        elif cell.get("picture_error"):
            parts.append(f'<p class="note">The picture could not be drawn: {_e(cell["picture_error"])}</p>')
        else:
            parts.append('<p class="note">No picture of this result: it was found by a run that drew none.</p>')
        pictures = {p["number"]: p for p in cell.get("item_pictures") or []}
        items = []
        for number_in_report, item in enumerate(cell.get("items") or [], start=1):
            texts = "".join(f"<div>{_e(t)}</div>" for t in item.get("texts") or [])
            swatch = colours.get(item["category"], "#708090")
            shown = ""
            if number_in_report in pictures:
                uri = _data_uri(pictures[number_in_report]["path"])
                if uri:
                    shown = (f'<div class="item-picture"><img alt="item {number_in_report}: '
                             f'{_e(item["category"])}" src="{uri}"></div>')
            items.append(f'<li value="{number_in_report}" data-category="{_e(item["category"])}"><span class="swatch"'
                         f' style="background:{swatch}"></span><b>{_e(item["category"])}</b>'
                         f'<div class="item-texts">{texts}</div>{shown}</li>')
        limit = cell.get("item_pictures_at_most")
        if limit is not None and len(items) > limit:
            items.append(f'<p class="note">Zoomed pictures of the first {limit} items only; the picture of the whole'
                         f' cell shows every marker.</p>')
        parts.append(f'<ol class="items">{"".join(items)}</ol>')
    parts.append("</section>")
    return "".join(parts)


def html_page(document: dict[str, Any]) -> str:
    """The report ``document`` (verify_report.json's) as one HTML page, pictures embedded."""
    cells = document["cells"]
    colours = {c["name"]: _colour(c["colour"]) for c in document.get("categories", [])}
    in_order = [c["name"] for c in document.get("categories", [])]
    seen = {name for cell in cells for name, n in (cell.get("counts") or {}).items() if n}
    columns = [name for name in in_order if name in seen] + sorted(seen - set(in_order))
    totals = document.get("totals", {})
    failing = sum(1 for c in cells if c.get("failing"))
    badges = [_badge("failing", f"{failing} failing")] if failing else [_badge("clean", "nothing failing")]
    for status, name in _STATUS_NAMES.items():
        n = totals.get(status, 0)
        if n:
            badges.append(_badge(status, f"{n} {name}"))
    meta = [f"{len(cells)} cells", f"root {document.get('root', '')}"]
    if document.get("pdk"):
        meta.append(f"PDK {document['pdk']}")
    meta += [f"started {document.get('started', '')}", f"{document.get('duration_seconds') or 0:.1f} s"]
    if document.get("outcome") not in (None, "completed"):
        meta.append(f"run {document['outcome']}")
    warnings = ""
    if document.get("unused_references"):
        listed = "".join(f"<li><code>{_e(u['path'])}</code> {_e(u['why'])}</li>" for u in document["unused_references"])
        warnings = (f'<section class="warnings" id="unused-references"><b>Reference files that no cell takes</b>'
                    f'<ul>{listed}</ul></section>')
    details = "".join(_details(number, cell, colours) for number, cell in enumerate(cells) if cell.get("failing"))
    title = f"photonyx verify: {len(cells)} cells, {failing} failing"
    return (
        "<!DOCTYPE html>\n"
        f'<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,'
        f' initial-scale=1"><title>{_e(title)}</title><style>{_STYLE}</style></head><body>'
        f'<header><h1>photonyx verify</h1><p class="meta">{" · ".join(_e(m) for m in meta)}</p>'
        f'<p class="totals" id="totals">{" ".join(badges)}</p></header>'
        f"<main>{warnings}{_filters(document)}{_summary_table(document, columns)}"
        f'<p id="shown"></p>{details}</main><script>{_SCRIPT}</script></body></html>\n'
    )


def write_html(document: dict[str, Any], path: str | os.PathLike[str]) -> None:
    """Writes ``html_page(document)`` to ``path`` (UTF-8, folders made): a regular file replaced whole,
    anything else (a device, a FIFO, a link) written through (``output_files``)."""
    output_files.write_text(path, html_page(document))
