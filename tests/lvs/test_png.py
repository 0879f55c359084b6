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
