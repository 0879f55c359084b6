"""The demo PDK's components (ports where the waveguide ends), the PDK objects and their registry."""

import math

import klayout.db as kdb
import pytest

import layokit as lyk
import maskwright as mw
from maskwright.pdks import demo as demo_pdk

VARIANTS = {
    "bend 45": lambda: demo_pdk.bend_circular(angle=45),
    "bend -90 r5": lambda: demo_pdk.bend_circular(radius=5, angle=-90),
    "bend 30 w0.45": lambda: demo_pdk.bend_circular(angle=30, width=0.45),
    "taper 0.4-2": lambda: demo_pdk.taper(width1=0.4, width2=2.0),
    "mmi1x2 wide": lambda: demo_pdk.mmi1x2(gap_mmi=0.5, width_mmi=3.0),
    "straight w0.8": lambda: demo_pdk.straight(width=0.8),
}
FACTORIES = dict(demo_pdk.PDK.cells) | VARIANTS


def _inside(region: kdb.Region, kcl, x: float, y: float) -> bool:
    point = kdb.Point(kcl.to_dbu(x), kcl.to_dbu(y))
    return any(polygon.inside(point) for polygon in region.each())


@pytest.mark.parametrize("name", FACTORIES)
def test_ports_sit_where_the_waveguide_ends(name):
    cell = FACTORIES[name]()
    kcl = cell.kcl
    region = kdb.Region(cell.kdb_cell.begin_shapes_rec(kcl.layer(*demo_pdk.WG))).merged()
    assert not region.is_empty()
    optical = [p for p in cell.ports if p.port_type == "optical"]
    assert [p.name for p in optical] == [f"o{i}" for i in range(1, len(optical) + 1)]
    step = 3 * kcl.dbu  # probes 3 grid steps off the port's edge: beyond rounding of angled ends
    for port in optical:
        x, y = port.center
        a = math.radians(port.orientation)
        dx, dy, nx, ny = math.cos(a), math.sin(a), -math.sin(a), math.cos(a)
        half = kcl.to_um(port.width) / 2
        back_x, back_y = x - step * dx, y - step * dy
        where = f"{cell.name}.{port.name}"
        assert _inside(region, kcl, back_x, back_y), f"{where}: no waveguide behind the port"
        assert not _inside(region, kcl, x + step * dx, y + step * dy), f"{where}: waveguide goes on"
        for side in (1, -1):
            edge = half - step
            assert _inside(region, kcl, back_x + side * edge * nx, back_y + side * edge * ny), where
            edge = half + step
            assert not _inside(region, kcl, back_x + side * edge * nx, back_y + side * edge * ny), (
                f"{where}: waveguide wider than the port"
            )


@pytest.mark.parametrize("make,ports", [
    (lambda: demo_pdk.straight(length=40), [(0, 0, 180), (40, 0, 0)]),
    (lambda: demo_pdk.bend_circular(), [(0, 0, 180), (10, 10, 90)]),
    (lambda: demo_pdk.bend_circular(angle=-90), [(0, 0, 180), (10, -10, 270)]),
    (lambda: demo_pdk.bend_circular(angle=180), [(0, 0, 180), (0, 20, 180)]),
    (lambda: demo_pdk.mmi1x2(), [(-10, 0, 180), (15.5, 0.625, 0), (15.5, -0.625, 0)]),
    (lambda: demo_pdk.mmi2x2(), [(-10, -0.625, 180), (-10, 0.625, 180), (15.5, 0.625, 0), (15.5, -0.625, 0)]),
    (lambda: demo_pdk.grating_coupler(), [(0, 0, 180)]),
], ids=["straight", "bend", "bend right", "u-turn", "mmi1x2", "mmi2x2", "grating"])
def test_port_positions(make, ports):
    cell = make()
    assert [(*p.center, p.orientation) for p in cell.ports] == [
        pytest.approx((x, y, a), abs=1e-9) for x, y, a in ports
    ]
    assert all(p.width == 500 for p in cell.ports)


@pytest.mark.parametrize("make,message", [
    (lambda: demo_pdk.straight(width=0.501), "odd number of database units"),
    (lambda: demo_pdk.straight(length=0), "length must be positive"),
    (lambda: demo_pdk.bend_circular(radius=0.2), "must exceed half the width"),
    (lambda: demo_pdk.bend_circular(angle=0), "angle must be nonzero"),
    (lambda: demo_pdk.mmi1x2(width_mmi=2.0), "do not fit the MMI width"),
])
def test_bad_settings_are_refused(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_pdk_registry_and_active_pdk(monkeypatch):
    pdk = mw.pdks.get_pdk("demo")
    assert pdk is demo_pdk.PDK and pdk.name == "demo" and "demo" in mw.pdks.names()
    with pytest.raises(KeyError, match="unknown PDK 'nope' \\(known PDKs: .*demo"):
        mw.pdks.get_pdk("nope")
    with pytest.raises(ValueError, match="different PDK named 'demo'"):
        mw.pdks.register(mw.Pdk("demo"))

    monkeypatch.setattr(mw.pdk, "_active_pdk", None)
    with pytest.raises(RuntimeError, match="no PDK is active"):
        mw.get_active_pdk()
    assert pdk.activate() is pdk and mw.get_active_pdk() is pdk
    assert mw.get_component("straight") is demo_pdk.straight()
    with pytest.raises(KeyError, match="PDK 'demo' has no cell 'nope'"):
        mw.get_component("nope")


def test_each_pdk_has_its_own_cells(monkeypatch):
    shared = {"straight": demo_pdk.straight}
    first, second = mw.Pdk("first", shared), mw.Pdk("second", shared)
    first.cells["extra"] = demo_pdk.taper
    shared["other"] = demo_pdk.taper
    assert list(second.cells) == ["straight"] and "extra" not in demo_pdk.PDK.cells
    with pytest.raises(TypeError, match="not a cell factory"):
        mw.Pdk("broken", {"x": 3})
    monkeypatch.setattr(mw.pdk, "_active_pdk", None)
    first.activate()
    assert mw.get_component("extra") is demo_pdk.taper()


def test_module_aliases():
    assert mw.kdb is kdb and mw.lyk is lyk and mw.rdb is lyk.rdb
    assert lyk.kdb is kdb and lyk.KCell is lyk.kcell.KCell
