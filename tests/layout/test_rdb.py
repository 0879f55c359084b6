"""The KLayout report database as the optical check uses it through layokit.rdb."""

import klayout.db as kdb

import layokit as lyk


def test_report_database_basics(tmp_path):
    db = lyk.rdb.ReportDatabase("LVS Diff - top")
    assert db.name() == "LVS Diff - top"
    category = db.create_category("Missing Connections")
    # Paths split at "." and need quotes around names with blanks.
    assert db.category_by_path("Missing Connections") is None
    assert db.category_by_path("'Missing Connections'").name() == "Missing Connections"
    assert db.cell_by_qname("top") is None
    cell = db.create_cell("top")
    assert db.cell_by_qname("top").name() == "top"
    # An absent cell or category gives no item rather than an error.
    assert db.create_item(None, category) is None and db.create_item(cell, None) is None

    item = db.create_item(cell, category)
    marker = kdb.DPolygon([kdb.DPoint(0, 0.25), kdb.DPoint(0, -0.25), kdb.DPoint(5, -0.25), kdb.DPoint(5, 0.25)])
    for value in ("Missing Connection from 'a,o1' to 'b,o1'", kdb.DBox(0, -1, 2, 1), marker):
        item.add_value(value)
    path = tmp_path / "lvs.lyrdb"
    db.save(str(path))

    loaded = lyk.rdb.ReportDatabase("")
    loaded.load(str(path))
    [read] = list(loaded.each_item())
    values = list(read.each_value())
    assert [v.string() for v in values if v.is_string()] == ["Missing Connection from 'a,o1' to 'b,o1'"]
    assert [v.box() for v in values if v.is_box()] == [kdb.DBox(0, -1, 2, 1)]
    assert [v.polygon() for v in values if v.is_polygon()] == [marker]
    assert [c.name() for c in loaded.each_category()] == ["Missing Connections"]
    assert [c.name() for c in loaded.each_cell()] == ["top"]
    # The name is not stored in the file: a loaded database is named after its file.
    assert loaded.name() == "lvs.lyrdb"
