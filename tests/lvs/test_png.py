"""Pictures of a report, drawn headless with klayout.lay and read back pixel by pixel: the demo's
mismatch cell with each item's marker in its category's colour and a legend of every category, the
zoomed picture of each item, and categories the check may add."""

from __future__ import annotations

import klayout.db as kdb
import klayout.lay as lay
import klayout.rdb as rdb
import pytest

from photonyx.core.cli import lvs_png
from photonyx.core.lvs import optical_lvs

WHITE = 0xFFFFFF


def colour_at(image: lay.PixelBuffer, column: int, row: int) -> int:
    return image.pixel(column, row) & 0xFFFFFF


def colours_near(image: lay.PixelBuffer, column: int, row: int, reach: int = 3) -> set[int]:
    return {colour_at(image, x, y)
            for x in range(max(0, column - reach), min(image.width(), column + reach + 1))
            for y in range(max(0, row - reach), min(image.height(), row + reach + 1))}


def colours_in(image: lay.PixelBuffer, rows: range) -> set[int]:
    return {colour_at(image, x, y) for y in rows for x in range(image.width())}


@pytest.fixture
def mismatch_report(mzi_demo, demo_project, tmp_path):
    """(layout file, report database) of mzi_demo against the demo's mismatch reference."""
    db = optical_lvs(mzi_demo, demo_project / "references" / "mzi_demo_mismatch.yml")
    gds = tmp_path / "mzi_demo.gds"
    mzi_demo.write(gds)
    return gds, db


def test_the_report_picture_shows_every_marker_in_its_categorys_colour(mismatch_report, tmp_path):
    gds, db = mismatch_report
    layout = kdb.Layout()
    layout.read(str(gds))
    mzi_bottom = layout.top_cell().dbbox().bottom
    picture = lvs_png.render_report(gds, db, tmp_path / "report.png")
    image = lay.PixelBuffer.read_png(str(picture.path))
    assert (image.width(), image.height()) == (picture.width, picture.height) == (1200, picture.height)
    assert picture.counts == {"Unknown Instances": 1, "Missing Instances": 1, "Missing Connections": 2,
                              "Unknown Connections": 2}
    assert colour_at(image, 2, 2) == WHITE
    marked = 0
    for item in db.each_item():
        colour = lvs_png.CATEGORY_COLOURS[db.category_by_id(item.category_id()).name()]
        for shape in lvs_png.item_geometry(item):
            points = [shape.p1, shape.p2] if isinstance(shape, kdb.DBox) else list(shape.each_point_hull())
            # the two connection markers at combine meet at arm_top,o2: each shows at its far end
            assert any(colour in colours_near(image, *picture.pixel(p.x, p.y)) for p in points), (item, shape)
            marked += 1
    assert marked == 4  # the missing instance and the connection to it have no place in the layout
    # the legend, below the layout, holds every category's colour; the missing instance's only there
    assert picture.pixel(0, mzi_bottom)[1] < picture.legend_top
    legend = range(picture.legend_top, image.height())
    assert set(picture.colours.values()) <= colours_in(image, legend)
    assert lvs_png.CATEGORY_COLOURS["Missing Instances"] not in colours_in(image, range(0, legend.start))


def test_each_item_with_a_place_gets_a_zoomed_picture(mismatch_report, tmp_path):
    gds, db = mismatch_report
    pictures, without = lvs_png.render_items(gds, db, tmp_path / "items")
    assert [p.path.name for p in pictures] == ["001_unknown_instances.png", "003_missing_connections.png",
                                               "005_unknown_connections.png", "006_unknown_connections.png"]
    assert without == [(2, "Missing Instances"), (4, "Missing Connections")]
    items = list(db.each_item())
    for picture in pictures:
        image = lay.PixelBuffer.read_png(str(picture.path))
        assert (image.width(), image.height()) == (800, 600)
        item = items[int(picture.path.name[:3]) - 1]
        shape = lvs_png.item_geometry(item)[0]
        centre = shape.bbox().center()
        column, row = picture.pixel(centre.x, centre.y)
        assert 0 < column < 800 and 0 < row < 600
        assert lvs_png.CATEGORY_COLOURS[picture.category] in colours_near(image, column, row, 4), picture.path
        assert picture.texts == [v.string() for v in item.each_value() if v.is_string()]


@pytest.fixture
def own_report(parts, tmp_path):
    """A cell of two waveguides and a report with categories the check does not write today, one
    holding a marker of 2 nm, far too small to see at the cell's scale."""
    top = parts.top("own")
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 400, name="b")
    gds = tmp_path / "own.gds"
    top.write(gds)
    db = rdb.ReportDatabase("own")
    cell = db.create_cell("own")
    for name, box in (("Near Misses", kdb.DBox(9.999, -0.001, 10.001, 0.001)),
                      ("Something New", kdb.DBox(400, -5, 410, 5))):
        db.create_item(cell, db.create_category(name)).add_value(box)
    return gds, db


def test_categories_the_check_may_add_are_coloured_and_tiny_markers_stay_visible(own_report, tmp_path):
    gds, db = own_report
    picture = lvs_png.render_report(gds, db, tmp_path / "own.png", width=800)
    image = lay.PixelBuffer.read_png(str(picture.path))
    assert picture.colours == {"Near Misses": lvs_png.CATEGORY_COLOURS["Near Misses"],
                               "Something New": lvs_png.FALLBACK_COLOURS[0]}
    assert picture.counts == {"Near Misses": 1, "Something New": 1}
    # 2 nm at about 0.5 µm per pixel: the square around it is drawn 7 px from its centre
    column, row = picture.pixel(10, 0)
    frame = {colour_at(image, column + dx, row + dy) for dx in range(-8, 9) for dy in (-7, 7)}
    assert lvs_png.CATEGORY_COLOURS["Near Misses"] in frame
    assert lvs_png.FALLBACK_COLOURS[0] in colours_near(image, *picture.pixel(400, 5))


def test_a_cell_the_layout_file_lacks_is_an_error(own_report, tmp_path):
    gds, db = own_report
    with pytest.raises(ValueError, match="own.gds holds no cell 'elsewhere'"):
        lvs_png.render_report(gds, db, tmp_path / "x.png", cell="elsewhere")


# ---- legible at a glance: what each picture must show, read back pixel by pixel -----------------

LABEL = lvs_png.LABEL


def report(cell_name: str, items: list[tuple[str, list]]) -> rdb.ReportDatabase:
    """A report of ``cell_name`` with one item per (category, values); categories made in order."""
    db = rdb.ReportDatabase(cell_name)
    cell = db.create_cell(cell_name)
    categories: dict[str, rdb.RdbCategory] = {}
    for name, values in items:
        if name not in categories:
            categories[name] = db.create_category(name)
        item = db.create_item(cell, categories[name])
        for value in values:
            item.add_value(value)
    return db


def cross_line(x: float, y: float, width: float = 0.5) -> kdb.DEdge:
    return kdb.DEdge(x, y + width / 2, x, y - width / 2)


def connection(x1: float, x2: float, y: float = 0.0, width: float = 0.5) -> kdb.DPolygon:
    """The marker of a connection between two west-east ports at (x1, y) and (x2, y)."""
    return kdb.DPolygon([kdb.DPoint(x1, y + width / 2), kdb.DPoint(x1, y - width / 2),
                         kdb.DPoint(x2, y - width / 2), kdb.DPoint(x2, y + width / 2)])


@pytest.fixture
def tower(parts, tmp_path):
    """A column of ten upright waveguides through (0, -50) to (0, 50), the middle ones named
    'left' and 'right' beside it, written to a layout file."""
    top = parts.top("tower")
    for k in range(10):
        parts.place(top, parts.wg, 0, -50 + 10 * k, rotation=90)
    parts.place(top, parts.wg, -30, 0, name="left")
    parts.place(top, parts.wg, 20, 0, name="right")
    gds = tmp_path / "tower.gds"
    top.write(gds)
    return gds


def test_an_item_caption_stands_in_a_band_of_its_own_over_no_geometry(tower, tmp_path):
    long_text = "ports 0.003 µm apart, " + "a long diagnosis that needs several lines " * 4 + "END"
    db = report("tower", [("Near Misses", ["Near Miss between 'left,o2' and 'right,o1'", long_text,
                                           kdb.DEdgePair(cross_line(-20, 0), cross_line(20, 0))])])
    (picture,), _ = lvs_png.render_items(tower, db, tmp_path / "items")
    image = lay.PixelBuffer.read_png(str(picture.path))
    # wrapped, never cut: every word is there, no line is wider than the picture
    expected = ("Near Miss between 'left,o2' and 'right,o1' " + long_text + " instances: left, right").split()
    assert " ".join(picture.caption[1:]).split() == expected
    assert picture.height > 600  # the band grew by the lines beyond four
    assert picture.instances == ["left", "right"]
    column_of = picture.pixel(0, 0)[0]
    (layer,) = colours_near(image, column_of, picture.height - 60, 4) - {WHITE}
    # the tower runs from the bottom of the picture to the band (it ends at 50 µm, under the band) ...
    assert picture.pixel(0, 50)[1] < picture.caption_bottom
    assert layer in colours_near(image, column_of, picture.caption_bottom + 4, 4)
    band_rows = range(picture.caption_bottom - 8, picture.caption_bottom)  # below the last line
    assert colours_in(image, band_rows) == {WHITE}  # ... but not through the caption's band
    # no text runs to the right edge
    assert {colour_at(image, x, y) for x in range(image.width() - 8, image.width())
            for y in range(picture.caption_bottom)} == {WHITE}


def test_two_markers_on_one_spot_both_show_their_colours(parts, tmp_path):
    top = parts.top("spot")
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 10.003, name="b")
    parts.place(top, parts.wg, 100, name="far")
    gds = tmp_path / "spot.gds"
    top.write(gds)
    red, blue, green = (lvs_png.CATEGORY_COLOURS[n] for n in ("Missing Connections", "Unknown Connections",
                                                               "Near Misses"))
    db = report("spot", [
        ("Missing Connections", ["Missing Connection from 'a,o2' to 'b,o1'", connection(10, 10.003)]),
        ("Unknown Connections", ["Unknown Connection from 'a,o2' to 'b,o1'", connection(10, 10.003)]),
        ("Near Misses", ["Near Miss between 'a,o2' and 'b,o1'",
                         kdb.DEdgePair(cross_line(10, 0), cross_line(10.003, 0))]),
        ("Missing Connections", ["Missing Connection from 'a,o1' to 'far,o1'", connection(0, 100)]),
        ("Unknown Connections", ["Unknown Connection from 'a,o1' to 'far,o1'", connection(0, 100)]),
    ])
    picture = lvs_png.render_report(gds, db, tmp_path / "spot.png", width=800)
    image = lay.PixelBuffer.read_png(str(picture.path))
    # three tiny markers at the gap: a ring each, every colour in sight
    assert {red, blue, green} <= colours_near(image, *picture.pixel(10, 0), 20)
    # two long ones along the same line: side by side, both seen along their length
    for x in (30, 50, 70):
        assert {red, blue} <= colours_near(image, *picture.pixel(x, 0), 8), x
    for pictured in lvs_png.render_items(gds, db, tmp_path / "items")[0]:
        item_image = lay.PixelBuffer.read_png(str(pictured.path))
        assert {red, blue} <= colours_near(item_image, *pictured.pixel(10, 0), 60), pictured.path


def test_the_legend_lists_only_categories_with_items_and_the_scale_bar_measures_the_picture(own_report, tmp_path):
    gds, db = own_report
    db.create_category("Width Mismatches")  # no item
    picture = lvs_png.render_report(gds, db, tmp_path / "own.png", width=800)
    image = lay.PixelBuffer.read_png(str(picture.path))
    assert picture.counts == {"Near Misses": 1, "Something New": 1, "Width Mismatches": 0}
    assert list(picture.colours) == ["Near Misses", "Something New"]
    assert lvs_png.CATEGORY_COLOURS["Width Mismatches"] not in colours_in(image, range(image.height()))
    # title, the two categories and the total
    assert picture.height - picture.legend_top == 4 * 26 + 24
    left, right, row, length = picture.scale_bar
    um_per_px = picture.box.width() / picture.width
    assert length in (1, 2, 5, 10, 20, 50, 100, 200, 500) and abs((right - left) * um_per_px - length) <= um_per_px
    assert {colour_at(image, x, row) for x in range(left, right + 1)} == {0x000000}
    assert colour_at(image, left, row - 10) == WHITE and colour_at(image, right + 3, row) == WHITE


@pytest.mark.parametrize("corner", [(0, 0), (410, 0), (0, 0.25), (410, -0.25)],
                         ids=["left end", "right end", "upper edge", "lower edge"])
def test_a_marker_too_small_to_see_gets_a_ring_wherever_it_sits(corner, own_report, tmp_path):
    gds, _ = own_report
    x, y = corner
    db = report("own", [("Port Mismatches", [kdb.DBox(x - 0.001, y - 0.001, x + 0.001, y + 0.001)])])
    picture = lvs_png.render_report(gds, db, tmp_path / "ring.png", width=800)
    image = lay.PixelBuffer.read_png(str(picture.path))
    colour = lvs_png.CATEGORY_COLOURS["Port Mismatches"]
    column, row = picture.pixel(x, y)
    radius = 7  # half of the ring's 14 px
    for dx, dy in ((radius, 0), (-radius, 0), (0, radius), (0, -radius)):
        assert colour in colours_near(image, column + dx, row + dy, 2), (dx, dy)
    assert 0 <= column - radius - 2 and column + radius + 2 < image.width()


def test_no_layer_is_drawn_in_a_colour_close_to_a_categorys(parts, tmp_path):
    # Sixteen layers take the view's palette far enough to meet colours close to the categories'.
    top = parts.top("layers")
    for k in range(16):
        top.shapes(parts.kcl.layer((k + 1, 0))).insert(kdb.Box(k * 3000, 0, k * 3000 + 2000, 2000))
    gds = tmp_path / "layers.gds"
    top.write(gds)
    names = [c.name for c in lvs_png.lvs_checks.CATEGORIES]
    db = report("layers", [(name, [kdb.DBox(-5 - k, -5, -4 - k, -4)]) for k, name in enumerate(names)])
    picture = lvs_png.render_report(gds, db, tmp_path / "layers.png", width=1000)
    image = lay.PixelBuffer.read_png(str(picture.path))
    assert len(picture.layer_colours) == 16
    assert any(colour in lvs_png.GREYS for colour in picture.layer_colours.values())  # the palette's red went grey
    for layer, colour in picture.layer_colours.items():
        for name, category in picture.colours.items():
            assert lvs_png.colour_distance(colour, category) >= lvs_png.MIN_CONTRAST, (layer, name)
    # the colours reported are the ones drawn: each layer's square shows its colour
    for k, colour in enumerate(picture.layer_colours.values()):
        assert colour in colours_near(image, *picture.pixel(k * 3 + 1, 1), 6), k


def test_instances_and_ports_are_named_where_they_are(tower, tmp_path):
    db = report("tower", [("Unknown Connections", ["Unknown Connection from 'left,o2' to 'right,o1'",
                                                   connection(-20, 20)]),
                          ("Port Mismatches", ["Port 'in' connects to 'left,o1' in the layout but to 'right,o2' in the"
                                               " reference netlist", cross_line(-30, 0)])])
    picture = lvs_png.render_report(tower, db, tmp_path / "names.png", width=1200)
    image = lay.PixelBuffer.read_png(str(picture.path))
    # the names stand just above and right of each end of the marker and of the cell port, and at
    # each named instance
    for x, y in ((-20, 0), (20, 0), (-30, 0)):
        column, row = picture.pixel(x, y)
        assert LABEL in {colour_at(image, c, r) for c in range(column, column + 60) for r in range(row - 30, row)}
    column, row = picture.pixel(-25, 0)  # the middle of 'left'
    assert LABEL in colours_near(image, column, row, 14)
    # the unnamed waveguides of the tower carry no name
    column, row = picture.pixel(0, -35)
    assert LABEL not in colours_near(image, column, row, 20)


def test_an_item_picture_centres_its_marker_with_a_margin(tower, tmp_path):
    db = report("tower", [("Missing Connections", ["Missing Connection from 'left,o1' to 'right,o2'",
                                                   connection(-30, 30, 10)])])
    (picture,), _ = lvs_png.render_items(tower, db, tmp_path / "items")
    left, row = picture.pixel(-30, 10)
    right, _ = picture.pixel(30, 10)
    layout_rows = (picture.caption_bottom, picture.height)
    assert abs((left + right) / 2 - picture.width / 2) <= 2
    assert abs(row - sum(layout_rows) / 2) <= 40  # the scale bar's band below the layout
    assert left >= 100 and right <= picture.width - 100
    assert picture.caption[-1] == "instances: left, right"


def test_a_name_at_the_pictures_edge_stands_whole_inside_it(tower, tmp_path):
    # the tower's top end and the right end of 'right' are the layout's edges: their names would
    # run past the picture there
    db = report("tower", [("Port Mismatches", ["Port 'the_tower_top' connects to nothing", cross_line(0, 50)]),
                          ("Port Mismatches", ["Port 'the_right_end_of_the_cell' connects to nothing",
                                               cross_line(30, 0)])])
    picture = lvs_png.render_report(tower, db, tmp_path / "edges.png", width=600)
    image = lay.PixelBuffer.read_png(str(picture.path))
    assert LABEL not in colours_in(image, range(0, 2))  # no name cut at the top
    assert LABEL not in {colour_at(image, image.width() - 1 - c, r) for c in range(2) for r in range(image.height())}
    for x, y in ((0, 50), (30, 0)):
        column, row = picture.pixel(x, y)
        near = {colour_at(image, c, r) for c in range(max(0, column - 300), min(image.width(), column + 60))
                for r in range(max(0, row - 40), min(image.height(), row + 40))}
        assert LABEL in near, (x, y)


def test_an_open_ports_connection_names_its_port_not_the_placeholder():
    # the open port's cross-line is the item's one marker; the text quotes the placeholder first
    edge = cross_line(3, 0)
    named = lvs_png._named_ports(["Unknown Connection from 'ERROR_NO_CONNECTION' to 'wire_in,o2'"], [edge])
    assert named == [("wire_in,o2", kdb.DPoint(3, 0))]
    assert lvs_png._named_ports(["Missing Connection from 'ERROR_NO_CONNECTION'"], [edge]) == []
