"""Cells, instances and ports: look-ups, placements, refusals and GDSII written and read back."""

import math

import klayout.db as kdb
import pytest

import layokit as lyk
from layokit.kcell import PROPID


def test_instances_by_name_and_in_creation_order(kcl, make_wg):
    wg = make_wg()
    top = lyk.KCell("top", kcl=kcl)
    a = top.create_inst(wg, name="a")
    anon = top.create_inst(wg, kdb.DCplxTrans(1, 0, False, 12.5, -3))
    empty = top.create_inst(wg, kdb.DCplxTrans(1, 0, False, 30, 0), name="")

    assert top.insts["a"] is a and top.insts[""] is empty
    assert top.insts._insts == [a, anon, empty] and type(top.insts._insts) is list
    assert list(top.insts) == [a, anon, empty] and len(top.insts) == 3
    copy = top.insts._insts.copy()
    copy.remove(anon)
    assert len(top.insts) == 3
    # Unnamed: no property at all, and a generated name; an empty name is a name.
    assert anon.property(PROPID.NAME) is None and anon.name == "wg_12.5_-3"
    assert empty.property(PROPID.NAME) == "" and empty.name == ""
    assert a.property(PROPID.NAME) == "a" and a.cell is wg and a.cell.name == "wg"

    with pytest.raises(KeyError, match="cell 'top' has no instance named 'b'"):
        top.insts["b"]
    with pytest.raises(ValueError, match="already has an instance named 'a'"):
        top.create_inst(wg, name="a")


# (placement, expected (x, y, orientation) of o1 and of o2 of a 10 µm waveguide)
PLACEMENTS = [
    (None, (0, 0, 180), (10, 0, 0)),
    (kdb.DCplxTrans(1, 90, False, 5, 5), (5, 5, 270), (5, 15, 90)),
    (kdb.Trans(2, False, 1000, 2000), (1, 2, 0), (-9, 2, 180)),
    (kdb.DCplxTrans(1, 0, True, 0, 1), (0, 1, 180), (10, 1, 0)),
    (kdb.DCplxTrans(1, 90, True, 0, 0), (0, 0, 270), (0, 10, 90)),
    (kdb.DTrans(3, False, 0.5, 0.5), (0.5, 0.5, 90), (0.5, -9.5, 270)),
    (kdb.DCplxTrans(1, 30, False, 0, 0), (0, 0, 210), (8.66, 5, 30)),
]


@pytest.mark.parametrize("trans,o1,o2", PLACEMENTS, ids=[str(p[0]) for p in PLACEMENTS])
def test_instance_ports_follow_the_placement(trans, o1, o2, kcl, make_wg):
    wg = make_wg()
    top = lyk.KCell("top", kcl=kcl)
    inst = top.create_inst(wg, trans, name="w")
    for pname, (x, y, angle) in (("o1", o1), ("o2", o2)):
        port = inst[pname]
        assert port.center == pytest.approx((x, y), abs=kcl.dbu)
        assert port.orientation == angle and port.dcplx_trans.angle == pytest.approx(angle % 360)
        assert port.width == 500 and port.cross_section.width == 500 and port.port_type == "optical"
        assert port.dcplx_trans.disp.x == pytest.approx(x, abs=kcl.dbu)
    assert [p.name for p in inst.ports] == ["o1", "o2"]
    box, expected = inst.dbbox(), wg.dbbox().transformed(inst.dcplx_trans)
    assert (box.left, box.bottom, box.right, box.top) == pytest.approx(
        (expected.left, expected.bottom, expected.right, expected.top), abs=kcl.dbu)
    with pytest.raises(KeyError, match="instance 'w' \\(cell 'wg'\\) has no port 'o3'"):
        inst["o3"]


def test_port_frames_in_both_units(kcl):
    cell = lyk.KCell("c", kcl=kcl)
    port = cell.create_port("o1", dcplx_trans=kdb.DCplxTrans(1, 90, False, 1.25, -0.5), width=450, layer=(1, 0))
    assert (port.x_dbu, port.y_dbu, port.orientation, port.center) == (1250, -500, 90.0, (1.25, -0.5))
    assert port.trans == kdb.Trans(1, False, 1250, -500)
    assert port.layer == kcl.layer(1, 0) and port.cross_section.layer == port.layer
    # The marker cross-line of a port: (0, w/2)-(0, -w/2) through the port frame, in µm, unrounded.
    w = kcl.to_um(port.cross_section.width)
    edge = kdb.DEdge(0, w / 2, 0, -w / 2).transformed(port.dcplx_trans)
    assert (edge.p1.x, edge.p1.y, edge.p2.x, edge.p2.y) == pytest.approx((1.025, -0.5, 1.475, -0.5))
    assert cell.ports["o1"] is port and [p.name for p in cell.ports] == ["o1"]
    with pytest.raises(KeyError, match="cell 'c' has no port 'o2' \\(ports: o1\\)"):
        cell.ports["o2"]


@pytest.mark.parametrize("kwargs,error,message", [
    ({"width": 0.5}, TypeError, "database units and must be an int"),
    ({"width": 0}, ValueError, "width must be positive"),
    ({"trans": None}, TypeError, "exactly one of trans, dcplx_trans or center"),
    ({"name": "o1"}, ValueError, "already has a port named 'o1'"),
    ({"trans": None, "dcplx_trans": kdb.DCplxTrans(2, 0, False, 0, 0)}, ValueError, "magnified"),
])
def test_bad_ports_are_refused(kwargs, error, message, kcl):
    cell = lyk.KCell("c", kcl=kcl)
    cell.create_port("o1", kdb.Trans(), width=500, layer=(1, 0))
    args = {"name": "o2", "trans": kdb.Trans(), "width": 500, "layer": (1, 0)} | kwargs
    with pytest.raises(error, match=message):
        cell.create_port(**args)


def test_cell_names_are_unique_and_bad_placements_refused(kcl, make_wg):
    wg = make_wg("wg")
    top = lyk.KCell("top", kcl=kcl)
    top.create_inst(wg)
    with pytest.raises(ValueError, match="already has a cell named 'wg'"):
        lyk.KCell("wg", kcl=kcl)
    with pytest.raises(ValueError, match="already has a cell named 'top'"):
        wg.name = "top"
    assert kcl["wg"] is wg and "top" in kcl and [c.name for c in kcl] == ["wg", "top"]
    # What the refusal avoids: KLayout itself renames the newcomer.
    assert kcl.layout.create_cell("wg").name == "wg$1"

    with pytest.raises(ValueError, match="circular"):
        wg.create_inst(top)
    with pytest.raises(ValueError, match="circular"):
        top.create_inst(top)
    with pytest.raises(ValueError, match="another layout"):
        top.create_inst(lyk.KCell("elsewhere", kcl=lyk.KCLayout("other")))
    with pytest.raises(ValueError, match="magnified"):
        top.create_inst(wg, kdb.DCplxTrans(2, 0, False, 0, 0))


def test_units(kcl):
    assert kcl.to_um(250) == 0.25 and isinstance(kcl.to_um(250), float)
    # Rounded half away from zero, as KLayout rounds coordinates.
    assert [kcl.to_dbu(v) for v in (0.2505, -0.0005, 0.0004999, 12.345)] == [251, -1, 0, 12345]
    assert lyk.kcl.dbu == 0.001 and lyk.kcell.kcl is lyk.kcl


def test_gds_keeps_cells_instances_and_names(tmp_path, kcl, make_wg):
    wg = make_wg("wg")
    make_wg("unrelated")
    top = lyk.KCell("top", kcl=kcl)
    top.create_inst(wg, kdb.DCplxTrans(1, 90, False, 1.5, 2), name="a")
    top.create_inst(wg, kdb.DCplxTrans(1, 45, True, 20, 0))
    top.create_inst(wg, kdb.Trans(2, False, 0, -5000), name="")
    path = tmp_path / "top.gds"
    top.write(path)

    layout = kdb.Layout()
    layout.read(str(path))
    assert sorted(c.name for c in layout.each_cell()) == ["top", "wg"]
    read_top = layout.cell("top")
    got = [(i.cell.name, str(i.dcplx_trans), i.properties()) for i in read_top.each_inst()]
    expected = [(i.cell.name, str(i.dcplx_trans), i._inst.properties()) for i in top.insts]
    assert sorted(got, key=str) == sorted(expected, key=str)
    names = sorted((i.properties() for i in read_top.each_inst()), key=str)
    # GDSII property attributes are numbers: the key comes back as a plain int.
    assert names == sorted([{}, {int(PROPID.NAME): ""}, {int(PROPID.NAME): "a"}], key=str)
    assert all(type(k) is int for p in names for k in p)
    assert layout.cell("wg").dbbox() == wg.dbbox()


def test_write_needs_an_existing_directory(tmp_path, kcl, make_wg):
    missing = tmp_path / "missing"
    with pytest.raises(FileNotFoundError, match="does not exist"):
        make_wg().write(missing / "wg.gds")
    assert not missing.exists()


def test_rotation_rounding_stays_on_the_grid(kcl, make_wg):
    # A port rotated by an angle that is no multiple of 90 degrees is rounded to the grid, and the
    # transformation that places it stays exact in µm (no rounding of the instance's DCplxTrans).
    top = lyk.KCell("top", kcl=kcl)
    inst = top.create_inst(make_wg(), kdb.DCplxTrans(1, 30, False, 0, 0))
    port = inst["o2"]
    assert (port.x_dbu, port.y_dbu) == (round(10000 * math.cos(math.pi / 6)), 5000)
    assert inst.dcplx_trans.angle == pytest.approx(30)
