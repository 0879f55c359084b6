"""Ports that meet nothing, and connections that break behind unnamed instances: the full check
names the port where the light's path ends, marks it, and measures the gap where it really is."""

from __future__ import annotations

import klayout.db as kdb
import pytest
from lvs_inputs import NC
from report_values import CATEGORIES, items_of

from photonyx.core.lvs import optical_lvs
from photonyx.core.lvs_checks import full_optical_lvs

GAP = 0.005  # µm


def east(x, half=0.25):
    return kdb.DEdge(x, half, x, -half)


def west(x, half=0.25):
    return kdb.DEdge(x, -half, x, half)


WG = {"component": "wg"}


@pytest.fixture
def broken(parts):
    """a (0..10), two unnamed straights (10..30) and b 5 nm after them: a,o2 - b,o1 is broken by a
    gap after two unnamed instances, 20 µm from a."""
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 10)  # wg_10_0
    parts.place(top, parts.wg, 20)  # wg_20_0
    parts.place(top, parts.wg, 30 + GAP, name="b")
    return top


BROKEN = {"instances": {"a": WG, "b": WG}, "nets": [{"p1": "a,o2", "p2": "b,o1"}]}


def open_port(name, marker, nearest=None):
    return ("Open Ports", [f"Port '{name}' meets nothing", marker] + ([nearest] if nearest else []))


def test_each_port_that_meets_nothing_is_an_open_port_with_its_nearest_port(broken, write_reference):
    found = items_of(full_optical_lvs(broken, write_reference(BROKEN)))
    assert [item for item in found if item[0] == "Open Ports"] == [
        open_port("a,o1", west(0)),  # nothing within 1 µm
        open_port("wg_20_0,o2", east(30),
                  "nearest: 'b,o1' 0.005 µm away, directions 180.0° apart, widths 0.5 and 0.5 µm"),
        open_port("b,o1", west(30.005),
                  "nearest: 'wg_20_0,o2' 0.005 µm away, directions 180.0° apart, widths 0.5 and 0.5 µm"),
        open_port("b,o2", east(40.005)),
    ]
    # read last, as the others' categories
    assert [category for category, _ in found][-4:] == ["Open Ports"] * 4


def test_the_diagnosis_follows_the_chain_to_the_real_gap(broken, write_reference):
    missing = [values for category, values in items_of(full_optical_lvs(broken, write_reference(BROKEN)))
               if category == "Missing Connections"]
    assert len(missing) == 1
    assert missing[0][0] == "Missing Connection from 'a,o2' to 'b,o1'"
    assert missing[0][2:] == [
        "after 2 unnamed instances from 'a,o2', 'wg_20_0,o2' is 0.005 µm from 'b,o1', directions 180.0° apart,"
        " widths 0.5 and 0.5 µm"]


def test_both_sides_of_a_chain_say_how_many_unnamed_instances_they_pass(parts, write_reference):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 10)  # wg_10_0
    parts.place(top, parts.wg, 20 + GAP)  # wg_20.005_0
    parts.place(top, parts.wg, 30 + GAP, name="b")
    missing = [values for category, values in items_of(full_optical_lvs(top, write_reference(BROKEN)))
               if category == "Missing Connections"]
    assert missing[0][2:] == [
        "after 1 unnamed instance from 'a,o2', 'wg_10_0,o2' is 0.005 µm from 'wg_20.005_0,o1' (after 1 unnamed"
        " instance from 'b,o1'), directions 180.0° apart, widths 0.5 and 0.5 µm"]


def test_a_chain_that_ends_farther_than_the_named_ends_keeps_the_ends_diagnosis(parts, write_reference):
    # a's chain runs on to (20, 0) through an unnamed straight; b,o1 lies 1 µm beside a,o2
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 10)  # unnamed, joined to a,o2, its o2 open at (20, 0)
    parts.place(top, parts.wg, 10, 1, name="b", rotation=90)  # b,o1 at (10, 1) facing south
    missing = [values for category, values in items_of(full_optical_lvs(top, write_reference(BROKEN)))
               if category == "Missing Connections"]
    assert missing[0][2:] == ["ports 1.0 µm apart, directions 90.0° apart, widths 0.5 and 0.5 µm"]


def test_a_connection_to_nothing_marks_the_open_port_behind_it(broken, write_reference):
    full = items_of(full_optical_lvs(broken, write_reference(BROKEN)))
    unknown = [values for category, values in full if category == "Unknown Connections"]
    # the layout's a,o2 reaches nothing at the end of its chain: the open port is the second bend's
    assert unknown[1] == [f"Unknown Connection from '{NC}' to 'a,o2'",
                          f"ERROR: Could not find instances and ports for {NC} and a,o2",
                          east(30), "port 'wg_20_0,o2' meets nothing"]
    assert unknown[2] == [f"Unknown Connection from '{NC}' to 'b,o1'",
                          f"ERROR: Could not find instances and ports for {NC} and b,o1",
                          west(30.005), "port 'b,o1' meets nothing"]
    # optical_lvs's items keep their values, which come first in the full check's
    plain = items_of(optical_lvs(broken, write_reference(BROKEN)))
    assert [values[:2] for category, values in full if category in CATEGORIES] == [values[:2] for _, values in plain]


def test_an_unnamed_splitter_with_two_open_ports_marks_both(parts, write_reference):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.splitter, 10)  # unnamed: o2 and o3 meet nothing
    db = full_optical_lvs(top, write_reference({"instances": {"a": WG}, "nets": [{"p1": NC, "p2": "a,o1"}]}))
    unknown = [values for category, values in items_of(db) if category == "Unknown Connections"]
    assert unknown == [[f"Unknown Connection from '{NC}' to 'a,o2'",
                        f"ERROR: Could not find instances and ports for {NC} and a,o2",
                        east(20, 0.25).moved(0, 2), "port 'splitter_10_0,o2' meets nothing",
                        east(20, 0.25).moved(0, -2), "port 'splitter_10_0,o3' meets nothing"]]


def test_ports_of_the_cell_and_joined_ports_are_not_open(parts, write_reference):
    top = parts.top()
    a = parts.place(top, parts.wg, 0, name="a")
    b = parts.place(top, parts.wg, 10)
    top.add_port(a["o1"], "o1")
    top.add_port(b["o2"], "o2")
    db = full_optical_lvs(top, write_reference({"instances": {"a": WG}, "nets": [], "ports": [
        {"o1": "a,o1"}, {"o2": "a,o2"}]}))
    assert items_of(db) == []


def test_an_open_port_is_no_category_of_optical_lvs_nor_without_extra_checks(broken, write_reference):
    ref = write_reference(BROKEN)
    for db in (optical_lvs(broken, ref), full_optical_lvs(broken, ref, extra_checks=False)):
        assert [c.name() for c in db.each_category()] == CATEGORIES


def test_a_path_the_reference_states_as_open_is_meant_to_end_there(parts, write_reference):
    # a,o1 open by itself; a,o2 open at the end of an unnamed straight; b's o2 open and not stated
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 10)  # wg_10_0: its o2 ends a's path
    parts.place(top, parts.wg, 50, name="b")
    parts.place(top, parts.wg, 70)  # wg_70_0: alone, a path no named port stands for
    ref = {"instances": {"a": WG, "b": WG},
           "nets": [{"p1": NC, "p2": "a,o1"}, {"p1": NC, "p2": "a,o2"}, {"p1": NC, "p2": "b,o1"}]}
    found = items_of(full_optical_lvs(top, write_reference(ref)))
    assert [values[0] for category, values in found if category == "Open Ports"] == [
        "Port 'b,o2' meets nothing", "Port 'wg_70_0,o1' meets nothing", "Port 'wg_70_0,o2' meets nothing"]
    assert [values[0] for category, values in found if category != "Open Ports"] == [
        f"Unknown Connection from '{NC}' to 'b,o2'"]


def test_an_open_branch_of_an_unnamed_splitter_between_named_ends_is_reported(parts, write_reference):
    # a,o2 - splitter - b,o1 on the upper output: the record holds a,o2 - b,o1; the lower output
    # ends open where no reference can say so
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.splitter, 10)
    parts.place(top, parts.wg, 20, 2, name="b")
    ref = {"instances": {"a": WG, "b": WG},
           "nets": [{"p1": "a,o2", "p2": "b,o1"}, {"p1": NC, "p2": "a,o1"}, {"p1": NC, "p2": "b,o2"}]}
    found = items_of(full_optical_lvs(top, write_reference(ref)))
    assert [values[:2] for category, values in found] == [
        ["Port 'splitter_10_0,o3' meets nothing", east(20).moved(0, -2)]]
