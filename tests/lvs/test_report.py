"""The mismatch report: categories, the report cell, and the items with their texts, bounding boxes
and connection markers, in a real KLayout report database."""

from __future__ import annotations

import copy

import klayout.db as kdb
import klayout.rdb as rdb
import pytest
from lvs_inputs import NC
from report_values import CATEGORIES, items_of

import layokit as lyk

from photonyx.core.lvs import optical_lvs


@pytest.fixture
def top(parts):
    """a (0..10 µm) and b (10..20 µm) joined end to end; m alone at 30..40 µm."""
    cell = parts.top()
    parts.place(cell, parts.wg, 0, name="a")
    parts.place(cell, parts.wg, 10, name="b")
    parts.place(cell, parts.wg, 30, name="m")
    return cell


# The reference that matches `top` exactly.
MATCHING = {
    "instances": {"a": {"component": "wg"}, "b": {"component": "wg"}, "m": {"component": "wg"}},
    "nets": [{"p1": NC, "p2": "a,o1"}, {"p1": NC, "p2": "b,o2"}, {"p1": NC, "p2": "m,o1"},
             {"p1": NC, "p2": "m,o2"}, {"p1": "a,o2", "p2": "b,o1"}],
    "ports": [],
}


def points(items):
    """Items with each polygon replaced by the sorted list of its points."""
    return [(c, [sorted((p.x, p.y) for p in v.each_point_hull()) if isinstance(v, kdb.DPolygon) else v
                 for v in values]) for c, values in items]


def bowtie(x1, x2, half=0.25):
    """The marker between a port facing east at (x1, 0) and one facing west at (x2, 0)."""
    return kdb.DPolygon([kdb.DPoint(x1, half), kdb.DPoint(x1, -half), kdb.DPoint(x2, half), kdb.DPoint(x2, -half)])


def _without_instance(ref, name):
    del ref["instances"][name]


def _with_instance(ref, name, entry=None):
    ref["instances"][name] = entry or {"component": "wg"}


def _with_net(ref, p1, p2):
    ref["nets"].append({"p1": p1, "p2": p2})


def _without_net(ref, p1, p2):
    ref["nets"].remove({"p1": p1, "p2": p2})


# case -> (changes to the matching reference, expected items)
CASES = {
    "records without differences": ([], []),
    "an instance only in the layout": (
        [(_without_instance, "m")],
        [("Unknown Instances",
          [kdb.DBox(30, -0.25, 40, 0.25), "Instance 'm' is not present in the reference netlist"])]),
    "an instance only in the reference": (
        [(_with_instance, "mmi_2")], [("Missing Instances", ["Cannot find Instance 'mmi_2' in the layout"])]),
    "a reference connection the layout lacks, both ports present": (
        [(_with_net, "b,o2", "m,o1")],
        [("Missing Connections", ["Missing Connection from 'b,o2' to 'm,o1'", bowtie(20, 30)])]),
    "an unconnected layout port the reference does not list": (
        [(_without_net, NC, "m,o1")],
        [("Unknown Connections", [f"Unknown Connection from '{NC}' to 'm,o1'",
                                  f"ERROR: Could not find instances and ports for {NC} and m,o1"])]),
    "an endpoint on a port the instance lacks, and the next entry still written": (
        [(_with_net, "a,o9", "m,o1"), (_with_net, "b,o2", "m,o1"), (_with_net, "a,o1", "zz,o1")],
        # In the order of the normalised reference's nets.
        [("Missing Connections", ["Missing Connection from 'a,o1' to 'zz,o1'",
                                  "ERROR: Could not find instances and ports for a,o1 and zz,o1"]),
         ("Missing Connections", ["Missing Connection from 'a,o9' to 'm,o1'",
                                  "ERROR: Could not find instances and ports for a,o9 and m,o1"]),
         ("Missing Connections", ["Missing Connection from 'b,o2' to 'm,o1'", bowtie(20, 30)])]),
    "an endpoint with more than one comma": (
        [(_with_net, "a,o1,x", "b,o2")],
        [("Missing Connections", ["Missing Connection from 'a,o1,x' to 'b,o2'",
                                  "ERROR: Could not find instances and ports for a,o1,x and b,o2"])]),
    "a changed component of an instance on both sides gives no item": (
        [(_with_instance, "a", {"component": "mmi1x2"}), (_with_instance, "b", {"component": 7})], []),
    # Below an instance both sides hold: no item (a path cut would name an instance "a']['settings").
    "reference settings the layout does not carry give no item": (
        [(_with_instance, "a", {"component": "wg", "settings": {"length": 10}})], []),
    "a reference instance without component gives no item": ([(_with_instance, "b", {"cell": "wg"})], []),
    "differences in ports give no item": ([(lambda ref: ref.update(ports=[{"o1": "a,o1"}]),)], []),
    "all four categories, in their order": (
        [(_without_instance, "m"), (_with_instance, "gone"), (_with_net, "b,o2", "m,o1"), (_without_net, NC, "m,o1")],
        [("Unknown Instances", [kdb.DBox(30, -0.25, 40, 0.25), "Instance 'm' is not present in the reference netlist"]),
         ("Missing Instances", ["Cannot find Instance 'gone' in the layout"]),
         ("Missing Connections", ["Missing Connection from 'b,o2' to 'm,o1'", bowtie(20, 30)]),
         ("Unknown Connections", [f"Unknown Connection from '{NC}' to 'm,o1'",
                                  f"ERROR: Could not find instances and ports for {NC} and m,o1"])]),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_report_items(case, top, write_reference):
    changes, expected = CASES[case]
    ref = copy.deepcopy(MATCHING)
    for change, *args in changes:
        change(ref, *args)
    db = optical_lvs(top, write_reference(ref))
    assert [c.name() for c in db.each_category()] == CATEGORIES
    assert [c.qname() for c in db.each_cell()] == ["top"]
    assert items_of(db) == expected


# name -> its quoted form: Python's repr of the text.
QUOTED = {
    "mmi_1": "'mmi_1'",
    "it's": "\"it's\"",
    'say "hi"': "'say \"hi\"'",
    "both ' and \"": "'both \\' and \"'",
    "back\\slash": "'back\\\\slash'",
    "tab\there\nand\r": "'tab\\there\\nand\\r'",
    "bell\x07": "'bell\\x07'",
    "nbsp\xa0": "'nbsp\\xa0'",
    "zero\u200bwidth": "'zero\\u200bwidth'",
    "tag\U000e0001": "'tag\\U000e0001'",
    "é and Δ": "'é and Δ'",
    "a']['b": "\"a']['b\"",
}


def test_texts_are_quoted_as_python_shows_them(top, write_reference):
    ref = copy.deepcopy(MATCHING)
    for name in QUOTED:
        ref["instances"][name] = {"component": "wg"}
    db = optical_lvs(top, write_reference(ref))
    # In the order of the normalised reference: by code point.
    assert items_of(db) == [("Missing Instances", [f"Cannot find Instance {QUOTED[name]} in the layout"])
                            for name in sorted(QUOTED)]


def test_a_non_text_endpoint_is_shown_as_python_shows_it(parts, write_reference):
    # Numbers sort only among numbers: a reference can hold such a net only as its single net.
    db = optical_lvs(parts.top(), write_reference({"instances": {}, "nets": [{"p1": 12, "p2": 3.5}]}))
    assert items_of(db) == [("Missing Connections", ["Missing Connection from 3.5 to 12",
                                                     "ERROR: Could not find instances and ports for 3.5 and 12"])]


def test_the_cross_line_is_the_ports_full_width_never_rounded_to_the_grid(parts, write_reference):
    # 333 dbu = 0.333 µm: the halves (0.1665 µm) lie between grid points.
    kcl = parts.kcl
    thin = lyk.KCell("thin", kcl=kcl)
    thin.create_port("o1", kdb.Trans(2, False, 0, 0), width=333, layer=(1, 0))
    thin.create_port("o2", kdb.Trans(0, False, 5000, 0), width=333, layer=(1, 0))
    top = parts.top()
    parts.place(top, thin, 0, name="t")
    parts.place(top, parts.wg, 0, 20, name="w", rotation=90)  # w,o1 at (0, 20) facing south
    ref = {"instances": {"t": {"component": "thin"}, "w": {"component": "wg"}},
           "nets": [{"p1": NC, "p2": "t,o1"}, {"p1": NC, "p2": "w,o2"}, {"p1": NC, "p2": "t,o2"},
                    {"p1": NC, "p2": "w,o1"}, {"p1": "t,o2", "p2": "w,o1"}]}
    [(category, [text, marker])] = items_of(optical_lvs(top, write_reference(ref)))
    assert (category, text) == ("Missing Connections", "Missing Connection from 't,o2' to 'w,o1'")
    # t,o2 faces east at (5, 0): its line runs from (5, 0.1665) to (5, -0.1665); w,o1 faces south
    # at (0, 20): (0, 0.25) turned by 270 degrees is (0.25, 0).
    assert marker == kdb.DPolygon([kdb.DPoint(5, 0.1665), kdb.DPoint(5, -0.1665),
                                   kdb.DPoint(-0.25, 20), kdb.DPoint(0.25, 20)])


def test_a_given_database_receives_the_items_beside_its_own(top, write_reference):
    db = rdb.ReportDatabase("mine")
    earlier = db.create_category("Missing Connections")
    old_cell = db.create_cell("top")
    db.create_item(old_cell, earlier).add_value("an earlier item")
    ref = copy.deepcopy(MATCHING)
    ref["nets"].append({"p1": "b,o2", "p2": "m,o1"})

    result = optical_lvs(top, write_reference(ref), db)
    assert result is db and result.name() == "mine"
    assert [c.name() for c in db.each_category()] == ["Missing Connections", "Unknown Instances",
                                                       "Missing Instances", "Unknown Connections"]
    assert [c.qname() for c in db.each_cell()] == ["top"]
    assert items_of(db) == [("Missing Connections", ["an earlier item"]),
                            ("Missing Connections", ["Missing Connection from 'b,o2' to 'm,o1'", bowtie(20, 30)])]
    assert earlier.num_items() == 2


def test_the_saved_report_loads_back_whole(top, write_reference, tmp_path):
    ref = copy.deepcopy(MATCHING)
    del ref["instances"]["m"]
    ref["instances"]["gone"] = {"component": "wg"}
    ref["nets"].append({"p1": "b,o2", "p2": "m,o1"})
    reference = write_reference(ref)
    db = optical_lvs(top, reference)
    path = tmp_path / "top.lyrdb"
    db.save(str(path))

    loaded = rdb.ReportDatabase("")
    loaded.load(str(path))
    assert [c.name() for c in loaded.each_category()] == CATEGORIES
    assert [c.qname() for c in loaded.each_cell()] == ["top"]
    # A marker between facing ports crosses itself; read back, KLayout may start it at another
    # point or walk it the other way round: compare its points.
    assert points(items_of(loaded)) == points(items_of(db))
    assert items_of(db) == [
        ("Unknown Instances", [kdb.DBox(30, -0.25, 40, 0.25), "Instance 'm' is not present in the reference netlist"]),
        ("Missing Instances", ["Cannot find Instance 'gone' in the layout"]),
        ("Missing Connections", ["Missing Connection from 'b,o2' to 'm,o1'", bowtie(20, 30)]),
    ]
    assert (loaded.generator, loaded.top_cell_name) == ("photonyx optical_lvs", "top")
    assert loaded.description == f"Optical LVS of cell 'top' against the reference netlist {reference}"


def test_a_given_database_keeps_the_origin_it_has(top, write_reference):
    db = rdb.ReportDatabase("mine")
    db.description, db.generator = "my own check", "me"
    optical_lvs(top, write_reference(MATCHING), db)
    assert (db.description, db.generator, db.top_cell_name) == ("my own check", "me", "top")
