"""Pictures of an optical LVS report: the checked cell with every report item's marker in place, drawn
without a display by KLayout's own layout view (``klayout.lay``), for CI logs, pull requests and
terminals where no viewer can be opened.

``render_report`` draws the whole cell with every item's geometry, one colour per category, and a
legend below it that names each category of the report with its item count. ``render_items`` draws
one zoomed picture per item that has geometry, captioned with the item's texts.

Both read the layout from a file (the GDSII that ``photonyx lvs`` writes next to the report) and take
the report database as ``optical_lvs`` returns it; the report's categories are taken as they come,
so a category that a later check adds is drawn and counted like the others.
"""

from __future__ import annotations

import os
import re
import textwrap
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import klayout.db as kdb
import klayout.lay as lay
import klayout.rdb as rdb

from photonyx.core import lvs_checks

__all__ = [
    "CATEGORY_COLOURS",
    "FALLBACK_COLOURS",
    "ItemPicture",
    "ReportPicture",
    "category_colours",
    "item_geometry",
    "render_items",
    "render_report",
]

CATEGORY_COLOURS: dict[str, int] = {category.name: category.colour for category in lvs_checks.CATEGORIES}
"""The colour (0xRRGGBB) of each category the check writes, from its table (``lvs_checks.CATEGORIES``)."""

FALLBACK_COLOURS = (0xC71585, 0x1E90FF, 0x2E8B57, 0xB8860B, 0x708090, 0xDC143C)
"""Colours of categories not in ``CATEGORY_COLOURS``, in the order the report lists them."""

BACKGROUND = 0xFFFFFF
FOREGROUND = 0x000000

_PAD = 24            # px around the layout
_LINE = 26           # px per line of text
_SWATCH = 12         # px: the legend's colour squares
_MIN_MARK = 14       # px: a marker smaller than this gets a square of this size around it
_RESOLUTION = 0.6    # KLayout's resolution: below 1 draws text larger than its default font
# At that resolution a text's letters stand 26 to 5 px above its anchor (descenders included), and
# each character is 14 px wide.
_TEXT_ANCHOR = 24    # px below the top of its line
_CHAR = 14           # px


@dataclass
class ReportPicture:
    """What ``render_report`` drew: the file, its size in pixels, the area of the layout it shows
    (µm), per category its colour and item count, and the pixel row where the legend begins."""

    path: Path
    width: int
    height: int
    box: kdb.DBox
    counts: dict[str, int]
    colours: dict[str, int]
    legend_top: int

    def pixel(self, x_um: float, y_um: float) -> tuple[int, int]:
        """The pixel (column, row from the top) at which the layout point (x, y) µm is drawn."""
        return _to_pixel(self.box, self.width, self.height, x_um, y_um)


@dataclass
class ItemPicture:
    """One item's picture: the file, the item's category and texts, and the area shown (µm)."""

    path: Path
    category: str
    texts: list[str]
    box: kdb.DBox
    width: int
    height: int

    def pixel(self, x_um: float, y_um: float) -> tuple[int, int]:
        return _to_pixel(self.box, self.width, self.height, x_um, y_um)


def _to_pixel(box: kdb.DBox, width: int, height: int, x_um: float, y_um: float) -> tuple[int, int]:
    column = (x_um - box.left) / box.width() * width
    row = (box.top - y_um) / box.height() * height
    return int(column), int(row)


def category_colours(names: Iterable[str]) -> dict[str, int]:
    """The colour of each category name: its own when ``CATEGORY_COLOURS`` has one, else the next
    of ``FALLBACK_COLOURS`` (cycling)."""
    colours: dict[str, int] = {}
    spare = 0
    for name in names:
        if name in colours:
            continue
        if name in CATEGORY_COLOURS:
            colours[name] = CATEGORY_COLOURS[name]
        else:
            colours[name] = FALLBACK_COLOURS[spare % len(FALLBACK_COLOURS)]
            spare += 1
    return colours


def _categories(db: rdb.ReportDatabase) -> dict[str, int]:
    """Category name -> item count, for every category of the report, in the report's order."""
    counts = {category.name(): 0 for category in db.each_category()}
    for item in db.each_item():
        counts[db.category_by_id(item.category_id()).name()] = counts.get(
            db.category_by_id(item.category_id()).name(), 0) + 1
    return counts


def item_geometry(item: rdb.RdbItem) -> list[Any]:
    """The item's values that have a place in the layout, as KLayout's µm objects: DBox, DPolygon,
    DEdge, DPath (an edge pair gives its two edges); texts and numbers are left out."""
    shapes: list[Any] = []
    for value in item.each_value():
        if value.is_box():
            shapes.append(value.box())
        elif value.is_polygon():
            shapes.append(value.polygon())
        elif value.is_path():
            shapes.append(value.path())
        elif value.is_edge():
            shapes.append(value.edge())
        elif value.is_edge_pair():
            pair = value.edge_pair()
            shapes += [pair.first, pair.second]
    return shapes


def _texts(item: rdb.RdbItem) -> list[str]:
    return [value.string() for value in item.each_value() if value.is_string()]


class _View:
    """A layout view without a display, showing one cell of a layout file, and the markers on it
    (held here: a marker vanishes when its object is released)."""

    def __init__(self, layout_file: str | os.PathLike[str], cell: str | None):
        self.view = lay.LayoutView()
        for key, value in (("background-color", f"#{BACKGROUND:06x}"), ("grid-visible", "false"),
                           ("grid-show-ruler", "true"), ("text-visible", "false")):
            self.view.set_config(key, value)
        index = self.view.load_layout(os.fspath(layout_file), True)
        cellview = self.view.cellview(index)
        if cell is not None and cellview.layout().cell(cell) is None:
            raise ValueError(f"{os.fspath(layout_file)} holds no cell {cell!r}")
        if cell is not None:
            cellview.cell = cellview.layout().cell(cell)
        self.cell = cellview.cell
        self.view.max_hier()
        self.markers: list[lay.Marker] = []

    def bbox(self) -> kdb.DBox:
        return self.cell.dbbox()

    def mark(self, shape: Any, colour: int, *, width: int = 2, fill: bool = False) -> None:
        marker = lay.Marker(self.view)
        marker.set(shape)
        marker.color = colour
        marker.frame_color = colour
        marker.line_width = width
        marker.vertex_size = 0
        marker.halo = 0
        marker.dither_pattern = 0 if fill else 1
        self.markers.append(marker)

    def label(self, text: str, x_um: float, y_um: float, colour: int) -> None:
        marker = lay.Marker(self.view)
        marker.set(kdb.DText(text, x_um, y_um))
        marker.color = colour
        marker.frame_color = colour
        marker.text_frame_enabled = False
        marker.halo = 0
        marker.vertex_size = 0
        self.markers.append(marker)

    def mark_item(self, shapes: Sequence[Any], colour: int, um_per_px: float, *, width: int = 3) -> None:
        """The item's shapes, each framed; one too small to see at this scale gets a square of
        ``_MIN_MARK`` pixels around it as well."""
        for shape in shapes:
            self.mark(shape, colour, width=width)
            box = shape.bbox()
            if max(box.width(), box.height()) < _MIN_MARK * um_per_px:
                half = _MIN_MARK * um_per_px / 2
                centre = box.center()
                self.mark(kdb.DBox(centre.x - half, centre.y - half, centre.x + half, centre.y + half), colour,
                          width=2)

    def save(self, path: Path, width: int, height: int, box: kdb.DBox) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        self.view.zoom_box(box)
        self.view.save_image_with_options(os.fspath(path), width, height, 1, 1, _RESOLUTION, box, False)


@dataclass
class _Frame:
    """A picture of ``width`` x ``height`` pixels showing the layout box ``box`` to scale."""

    box: kdb.DBox
    width: int
    height: int

    @property
    def um_per_px(self) -> float:
        return self.box.width() / self.width

    def point(self, column: float, row: float) -> tuple[float, float]:
        """The layout point (µm) drawn at the pixel (column, row from the top)."""
        return self.box.left + column * self.um_per_px, self.box.top - row * self.um_per_px

    def pixels(self, left: float, top: float, right: float, bottom: float) -> kdb.DBox:
        """The layout box (µm) drawn over these pixel bounds."""
        (x1, y1), (x2, y2) = self.point(left, bottom), self.point(right, top)
        return kdb.DBox(x1, y1, x2, y2)


def _frame(inner: kdb.DBox, inner_w: int, inner_h: int, left: int, top: int, right: int, bottom: int) -> _Frame:
    """The picture whose inner ``inner_w`` x ``inner_h`` pixels, after margins of the given pixels,
    show ``inner`` centred and to scale."""
    um_per_px = max(inner.width() / inner_w, inner.height() / inner_h, 1e-9)
    centre = inner.center()
    x1 = centre.x - (inner_w / 2 + left) * um_per_px
    y2 = centre.y + (inner_h / 2 + top) * um_per_px
    width, height = inner_w + left + right, inner_h + top + bottom
    return _Frame(kdb.DBox(x1, y2 - height * um_per_px, x1 + width * um_per_px, y2), width, height)


def _write_lines(view: _View, frame: _Frame, top: int, lines: Sequence[tuple[str, int, int | None]]) -> None:
    """Lines of text from the pixel row ``top`` down, each with a colour square when it has one."""
    for number, (text, colour, swatch) in enumerate(lines):
        row = top + number * _LINE
        column = _PAD
        if swatch is not None:
            view.mark(frame.pixels(column, row + 6, column + _SWATCH, row + 6 + _SWATCH), swatch, fill=True)
            column += _SWATCH + 8
        view.label(text, *frame.point(column, row + _TEXT_ANCHOR), colour)


def render_report(layout_file: str | os.PathLike[str], db: rdb.ReportDatabase, path: str | os.PathLike[str],
                  *, cell: str | None = None, title: str | None = None, width: int = 1200,
                  max_layout_height: int = 900, severity: Mapping[str, str] | None = None) -> ReportPicture:
    """Draws ``cell`` (default: the report's cell, else the layout's top cell) of ``layout_file``
    with the geometry of every item of ``db``, in its category's colour, and a legend below:
    ``title`` (default "Optical LVS of CELL: N mismatches"), then each category of the report
    with its colour and item count, and its level when ``severity`` (category name -> "error",
    "warning") gives one. Writes a PNG of ``width`` pixels to ``path``."""
    view = _View(layout_file, cell if cell is not None else (db.top_cell_name or None))
    counts = _categories(db)
    colours = category_colours(counts)
    total = sum(counts.values())
    title = title or f"Optical LVS of {view.cell.name}: {total} mismatch{'es' if total != 1 else ''}"
    levels = severity or {}
    legend = [(title, FOREGROUND, None)] + [
        (f"{name} ({levels[name]}): {count}" if name in levels else f"{name}: {count}", colours[name], colours[name])
        for name, count in counts.items()]

    inner = view.bbox()
    for item in db.each_item():
        for shape in item_geometry(item):
            inner += shape.bbox()
    if inner.empty():
        inner = kdb.DBox(-1, -1, 1, 1)
    inner_w = width - 2 * _PAD
    aspect = inner.height() / inner.width() if inner.width() > 0 else 1.0
    inner_h = max(60, min(max_layout_height, round(inner_w * aspect)))
    legend_h = _LINE * len(legend) + _PAD
    frame = _frame(inner, inner_w, inner_h, _PAD, _PAD, _PAD, _PAD + legend_h)

    for item in db.each_item():
        name = db.category_by_id(item.category_id()).name()
        view.mark_item(item_geometry(item), colours[name], frame.um_per_px)
    legend_top = _PAD + inner_h + _PAD
    _write_lines(view, frame, legend_top, legend)
    target = Path(path)
    view.save(target, frame.width, frame.height, frame.box)
    return ReportPicture(target, frame.width, frame.height, frame.box, counts, colours, legend_top)


def _slug(text: str) -> str:
    return re.sub(r"[^a-z0-9]+", "_", text.lower()).strip("_") or "item"


def _items(db: rdb.ReportDatabase) -> Iterator[tuple[int, str, rdb.RdbItem]]:
    for number, item in enumerate(db.each_item(), start=1):
        yield number, db.category_by_id(item.category_id()).name(), item


def render_items(layout_file: str | os.PathLike[str], db: rdb.ReportDatabase, folder: str | os.PathLike[str],
                 *, cell: str | None = None, width: int = 800, height: int = 600,
                 context: float = 2.0) -> tuple[list[ItemPicture], list[tuple[int, str]]]:
    """One picture per item of ``db`` that has geometry, zoomed on it (the item's box widened
    ``context`` times, at least 10 µm), with the item in its category's colour, the other items
    in theirs, and the item's category and texts as a caption; written to ``folder`` as
    ``NNN_<category>.png`` (NNN: the item's number in the report, from 001).

    Returns the pictures and, for items without geometry (e.g. a missing instance, which has no
    place in the layout), their numbers and categories."""
    view = _View(layout_file, cell if cell is not None else (db.top_cell_name or None))
    counts = _categories(db)
    colours = category_colours(counts)
    items = list(_items(db))
    digits = max(3, len(str(len(items))))
    pictures: list[ItemPicture] = []
    without: list[tuple[int, str]] = []
    caption_lines = 4
    caption_h = _LINE * caption_lines + _PAD
    columns = max(20, (width - 2 * _PAD) // _CHAR)
    for number, name, item in items:
        shapes = item_geometry(item)
        if not shapes:
            without.append((number, name))
            continue
        area = kdb.DBox()
        for shape in shapes:
            area += shape.bbox()
        size = max(area.width(), area.height(), 10.0 / context) * context
        centre = area.center()
        inner = kdb.DBox(centre.x - size / 2, centre.y - size / 2, centre.x + size / 2, centre.y + size / 2)
        frame = _frame(inner, width - 2 * _PAD, height - 2 * _PAD - caption_h, _PAD, _PAD + caption_h, _PAD, _PAD)
        view.markers.clear()
        for _, other_name, other in items:
            if other is not item:
                view.mark_item(item_geometry(other), colours[other_name], frame.um_per_px, width=1)
        view.mark_item(shapes, colours[name], frame.um_per_px, width=4)
        texts = _texts(item)
        lines: list[tuple[str, int, int | None]] = [(f"{name}: item {number} of {len(items)}", colours[name],
                                                     colours[name])]
        wrapped = [line for text in texts for line in textwrap.wrap(text, columns) or [""]]
        if len(wrapped) > caption_lines - 1:
            wrapped = wrapped[:caption_lines - 2] + [textwrap.shorten(" ".join(wrapped[caption_lines - 2:]), columns)]
        lines += [(text, FOREGROUND, None) for text in wrapped]
        _write_lines(view, frame, _PAD, lines)
        target = Path(folder) / f"{number:0{digits}d}_{_slug(name)}.png"
        view.save(target, frame.width, frame.height, frame.box)
        pictures.append(ItemPicture(target, name, texts, frame.box, frame.width, frame.height))
    return pictures, without

