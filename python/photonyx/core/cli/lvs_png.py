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

import itertools
import math
import os
import re
import textwrap
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import klayout.db as kdb
import klayout.lay as lay
import klayout.rdb as rdb

from photonyx.core import lvs_checks

__all__ = [
    "CATEGORY_COLOURS",
    "GREYS",
    "MIN_CONTRAST",
    "FALLBACK_COLOURS",
    "ItemPicture",
    "ReportPicture",
    "category_colours",
    "colour_distance",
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
LABEL = 0x303030      # instance and port names: no category's colour
GREYS = (0xB4B4B4, 0x8C8C8C, 0xCDCDCD, 0x6E6E6E, 0xA0A0A0)
"""What a layer is drawn in instead of its own colour when that colour is too close to a category's."""

MIN_CONTRAST = 110.0
"""The least distance (a weighted RGB distance, 0 to about 765) between a category's colour and any
layer's colour in a picture."""

_PAD = 24            # px around the layout
_LINE = 26           # px per line of text
_SWATCH = 12         # px: the legend's colour squares
_MIN_MARK = 14       # px: a marker smaller than this gets a ring of this diameter around it
_RING_STEP = 5       # px: each further small marker on one spot gets a ring this much wider
_MAX_SHIFTS = 3      # markers on one place set apart at most this many steps
_SCALE_H = 34        # px: the band below the layout holding the scale bar
_RESOLUTION = 0.6    # KLayout's resolution: below 1 draws text larger than its default font, and
                     # lines wider: a line width of 1 is drawn 2 px wide, 2 about 3.5 px
# At that resolution a text's letters stand 26 to 5 px above its anchor (descenders included), and
# each character is 15 px wide (measured: 32 characters span 478 px).
_TEXT_ANCHOR = 24    # px below the top of its line
_CHAR = 15           # px
_NAME_KEY = 1        # the property key of an instance's name in the layout file (layokit's PROPID.NAME)
_ENDPOINT = re.compile(r"'([^',]+),([^']+)'")
_INSTANCE = re.compile(r"[Ii]nstance '([^']+)'")
_QUOTED = re.compile(r"'([^']+)'")


@dataclass
class ReportPicture:
    """What ``render_report`` drew: the file, its size in pixels, the area of the layout it shows
    (µm), per category of the report its item count, per category it drew (those with items) its
    colour, the pixel row where the legend begins, the colour of each layer, and the scale bar
    (its first and last pixel column, its row, its length in µm)."""

    path: Path
    width: int
    height: int
    box: kdb.DBox
    counts: dict[str, int]
    colours: dict[str, int]
    legend_top: int
    layer_colours: dict[str, int]
    scale_bar: tuple[int, int, int, float]

    def pixel(self, x_um: float, y_um: float) -> tuple[int, int]:
        """The pixel (column, row from the top) at which the layout point (x, y) µm is drawn."""
        return _to_pixel(self.box, self.width, self.height, x_um, y_um)


@dataclass
class ItemPicture:
    """One item's picture: the file, the item's category and texts, the area shown (µm), its size,
    the caption's lines and the pixel row where the layout below them begins, and the instances the
    item names."""

    path: Path
    category: str
    texts: list[str]
    box: kdb.DBox
    width: int
    height: int
    caption: list[str]
    caption_bottom: int
    instances: list[str]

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


def colour_distance(a: int, b: int) -> float:
    """A distance of two colours that follows the eye better than plain RGB ("redmean")."""
    r1, g1, b1 = a >> 16 & 255, a >> 8 & 255, a & 255
    r2, g2, b2 = b >> 16 & 255, b >> 8 & 255, b & 255
    mean = (r1 + r2) / 2
    dr, dg, db = r1 - r2, g1 - g2, b1 - b2
    return ((2 + mean / 256) * dr * dr + 4 * dg * dg + (2 + (255 - mean) / 256) * db * db) ** 0.5


def _categories(db: rdb.ReportDatabase) -> dict[str, int]:
    """Category name -> item count, for every category of the report, in the report's order."""
    counts = {category.name(): 0 for category in db.each_category()}
    for item in db.each_item():
        name = db.category_by_id(item.category_id()).name()
        counts[name] = counts.get(name, 0) + 1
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


_NO_CONNECTION = "ERROR_NO_CONNECTION"


def _named_ports(texts: Sequence[str], shapes: Sequence[Any]) -> list[tuple[str, kdb.DPoint]]:
    """The endpoints the item's first text names ('instance,port'), each at the place of its port in
    the item's geometry: the two ends of a connection marker or the two edges of a pair; for the one
    edge of a single port, the first name the text quotes (a cell port's, or an instance port's)."""
    if not texts:
        return []
    names = [f"{m.group(1)},{m.group(2)}" for m in _ENDPOINT.finditer(texts[0])]
    places: list[kdb.DPoint] = []
    for shape in shapes:
        if isinstance(shape, kdb.DPolygon) and shape.num_points_hull() == 4:
            p = list(shape.each_point_hull())
            # the marker spans two cross-lines: the first two points and the last two
            places += [kdb.DPoint((p[0].x + p[1].x) / 2, (p[0].y + p[1].y) / 2),
                       kdb.DPoint((p[2].x + p[3].x) / 2, (p[2].y + p[3].y) / 2)]
        elif isinstance(shape, kdb.DEdge):
            places.append(kdb.DPoint((shape.p1.x + shape.p2.x) / 2, (shape.p1.y + shape.p2.y) / 2))
    if len(places) == 1:
        # one port: the first name the text gives (a cell port's), past the placeholder of an open
        # port's connection, which names no port
        quoted = [m.group(1) for m in _QUOTED.finditer(texts[0]) if m.group(1) != _NO_CONNECTION]
        return [(quoted[0], places[0])] if quoted else []
    if len(places) < len(names) or not names:
        return []
    if len(names) == 1 and len(places) == 2:  # a connection whose other end is a placeholder
        return []
    return list(zip(names, places[:len(names)], strict=True))


def _instances_named(texts: Sequence[str]) -> list[str]:
    """The instances the item's texts name, in order of appearance, each once."""
    found: list[str] = []
    for text in texts:
        for match in itertools.chain(_INSTANCE.finditer(text), _ENDPOINT.finditer(text)):
            name = match.group(1)
            if name not in found and name != _NO_CONNECTION:
                found.append(name)
    return found


class _Grid:
    """Boxes found by the area they meet, without looking at the others: each box is filed under the
    cells it covers of the finest of a few grids (each 16 times coarser than the one before) on which
    it covers at most a few cells, so that a query looks at the boxes near the area, large or small."""

    _SPREAD = 16
    _LEVELS = 6

    def __init__(self, boxes: Sequence[kdb.DBox], cell: float):
        self.cell = max(cell, 1e-6)
        self.boxes = boxes
        self.levels: list[dict[tuple[int, int], list[int]]] = [{} for _ in range(self._LEVELS)]
        self.huge: list[int] = []
        for k, box in enumerate(boxes):
            if box.empty():
                continue
            for level, cells in enumerate(self.levels):
                x1, y1, x2, y2 = self._span(box, level)
                if (x2 - x1 + 1) * (y2 - y1 + 1) <= self._SPREAD:
                    for x in range(x1, x2 + 1):
                        for y in range(y1, y2 + 1):
                            cells.setdefault((x, y), []).append(k)
                    break
            else:
                self.huge.append(k)

    def _span(self, box: kdb.DBox, level: int) -> tuple[int, int, int, int]:
        c = self.cell * 16**level
        return (math.floor(box.left / c), math.floor(box.bottom / c), math.floor(box.right / c),
                math.floor(box.top / c))

    def _candidates(self, area: kdb.DBox) -> Iterator[int]:
        yield from self.huge
        for level, cells in enumerate(self.levels):
            if not cells:
                continue
            x1, y1, x2, y2 = self._span(area, level)
            if (x2 - x1 + 1) * (y2 - y1 + 1) > len(cells):
                keys: Iterable[tuple[int, int]] = [k for k in cells if x1 <= k[0] <= x2 and y1 <= k[1] <= y2]
            else:
                keys = ((x, y) for x in range(x1, x2 + 1) for y in range(y1, y2 + 1))
            for key in keys:
                yield from cells.get(key, ())

    def meeting(self, area: kdb.DBox, *, limit: int | None = None,
                accept: Callable[[int], bool] | None = None) -> list[int]:
        """The boxes that touch ``area`` (and that ``accept`` takes, when given), in their order;
        with ``limit``, no more than that many, whichever are found first."""
        found: set[int] = set()
        for k in self._candidates(area):
            if k in found or not self.boxes[k].touches(area) or (accept is not None and not accept(k)):
                continue
            found.add(k)
            if limit is not None and len(found) >= limit:
                break
        return sorted(found)


class _View:
    """A layout view without a display, showing one cell of a layout file, and the markers on it
    (held here: a marker vanishes when its object is released)."""

    def __init__(self, layout_file: str | os.PathLike[str], cell: str | None):
        self.view = lay.LayoutView()
        for key, value in (("background-color", f"#{BACKGROUND:06x}"), ("grid-visible", "false"),
                           ("grid-show-ruler", "false"), ("text-visible", "false")):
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
        self._pending: list[tuple[Any, int, int, int, str | None]] = []
        self._instances: list[tuple[str, kdb.DBox]] | None = None
        self._instance_grid: _Grid | None = None

    def bbox(self) -> kdb.DBox:
        return self.cell.dbbox()

    def keep_apart_from(self, colours: Iterable[int]) -> dict[str, int]:
        """Draws every layer whose colour comes closer than MIN_CONTRAST to one of ``colours`` in
        the first of GREYS that does not; returns each layer's colour as drawn."""
        colours = list(colours)
        drawn: dict[str, int] = {}
        it = self.view.begin_layers()
        while not it.at_end():
            props = it.current()
            colour = props.eff_fill_color(True) & 0xFFFFFF
            if any(colour_distance(colour, c) < MIN_CONTRAST for c in colours):
                colour = next((g for g in GREYS if all(colour_distance(g, c) >= MIN_CONTRAST for c in colours)),
                              GREYS[0])
                props.fill_color = props.frame_color = colour
                self.view.set_layer_properties(it, props)
            drawn[props.source] = colour
            it.next()
        return drawn

    def widest_child(self) -> float:
        """The width (µm) of the widest cell the shown cell places: no instance box is wider, but
        for a magnified placement."""
        layout = self.cell.layout()
        return max((layout.cell(index).dbbox().width() for index in self.cell.each_child_cell()), default=0.0)

    def instances(self) -> tuple[list[tuple[str, kdb.DBox]], _Grid]:
        """The cell's named instances (the names the layout file stores) with their boxes, and a
        grid of them; read once."""
        if self._instances is None or self._instance_grid is None:
            found = []
            for inst in self.cell.each_inst():
                name = inst.property(_NAME_KEY)
                if isinstance(name, str) and name:
                    found.append((name, inst.dbbox()))
            boxes = [box for _, box in found]
            typical = sorted(max(b.width(), b.height()) for b in boxes)[len(boxes) // 2] if boxes else 1.0
            self._instances, self._instance_grid = found, _Grid(boxes, typical)
        return self._instances, self._instance_grid

    def mark(self, shape: Any, colour: int, *, width: int = 2, fill: bool = False, solid: bool = False) -> None:
        """A marker over what was marked before (0: solid; 1: hollow; 5: a sparse dither that lets
        what lies below show through)."""
        self._pending.append((shape, colour, width, 0 if solid else (5 if fill else 1), None))

    def label(self, text: str, x_um: float, y_um: float, colour: int) -> None:
        self._pending.append((kdb.DText(text, x_um, y_um), colour, 1, 1, text))

    def clear(self) -> None:
        self._pending.clear()
        self.markers.clear()

    def _place_markers(self) -> None:
        # The view stacks markers by their colour, not by the order they were made in (a brighter
        # colour over a darker one; white over everything), so no order of making keeps a marker
        # over another: markers are outlined and ringed instead (_draw_markers).
        self.markers.clear()
        for shape, colour, width, dither, text in self._pending:
            marker = lay.Marker(self.view)
            marker.set(shape)
            marker.color = colour
            marker.frame_color = colour
            marker.line_width = width
            marker.vertex_size = 0
            if text is None:
                marker.halo = 0
                marker.dither_pattern = dither
            else:
                # With its halo (the view's default) a text stays visible over filled markers;
                # without, the view draws it under them.
                marker.text_frame_enabled = False
            self.markers.append(marker)

    def save(self, path: Path, width: int, height: int, box: kdb.DBox) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        self._place_markers()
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


@dataclass
class _Marker:
    shapes: list[Any]
    colour: int
    box: kdb.DBox
    width: int


def _meets(marker: _Marker, area: kdb.DBox) -> bool:
    """Whether some shape of the marker itself, not only its box, reaches into ``area``: a long
    connection across the cell passes by most views its box covers."""
    for shape in marker.shapes:
        if isinstance(shape, kdb.DBox):
            if shape.touches(area):
                return True
        elif isinstance(shape, kdb.DEdge):
            if shape.clipped(area) is not None:
                return True
        elif isinstance(shape, kdb.DPath):
            if shape.polygon().touches(area):
                return True
        elif shape.touches(area):
            return True
    return False


def _across(marker: _Marker) -> tuple[float, float]:
    """A unit vector across the marker's length: across the line between a connection's two ports,
    else across the longer side of its box."""
    shape = marker.shapes[0]
    if isinstance(shape, kdb.DPolygon) and shape.num_points_hull() == 4:
        p = list(shape.each_point_hull())
        dx, dy = (p[2].x + p[3].x - p[0].x - p[1].x) / 2, (p[2].y + p[3].y - p[0].y - p[1].y) / 2
        length = math.hypot(dx, dy)
        if length > 0:
            return -dy / length, dx / length
    return (0.0, -1.0) if marker.box.width() >= marker.box.height() else (1.0, 0.0)


def _draw_markers(view: _View, frame: _Frame, markers: Sequence[_Marker]) -> None:
    """Draws the markers so that none hides another: each outlined in its colour and filled (with a
    sparse dither) only where it meets no other, so that crossing outlines leave both colours in
    sight; a marker too small to see gets a ring, wider for each further small marker on the same
    spot, so that each colour shows as a ring of its own."""
    px = frame.um_per_px
    boxes = [m.box for m in markers]
    grid = _Grid(boxes, max(_MIN_MARK * px * 2, 1e-6))
    order = sorted(range(len(markers)), key=lambda k: -(boxes[k].width() * boxes[k].height()))
    drawn: set[int] = set()
    ring_spots: dict[tuple[int, int], int] = {}
    for k in order:
        marker = markers[k]
        near = marker.box.enlarged(_MIN_MARK * px, _MIN_MARK * px)
        meeting = grid.meeting(near, limit=1, accept=lambda j, k=k: j != k)
        # Over markers drawn before it, a marker moves by a few pixels (the view would stack a
        # brighter colour over it otherwise): the two outlines run side by side. A few steps are
        # enough; counting them all would cost each of many long markers the whole lot.
        below = len(grid.meeting(near, limit=_MAX_SHIFTS, accept=lambda j, k=k: j != k and j in drawn))
        across = _across(marker)
        shift = kdb.DCplxTrans(1, 0, False, 5 * below * px * across[0], 5 * below * px * across[1])
        drawn.add(k)
        for shape in marker.shapes:
            placed = shape.transformed(shift) if below else shape
            view.mark(placed, marker.colour, width=marker.width, fill=not meeting and not isinstance(shape, kdb.DEdge))
            box = shape.bbox()
            if max(box.width(), box.height()) >= _MIN_MARK * px:
                continue
            centre = box.center()
            spot = (round(centre.x / (2 * _MIN_MARK * px)), round(centre.y / (2 * _MIN_MARK * px)))
            radius = (_MIN_MARK / 2 + _RING_STEP * ring_spots.get(spot, 0)) * px
            ring_spots[spot] = ring_spots.get(spot, 0) + 1
            ring = kdb.DPolygon.ellipse(kdb.DBox(centre.x - radius, centre.y - radius, centre.x + radius,
                                                 centre.y + radius), 32)
            view.mark(ring, marker.colour, width=1)


class _Labels:
    """Where names stand in one picture: a name that would overlap one written before moves down a
    line until it stands free (or gives up after a few lines)."""

    def __init__(self, view: _View, frame: _Frame):
        self.view, self.frame = view, frame
        self.taken: list[tuple[float, float, float, float]] = []
        self.written: dict[str, list[tuple[float, float]]] = {}

    def put(self, text: str, x_um: float, y_um: float) -> None:
        px = self.frame.um_per_px
        anchors = self.written.setdefault(text, [])
        if any(abs(x - x_um) < 2 * _LINE * px and abs(y - y_um) < 2 * _LINE * px for x, y in anchors):
            return  # the same name at the same place (two items of one joint)
        anchors.append((x_um, y_um))
        width, height = len(text) * _CHAR * px, (_LINE - 4) * px
        # A port at the picture's edge keeps its name inside it rather than half cut off.
        area = self.frame.box
        x_um = max(area.left, min(x_um, area.right - width - 4 * px))
        y_um = max(area.bottom, min(y_um, area.top - (_LINE + 4) * px))  # the glyphs rise past ``height``
        for _ in range(6):
            box = (x_um, y_um, x_um + width, y_um + height)
            if not any(b[0] < box[2] and box[0] < b[2] and b[1] < box[3] and box[1] < b[3] for b in self.taken):
                break
            y_um -= _LINE * px
        self.taken.append((x_um, y_um, x_um + width, y_um + height))
        self.view.label(text, x_um, y_um, LABEL)


def _label_ports(labels: _Labels, named: Iterable[tuple[str, kdb.DPoint]]) -> None:
    px = labels.frame.um_per_px
    for name, place in named:
        labels.put(name, place.x + 6 * px, place.y + 6 * px)


def _label_instances(view: _View, labels: _Labels, area: kdb.DBox) -> None:
    """Each named instance in ``area`` whose box holds its name at this scale, named at its centre."""
    px = labels.frame.um_per_px
    if view.widest_child() < 3 * _CHAR * px:
        return  # no instance is wide enough for a name at this scale: none need be read
    instances, grid = view.instances()
    for k in grid.meeting(area):
        name, box = instances[k]
        if len(name) * _CHAR * px > box.width():
            continue
        centre = box.center()
        left = centre.x - len(name) * _CHAR * px / 2
        if left < area.left or left + len(name) * _CHAR * px > area.right:
            continue  # its centre lies near or beyond the picture's edge: the name would be cut
        labels.put(name, left, centre.y - 8 * px)


def _nice_length(most: float) -> float:
    """The longest of 1, 2, 5 x 10^k µm not above ``most``."""
    if most <= 0:
        return 0.0
    power = 10 ** math.floor(math.log10(most))
    return next(step * power for step in (5, 2, 1) if step * power <= most)


def _scale_bar(view: _View, frame: _Frame, row: int) -> tuple[int, int, int, float]:
    """A bar of a round length in µm, about a fifth of the picture wide, from the left margin at
    pixel ``row``, with its length written beside it."""
    length = _nice_length(frame.width / 5 * frame.um_per_px)
    pixels = max(1, round(length / frame.um_per_px))
    view.mark(frame.pixels(_PAD, row - 2, _PAD + pixels, row + 2), FOREGROUND, width=1, solid=True)
    for end in (_PAD, _PAD + pixels):
        view.mark(frame.pixels(end - 1, row - 7, end + 1, row + 7), FOREGROUND, width=1, solid=True)
    text = f"{length:g} µm"
    view.label(text, *frame.point(_PAD + pixels + 12, row + 8), FOREGROUND)
    return _PAD, _PAD + pixels, row, length


def _band(view: _View, frame: _Frame, top: int, bottom: int) -> None:
    """Paints the rows [top, bottom) of the picture in the background colour over the layout and
    every marker (white stacks over every colour), so that text there stands on nothing: only texts,
    drawn with their halo after all markers, show over it."""
    view.mark(frame.pixels(-2, top, frame.width + 2, bottom), BACKGROUND, width=1, solid=True)


def _write_lines(view: _View, frame: _Frame, top: int, lines: Sequence[tuple[str, int, int | None]]) -> None:
    """Lines of text from the pixel row ``top`` down, each with a colour square when it has one."""
    for number, (text, colour, swatch) in enumerate(lines):
        row = top + number * _LINE
        column = _PAD
        if swatch is not None:
            view.mark(frame.pixels(column, row + 6, column + _SWATCH, row + 6 + _SWATCH), swatch, solid=True)
            column += _SWATCH + 8
        view.label(text, *frame.point(column, row + _TEXT_ANCHOR), colour)


def _wrap(texts: Iterable[str], columns: int) -> list[str]:
    """Each text wrapped at ``columns`` characters, long words broken: nothing is left out."""
    return [line for text in texts for line in textwrap.wrap(text, columns, break_long_words=True,
                                                             break_on_hyphens=False) or [""]]


def _item_markers(db: rdb.ReportDatabase,
                  colours: dict[str, int]) -> list[tuple[int, str, rdb.RdbItem, _Marker | None]]:
    """Each item with its number (from 1), category, and its marker (None: no place in the layout)."""
    found: list[tuple[int, str, rdb.RdbItem, _Marker | None]] = []
    for number, item in enumerate(db.each_item(), start=1):
        name = db.category_by_id(item.category_id()).name()
        shapes = item_geometry(item)
        if not shapes:
            found.append((number, name, item, None))
            continue
        box = kdb.DBox()
        for shape in shapes:
            box += shape.bbox()
        found.append((number, name, item, _Marker(shapes, colours[name], box, 2)))
    return found


def render_report(layout_file: str | os.PathLike[str], db: rdb.ReportDatabase, path: str | os.PathLike[str],
                  *, cell: str | None = None, title: str | None = None, width: int = 1200,
                  max_layout_height: int = 900, severity: Mapping[str, str] | None = None) -> ReportPicture:
    """Draws ``cell`` (default: the report's cell, else the layout's top cell) of ``layout_file``
    with the geometry of every item of ``db`` in its category's colour, the names of the named
    instances and of the ports the items name, a scale bar, and a legend below: ``title`` (default
    "Optical LVS of CELL: N mismatches"), then each category that holds items with its colour and
    count (and its level when ``severity``, category name -> "error" or "warning", gives one), and the
    total. Writes a PNG of ``width`` pixels to ``path``."""
    view = _View(layout_file, cell if cell is not None else (db.top_cell_name or None))
    counts = _categories(db)
    shown = {name: count for name, count in counts.items() if count}
    colours = category_colours(shown)
    layer_colours = view.keep_apart_from(colours.values())
    total = sum(counts.values())
    title = title or f"Optical LVS of {view.cell.name}: {total} mismatch{'es' if total != 1 else ''}"
    columns = max(20, (width - 2 * _PAD - _SWATCH - 8) // _CHAR - 1)
    levels = severity or {}
    legend: list[tuple[str, int, int | None]] = [(line, FOREGROUND, None) for line in _wrap([title], columns)]
    for name, count in shown.items():
        label = f"{name} ({levels[name]}): {count}" if name in levels else f"{name}: {count}"
        wrapped = _wrap([label], columns)
        legend += [(wrapped[0], colours[name], colours[name])] + [(line, colours[name], None) for line in wrapped[1:]]
    legend.append((f"total: {total}", FOREGROUND, None))

    markers = [(name, item, marker) for _, name, item, marker in _item_markers(db, colours) if marker is not None]
    inner = view.bbox()
    for _, _, marker in markers:
        inner += marker.box
    if inner.empty():
        inner = kdb.DBox(-1, -1, 1, 1)
    inner_w = width - 2 * _PAD
    aspect = inner.height() / inner.width() if inner.width() > 0 else 1.0
    inner_h = max(60, min(max_layout_height, round(inner_w * aspect)))
    legend_h = _LINE * len(legend) + _PAD
    frame = _frame(inner, inner_w, inner_h, _PAD, _PAD, _PAD, _PAD + _SCALE_H + legend_h)

    _draw_markers(view, frame, [m for _, _, m in markers])
    labels = _Labels(view, frame)
    _label_ports(labels, [p for _, item, m in markers for p in _named_ports(_texts(item), m.shapes)])
    _label_instances(view, labels, frame.box)
    scale_top = _PAD + inner_h + _PAD
    legend_top = scale_top + _SCALE_H
    bar = _scale_bar(view, frame, scale_top + _SCALE_H // 2)
    _write_lines(view, frame, legend_top, legend)
    target = Path(path)
    view.save(target, frame.width, frame.height, frame.box)
    return ReportPicture(target, frame.width, frame.height, frame.box, counts, colours, legend_top, layer_colours,
                         bar)


def _slug(text: str) -> str:
    return re.sub(r"[^a-z0-9]+", "_", text.lower()).strip("_") or "item"


def render_items(layout_file: str | os.PathLike[str], db: rdb.ReportDatabase, folder: str | os.PathLike[str],
                 *, cell: str | None = None, width: int = 800, height: int = 600,
                 context: float = 2.0) -> tuple[list[ItemPicture], list[tuple[int, str]]]:
    """One picture per item of ``db`` that has geometry, zoomed on it (the item's box widened
    ``context`` times, at least 10 µm, centred), with the item in its category's colour, the other
    items in view in theirs, the names of the instances and ports, a scale bar, and above the
    picture a caption in a band of its own: the item's category, its texts and the instances it
    names, wrapped (the picture grows by the lines beyond four, nothing is cut). Written to
    ``folder`` as ``NNN_<category>.png`` (NNN: the item's number in the report, from 001). Each
    picture draws only the items and instances in its view: its cost does not grow with the count.

    Returns the pictures and, for items without geometry (e.g. a missing instance, which has no
    place in the layout), their numbers and categories."""
    view = _View(layout_file, cell if cell is not None else (db.top_cell_name or None))
    counts = _categories(db)
    colours = category_colours(name for name, count in counts.items() if count)
    view.keep_apart_from(colours.values())
    total = sum(counts.values())
    digits = max(3, len(str(total)))
    entries = _item_markers(db, colours)
    markers = [(name, item, marker) for _, name, item, marker in entries if marker is not None]
    areas = []
    for _, _, marker in markers:
        size = max(marker.box.width(), marker.box.height(), 10.0 / context) * context
        centre = marker.box.center()
        areas.append(kdb.DBox(centre.x - size / 2, centre.y - size / 2, centre.x + size / 2, centre.y + size / 2))
    typical = sorted(a.width() for a in areas)[len(areas) // 2] if areas else 1.0
    grid = _Grid([m.box for _, _, m in markers], typical)

    pictures: list[ItemPicture] = []
    without: list[tuple[int, str]] = []
    base_lines = 4
    columns = max(20, (width - 2 * _PAD) // _CHAR - 1)
    layout_h = height - 2 * _PAD - (_LINE * base_lines + _PAD) - _SCALE_H
    k = -1
    for number, name, item, marker in entries:
        if marker is None:
            without.append((number, name))
            continue
        k += 1
        texts = _texts(item)
        involved = _instances_named(texts)
        caption = _wrap([f"{name}: item {number} of {total}"], columns)
        caption += _wrap(texts, columns)
        if involved:
            caption += _wrap([("instance: " if len(involved) == 1 else "instances: ") + ", ".join(involved)], columns)
        caption_h = _LINE * max(base_lines, len(caption)) + _PAD
        frame = _frame(areas[k], width - 2 * _PAD, layout_h, _PAD, _PAD + caption_h, _PAD, _PAD + _SCALE_H)
        view.clear()
        view_box = frame.box
        nearby = grid.meeting(view_box, accept=lambda j, k=k, b=view_box: j != k and _meets(markers[j][2], b))
        in_view = [markers[j][2] for j in nearby]
        for other in in_view:
            other.width = 1
        own = markers[k][2]
        own.width = 2
        _draw_markers(view, frame, [*in_view, own])
        labels = _Labels(view, frame)
        _label_ports(labels, [p for j in [k, *nearby]
                              for p in _named_ports(_texts(markers[j][1]), markers[j][2].shapes)])
        _label_instances(view, labels, frame.box)
        _band(view, frame, 0, _PAD + caption_h - _PAD // 2)
        # Over the band only texts show (_band): the category's colour is the first line's own.
        lines: list[tuple[str, int, int | None]] = [(caption[0], colours[name], None)]
        lines += [(text, FOREGROUND, None) for text in caption[1:]]
        _write_lines(view, frame, _PAD, lines)
        scale_top = frame.height - _PAD - _SCALE_H
        _scale_bar(view, frame, scale_top + _SCALE_H // 2)
        target = Path(folder) / f"{number:0{digits}d}_{_slug(name)}.png"
        view.save(target, frame.width, frame.height, frame.box)
        pictures.append(ItemPicture(target, name, texts, frame.box, frame.width, frame.height, caption,
                                    _PAD + caption_h - _PAD // 2, involved))
    return pictures, without
