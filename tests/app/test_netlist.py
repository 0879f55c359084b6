"""The ports service: a component's ports as JSON data."""

from __future__ import annotations

import json
import math
import types

import pytest

import maskwright as mw

from photonyx.core.netlist import try_get_ports


@pytest.fixture
def demo():
    return mw.pdks.get_pdk("demo").activate()


@pytest.mark.parametrize(
    "name, settings",
    [("mmi1x2", {}), ("mmi2x2", {}), ("bend_circular", {"angle": 45.0}), ("taper", {}),
     ("grating_coupler", {})],
)
def test_ports_are_json_data_matching_the_component(demo, name, settings):
    comp = demo.cells[name](**settings)
    ports = try_get_ports(comp)
    assert json.loads(json.dumps(ports)) == ports
    assert [p["name"] for p in ports] == [p.name for p in comp.ports]
    for entry, port in zip(ports, comp.ports, strict=True):
        assert list(entry) == ["name", "center", "orientation", "width", "port_type", "layer"]
        assert entry["center"] == pytest.approx(list(port.center), abs=1e-6)
        assert entry["orientation"] == pytest.approx(port.orientation % 360)
        assert entry["width"] == pytest.approx(comp.kcl.to_um(port.cross_section.width))
        assert entry["port_type"] == port.port_type == "optical"
        assert entry["layer"] == [1, 0]


def test_values_are_written_as_plain_numbers(demo):
    (o1, o2) = try_get_ports(demo.cells["bend_circular"](angle=45.0))
    assert o1 == {"name": "o1", "center": [0.0, 0.0], "orientation": 180.0, "width": 0.5,
                  "port_type": "optical", "layer": [1, 0]}
    assert o2["center"] == [round(10 * math.sin(math.pi / 4), 3), round(10 - 10 * math.cos(math.pi / 4), 3)]
    assert o2["orientation"] == 45.0


def test_a_component_without_ports_gives_an_empty_list():
    assert try_get_ports(mw.lyk.KCell()) == []
    assert try_get_ports(types.SimpleNamespace()) == []
    assert try_get_ports(types.SimpleNamespace(ports=None)) == []


def test_a_broken_port_is_not_hidden():
    broken = types.SimpleNamespace(name="o1")  # lacks center and the rest
    with pytest.raises(AttributeError):
        try_get_ports(types.SimpleNamespace(ports=[broken], kcl=mw.lyk.kcl))
