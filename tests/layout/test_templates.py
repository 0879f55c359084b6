"""YAML circuit templates: the circuits they build, the factories hosts get, and clear errors."""

import textwrap

import klayout.db as kdb
import pytest

import layokit as lyk
from layokit.kcell import PROPID
from maskwright.read.from_yaml_template import (
    TemplateError,
    cell_from_yaml_template,
    get_template_cell_name,
)

F = frozenset

MZI = """
name: mzi_demo
instances:
  split: {component: mmi1x2}
  b1: {component: bend_circular, unnamed: true}
  b2: {component: bend_circular, settings: {angle: -90}, unnamed: true}
  top: {component: straight, settings: {length: 40}}
  b3: {component: bend_circular, settings: {angle: -90}}
  b4: {component: bend_circular}
  b5: {component: bend_circular, settings: {angle: -90}}
  b6: {component: bend_circular}
  bot: {component: straight, settings: {length: 40}}
  b7: {component: bend_circular}
  b8: {component: bend_circular, settings: {angle: -90}}
  combine: {component: mmi1x2}
connections:
  b1,o1: split,o2
  b2,o1: b1,o2
  top,o1: b2,o2
  b3,o1: top,o2
  b4,o1: b3,o2
  b5,o1: split,o3
  b6,o1: b5,o2
  bot,o1: b6,o2
  b7,o1: bot,o2
  b8,o1: b7,o2
  combine,o3: b4,o2
ports:
  o1: split,o1
  o2: combine,o1
"""


@pytest.fixture
def template(tmp_path, demo):
    """template(text, file_name="t.pic.yml") -> (path, unique cell name for this test)."""

    def write(text, file_name="t.pic.yml"):
        path = tmp_path / file_name
        path.write_text(textwrap.dedent(text))
        return str(path), f"{path.stem.split('.')[0]}_{tmp_path.name}"

    return write


def test_a_template_builds_the_circuit_it_describes(template, nets_of):
    path, name = template(MZI)
    cell = cell_from_yaml_template(path, name)()
    assert [i.name for i in cell.insts][:2] == ["split", "bend_circular_15.5_0.625"]
    assert [i.cell.name for i in cell.insts][:4] == ["mmi1x2", "bend_circular", "bend_circular_anglem90",
                                                     "straight_length40"]
    assert [i.property(PROPID.NAME) for i in cell.insts][:3] == ["split", None, None]

    # The lower arm is built from the splitter, the combiner from the upper arm: the two meet only
    # when every snap was exact.
    assert nets_of(cell) == {
        F({"port:o1", "split,o1"}), F({"split,o2", "$1,o1"}), F({"$1,o2", "$2,o1"}), F({"$2,o2", "top,o1"}),
        F({"top,o2", "b3,o1"}), F({"b3,o2", "b4,o1"}), F({"b4,o2", "combine,o3"}),
        F({"split,o3", "b5,o1"}), F({"b5,o2", "b6,o1"}), F({"b6,o2", "bot,o1"}), F({"bot,o2", "b7,o1"}),
        F({"b7,o2", "b8,o1"}), F({"b8,o2", "combine,o2"}), F({"combine,o1", "port:o2"}),
    }
    snapped, target = cell.insts["combine"]["o3"], cell.insts["b4"]["o2"]
    assert snapped.center == target.center and (snapped.orientation - target.orientation) % 360 == 180
    assert cell.insts["combine"].dcplx_trans == kdb.DCplxTrans(1, 180, False, 111, 0)
    assert [(p.name, p.center, p.orientation) for p in cell.ports] == [
        ("o1", (-10.0, 0.0), 180.0), ("o2", (121.0, 0.0), 0.0)]


def test_placements_default_placement_and_a_closed_ring(template, nets_of):
    path, name = template("""
        instances:
          fixed: {component: straight}
          next: {component: straight}
          r1: {component: bend_circular}
          r2: {component: bend_circular}
          r3: {component: bend_circular}
          r4: {component: bend_circular}
          alone: {component: taper}
        placements:
          fixed: {x: 5, y: -2.5, rotation: 90, mirror: true}
        connections:
          next,o1: fixed,o2
          r2,o1: r1,o2
          r3,o1: r2,o2
          r4,o1: r3,o2
          r4,o2: r1,o1
    """)
    cell = cell_from_yaml_template(path, name)()
    insts = cell.insts
    assert insts["fixed"].dcplx_trans == kdb.DCplxTrans(1, 90, True, 5, -2.5)
    assert insts["next"].dcplx_trans == kdb.DCplxTrans(1, 90, False, 5, 7.5)
    # r1 is on the right of a connection and placed by nothing: it stays at the origin, and so does
    # an instance without any connection (whose o1 then lies on r1's o1, facing r4's o2 too).
    # The last connection only checks that the ring closes.
    assert insts["r1"].dcplx_trans == kdb.DCplxTrans() and insts["alone"].dcplx_trans == kdb.DCplxTrans()
    ring = {n for n in nets_of(cell) if any(label.startswith("r") for label in n)}
    assert ring == {F({"r1,o2", "r2,o1"}), F({"r2,o2", "r3,o1"}), F({"r3,o2", "r4,o1"}),
                    F({"r4,o2", "r1,o1", "alone,o1"})}


def test_the_factory_hosts_get(template):
    path, name = template(MZI, "mzi.pic.yml")
    factory = cell_from_yaml_template(path, name)
    assert factory.__name__ == name and factory.__module__ == "yaml_jinja"
    assert factory.template_path == path and factory.is_cell_factory is True
    factory.__name__ = "renamed"
    cell = factory()
    assert cell.name == name and factory() is cell
    assert cell_from_yaml_template(path, name)() is cell

    other, _ = template("instances: {a: {component: straight}}", "other.pic.yml")
    with pytest.raises(ValueError, match=f"cell name '{name}' is already used by the cell factory"):
        cell_from_yaml_template(other, name)()


@pytest.mark.parametrize("file_name,text,expected", [
    ("ring.pic.yml", "name: my_ring\ninstances: {}\n", "my_ring"),
    ("ring.pic.yml", "instances: {}\n", "ring"),
    ("ring.yml", "instances: {}\n", "ring"),
    ("ring.v2.pic.yml", "instances: {}\n", "ring.v2"),
])
def test_template_cell_names(file_name, text, expected, tmp_path):
    path = tmp_path / file_name
    path.write_text(text)
    assert get_template_cell_name(path) == expected


BAD = {
    "unknown component": (
        "instances: {a: {component: nothing}}",
        "instances.a: unknown component 'nothing' in PDK 'demo' (known: bend_circular, bend_circular_180,"),
    "component missing": ("instances: {a: {settings: {}}}", "instances.a: 'component' must name a cell"),
    "settings not a mapping": (
        "instances: {a: {component: straight, settings: 5}}", "instances.a.settings: expected a mapping"),
    "a setting the component lacks": (
        "instances: {a: {component: straight, settings: {lenght: 3}}}",
        "instances.a: building 'straight' with settings {'lenght': 3} failed: TypeError"),
    "unknown instance in a connection": (
        "instances: {a: {component: straight}}\nconnections: {'a,o1': 'b,o2'}",
        "connections.'a,o1: b,o2': unknown instance 'b' (instances: a)"),
    "unknown port": (
        "instances: {a: {component: straight}, b: {component: straight}}\nconnections: {'a,o9': 'b,o2'}",
        "instance 'a' (straight) has no port 'o9' (ports: o1, o2)"),
    "malformed endpoint": (
        "instances: {a: {component: straight}}\nconnections: {'a-o1': 'a,o2'}",
        "expected 'instance,port', found 'a-o1'"),
    "self connection": (
        "instances: {a: {component: straight}}\nconnections: {'a,o1': 'a,o2'}",
        "connects instance 'a' to itself"),
    "right side placed only later": (
        "instances: {a: {component: straight}, b: {component: straight}, c: {component: straight}}\n"
        "connections: {'a,o1': 'b,o2', 'b,o1': 'c,o2'}",
        "instance 'b' is not placed yet: a later connection places it"),
    "connected twice in conflicting ways": (
        "instances: {a: {component: straight}, b: {component: straight}}\n"
        "placements: {a: {x: 50}}\nconnections: {'a,o1': 'b,o2'}",
        "instance 'a' is already placed by placements.a, and its port 'o1' does not meet b,o2"),
    "a chain that does not close": (
        "instances: {a: {component: straight}, b: {component: straight}, c: {component: straight}}\n"
        "connections: {'b,o1': 'a,o2', 'c,o1': 'b,o2', 'c,o2': 'a,o1'}",
        "instance 'c' is already placed by connections.'c,o1: b,o2', and its port 'o2' does not meet a,o1"),
    "placement of an unknown instance": (
        "instances: {a: {component: straight}}\nplacements: {z: {x: 1}}", "placements.z: unknown instance 'z'"),
    "placement value not a number": (
        "instances: {a: {component: straight}}\nplacements: {a: {x: left}}",
        "placements.a.x: expected a number, found 'left'"),
    "duplicate key": (
        "instances:\n  a: {component: straight}\n  a: {component: taper}", "found duplicate key 'a'"),
    "not a mapping": ("- a\n- b", "a template is a mapping"),
    "unknown top-level entry": ("instance: {}", "unknown entries ['instance']"),
    "invalid YAML": ("instances: {a: [", "not a valid YAML template"),
    "exported port unknown": (
        "instances: {a: {component: straight}}\nports: {o1: 'a,o3'}", "ports.o1: instance 'a' (straight) has no port"),
}


@pytest.mark.parametrize("case", BAD, ids=list(BAD))
def test_bad_templates_name_the_file_and_the_entry(case, template):
    text, fragment = BAD[case]
    path, name = template(text)
    with pytest.raises(TemplateError) as error:
        cell_from_yaml_template(path, name)()
    assert str(error.value).startswith(path + ": ")
    assert fragment in str(error.value)
    # Nothing of the failed build stays: the name is free for a corrected template.
    assert name not in lyk.kcl


def test_a_template_cell_has_empty_settings_and_its_instances_their_components(demo, tmp_path):
    path = tmp_path / "t_settings_demo.pic.yml"
    path.write_text("instances:\n  arm: {component: straight, settings: {length: 33}}\n", encoding="utf-8")
    cell = cell_from_yaml_template(path, "t_settings_demo")()
    assert dict(cell.settings) == {}
    assert dict(cell.insts["arm"].cell.settings) == {"length": 33, "width": 0.5}
