"""Names that make endpoints ambiguous: a comma in an instance's or a cell port's name, and one
name on two instances. The full check reports them first among its own categories, and they make
the result a mismatch, since the record cannot tell the readings apart."""

from __future__ import annotations

import klayout.db as kdb
from lvs_inputs import NC
from report_values import CATEGORIES, items_of

import layokit as lyk

from photonyx.core.lvs import optical_lvs
from photonyx.core.lvs_checks import full_optical_lvs

WG = {"component": "wg"}


def rename(inst: lyk.Instance, name: str) -> None:
    """Gives a placed instance another name property, as a layout library that does not keep
    instance names apart allows."""
    inst._inst.set_property(lyk.PROPID.NAME, name)
    inst._name = name


def test_a_comma_in_an_instance_name_is_a_name_conflict_that_fails_the_check(parts, write_reference):
    # 'a,b' port 'o1' and 'a' port 'b,o1' are one endpoint text 'a,b,o1': the reference cannot say
    # which the layout should join, so a matching record proves nothing.
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a,b")
    parts.place(top, parts.wg, 10, name="c")
    ref = write_reference({"instances": {"a,b": WG, "c": WG}, "nets": [
        {"p1": "a,b,o2", "p2": "c,o1"}, {"p1": NC, "p2": "a,b,o1"}, {"p1": NC, "p2": "c,o2"}]})
    assert optical_lvs(top, ref).num_items() == 0
    found = items_of(full_optical_lvs(top, ref), skip=["Open Ports"])
    assert found == [("Name Conflicts", ["Instance name 'a,b' holds a comma: its endpoints cannot be told apart",
                                         kdb.DBox(0, -0.25, 10, 0.25)])]


def test_two_instances_of_one_name_are_one_item_with_both_boxes(parts, write_reference):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="arm")
    rename(parts.place(top, parts.wg, 20, name="other"), "arm")
    db = full_optical_lvs(top, write_reference({"instances": {"arm": WG}, "nets": []}))
    conflicts = [values for category, values in items_of(db) if category == "Name Conflicts"]
    assert conflicts == [["2 instances are named 'arm'", kdb.DBox(0, -0.25, 10, 0.25), kdb.DBox(20, -0.25, 30, 0.25)]]
    # the first of the full check's own categories, right after optical_lvs's
    assert [c.name() for c in db.each_category()][:5] == [*CATEGORIES, "Name Conflicts"]


def test_a_comma_in_a_cell_port_name_is_marked_at_the_port(parts, write_reference):
    top = parts.top()
    a = parts.place(top, parts.wg, 0, name="a")
    top.add_port(a["o1"], "in,1")
    top.add_port(a["o2"], "out")
    db = full_optical_lvs(top, write_reference({"instances": {"a": WG}, "nets": []}))
    assert items_of(db) == [("Name Conflicts", ["Port name 'in,1' of the cell holds a comma: it cannot be told"
                                                " from an endpoint", kdb.DEdge(0, -0.25, 0, 0.25)])]


def test_names_without_a_conflict_give_nothing_and_unnamed_instances_have_no_name(parts, write_reference):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 10)
    parts.place(top, parts.wg, 20)  # two unnamed instances: the layout library names them apart anyway
    db = full_optical_lvs(top, write_reference({"instances": {"a": WG}, "nets": []}))
    assert "Name Conflicts" not in [c.name() for c in db.each_category()]
