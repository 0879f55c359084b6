"""Setting Mismatches of full_optical_lvs: the settings each named instance's cell was made with
against the `settings` the reference netlist gives, within tolerances."""

from __future__ import annotations

import itertools

import klayout.db as kdb
import pytest
from report_values import texts_of

import layokit as lyk
import maskwright as mw
from maskwright.read.from_yaml_template import cell_from_yaml_template

from photonyx.core.lvs_checks import full_optical_lvs

SETTINGS = "Setting Mismatches"
_names = itertools.count()


class CrossSection:
    """A setting value that is no plain value: compared by its repr."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"CrossSection({self.name!r})"


@mw.cell
def t_settings_part(length: float = 10.0, layer: tuple = (1, 0), kind: str = "strip",
                    xs: object = CrossSection("strip")) -> lyk.KCell:
    c = lyk.KCell()
    c.shapes(c.kcl.layer(layer)).insert(kdb.Box(0, -250, c.kcl.to_dbu(length), 250))
    return c


@pytest.fixture
def circuit(tmp_path):
    """circuit(instances) -> a cell of the demo PDK built from a template of these instances."""
    mw.pdks.get_pdk("demo").activate()

    def build(instances: str) -> lyk.KCell:
        name = f"t_settings_{next(_names)}"
        path = tmp_path / f"{name}.pic.yml"
        path.write_text("instances:\n" + instances, encoding="utf-8")
        return cell_from_yaml_template(path, name)()

    return build


def setting_texts(cell, write_reference, instances, **options):
    db = full_optical_lvs(cell, write_reference({"instances": instances, "nets": []}), **options)
    return [texts[0] for category, texts in texts_of(db) if category == SETTINGS]


ARM = "  arm_top: {component: straight, settings: {length: 40}}\n"


@pytest.mark.parametrize("stated,texts", [
    ({"length": 45}, ["Instance 'arm_top' has length 40 in the layout but 45 in the reference netlist"]),
    ({"length": 40.0000000001}, []),                      # within the default relative tolerance
    ({"length": 40.0}, []),                               # an integer against a float
    ({"length": 40, "width": 0.5}, []),                   # a default the cell was made with
    ({"length": {"value": 40.004, "tol": 0.005}}, []),    # a per-key tolerance
    ({"length": {"value": 40.01, "tol": 0.005}},
     ["Instance 'arm_top' has length 40 in the layout but 40.01 in the reference netlist"]),
    ({"gap": 0.2}, ["Instance 'arm_top' has no setting 'gap' in the layout (the reference netlist gives 0.2)"]),
    ({"length": "40"}, ["Instance 'arm_top' has length 40 in the layout but '40' in the reference netlist"]),
    ({"length": True}, ["Instance 'arm_top' has length 40 in the layout but True in the reference netlist"]),
    ({}, []),
    (None, []),
])
def test_a_straight_of_length_40(circuit, write_reference, stated, texts):
    cell = circuit(ARM)
    entry = {"component": "straight_length40"} if stated is None else {"settings": stated}
    assert setting_texts(cell, write_reference, {"arm_top": entry}) == texts


@pytest.mark.parametrize("options,stated,found", [
    ({"rel_tol": 0.0}, 40.0000000001, True),
    ({"rel_tol": 0.01}, 40.3, False),
    ({"abs_tol": 0.5}, 40.3, False),
    ({"abs_tol": 0.1}, 40.3, True),
    ({"abs_tol": 1.0}, {"value": 40.3, "tol": 0.1}, True),  # the per-key tolerance replaces abs_tol
])
def test_the_tolerances(circuit, write_reference, options, stated, found):
    texts = setting_texts(circuit(ARM), write_reference, {"arm_top": {"settings": {"length": stated}}}, **options)
    assert bool(texts) is found


def test_settings_that_are_no_numbers(write_reference):
    cell = lyk.KCell(f"t_settings_{next(_names)}")
    cell.create_inst(t_settings_part(layer=(2, 0)), kdb.DCplxTrans(), name="p")
    assert setting_texts(cell, write_reference, {"p": {"settings": {
        "layer": [2, 0], "kind": "strip", "xs": "CrossSection('strip')"}}}) == []  # a tuple equals a list
    assert setting_texts(cell, write_reference, {"p": {"settings": {
        "layer": [2, 1], "kind": "rib", "xs": "CrossSection('rib')"}}}) == [
        "Instance 'p' has layer [2, 0] in the layout but [2, 1] in the reference netlist",
        "Instance 'p' has kind 'strip' in the layout but 'rib' in the reference netlist",
        "Instance 'p' has xs CrossSection('strip') in the layout but \"CrossSection('rib')\" in the reference"
        " netlist",
    ]


def test_each_child_cell_s_settings_are_read_once_and_the_item_marks_the_instance(
        circuit, write_reference, monkeypatch):
    arms = "".join(f"  arm{i}: {{component: straight, settings: {{length: 40}}}}\n" for i in range(5))
    cell = circuit(arms + "  split: {component: mmi1x2}\n")
    reads = []
    own = lyk.KCell.settings

    def counted(self):
        reads.append(self.name)
        return own.fget(self)

    monkeypatch.setattr(lyk.KCell, "settings", property(counted))
    reference = {"instances": {f"arm{i}": {"settings": {"length": 40 + i}} for i in range(5)}, "nets": []}
    db = full_optical_lvs(cell, write_reference(reference))
    assert sorted(reads) == ["mmi1x2", "straight_length40"]
    items = [item for item in db.each_item() if db.category_by_id(item.category_id()).name() == SETTINGS]
    assert len(items) == 4
    values = list(items[0].each_value())
    assert values[0].box() == cell.insts["arm1"].dbbox()
    assert values[1].string() == "Instance 'arm1' has length 40 in the layout but 41 in the reference netlist"


def test_without_extra_checks_no_setting_is_read(circuit, write_reference, monkeypatch):
    cell = circuit(ARM)
    monkeypatch.setattr(lyk.KCell, "settings", property(lambda self: pytest.fail("settings read")))
    db = full_optical_lvs(cell, write_reference({"instances": {"arm_top": {"settings": {"length": 1}}}, "nets": []}),
                          extra_checks=False)
    assert SETTINGS not in [c.name() for c in db.each_category()]


def test_a_cell_without_settings_lacks_every_stated_one(parts, write_reference):
    # A cell of another layout library may have no `settings` at all.
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    assert dict(parts.wg.settings) == {}
    assert setting_texts(top, write_reference, {"a": {"settings": {"length": 10}}}) == [
        "Instance 'a' has no setting 'length' in the layout (the reference netlist gives 10)"]


@pytest.mark.parametrize("settings,error,message", [
    ([1, 2], TypeError, "reference netlist: instances.'arm_top'.settings must be a mapping of setting to value"),
    ({"length": {"value": 40, "tol": -1}}, ValueError,
     "reference netlist: instances.'arm_top'.settings.length: tol must be a finite number, at least 0"),
    ({"length": {"value": 40, "tol": "wide"}}, ValueError, "tol must be a finite number, at least 0, not 'wide'"),
])
def test_settings_the_check_refuses_fail_it_before_anything_is_written(circuit, write_reference, settings, error,
                                                                         message):
    cell = circuit(ARM)
    db = lyk.rdb.ReportDatabase("given")
    with pytest.raises(error, match=message.replace("(", r"\(").replace(".", r"\.")):
        full_optical_lvs(cell, write_reference({"instances": {"arm_top": {"settings": settings}}, "nets": []}), db)
    assert db.num_items() == 0


@pytest.mark.parametrize("options,error,message", [
    ({"rel_tol": -1e-9}, ValueError, "full_optical_lvs(): rel_tol must be a finite number, at least 0, not -1e-09"),
    ({"abs_tol": float("nan")}, ValueError, "full_optical_lvs(): abs_tol must be a finite number, at least 0, not nan"),
    ({"abs_tol": "0.1"}, TypeError, "full_optical_lvs(): abs_tol must be a number (float), not str"),
])
def test_bad_tolerances(circuit, write_reference, options, error, message):
    with pytest.raises(error) as raised:
        full_optical_lvs(circuit(ARM), write_reference({"instances": {}, "nets": []}), **options)
    assert str(raised.value) == message
