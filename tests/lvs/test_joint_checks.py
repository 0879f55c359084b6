"""Crowded Joints and Cross-section Mismatches of full_optical_lvs: joints the extraction makes in
pairs, checked for a third port on the point and for the layers the two ports lie on."""

from __future__ import annotations

import klayout.db as kdb
import pytest
from report_values import CATEGORIES, items_of

import layokit as lyk

from photonyx.core.lvs_checks import full_optical_lvs

EMPTY = {"instances": {}, "nets": []}


def edge(x1, y1, x2, y2):
    return kdb.DEdge(x1, y1, x2, y2)


def east(x, half=0.25):
    return edge(x, half, x, -half)


def west(x, half=0.25):
    return edge(x, -half, x, half)


def waveguide(parts, name, layer, width=500):
    cell = lyk.KCell(name, kcl=parts.kcl)
    cell.shapes(parts.kcl.layer(layer)).insert(kdb.Box(0, -width // 2, 10000, width // 2))
    cell.create_port("o1", kdb.Trans(2, False, 0, 0), width=width, layer=layer)
    cell.create_port("o2", kdb.Trans(0, False, 10000, 0), width=width, layer=layer)
    return cell


def added_items(top, write_reference, severity=None):
    # The loose ends of these little chains are the open-port check's, left out here.
    levels = {"open_ports": "ignore", **(severity or {})}
    return items_of(full_optical_lvs(top, write_reference(EMPTY), severity=levels), skip=CATEGORIES)


def test_three_ports_on_one_point_are_a_crowded_joint(parts, write_reference):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 10, name="b")
    parts.place(top, parts.wg, 20, name="c", rotation=180)  # c,o2 on (10, 0) too, facing west like b,o1
    items = added_items(top, write_reference)
    assert ("Crowded Joints", ["Crowded Joint of 'a,o2', 'b,o1' and 'c,o2'", east(10), west(10), west(10)]) in items
    assert [name for name, _ in items].count("Crowded Joints") == 1


def test_two_joints_a_database_unit_apart_are_not_crowded_but_within_one_they_are(parts, write_reference):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 10, name="b")
    parts.place(top, parts.wg, 10.002, 0, name="c", rotation=90)  # 2 nm off the joint
    assert "Crowded Joints" not in [name for name, _ in added_items(top, write_reference)]
    near = parts.top("near")
    parts.place(near, parts.wg, 0, name="a")
    parts.place(near, parts.wg, 10, name="b")
    parts.place(near, parts.wg, 10.001, 0, name="c", rotation=90)  # within one dbu
    assert [texts[0] for name, texts in added_items(near, write_reference) if name == "Crowded Joints"] == [
        "Crowded Joint of 'a,o2', 'b,o1' and 'c,o1'"]


def test_equal_widths_on_two_layers_are_a_cross_section_mismatch(parts, write_reference):
    other = waveguide(parts, "wg_layer2", (2, 0))
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, other, 10, name="b")
    parts.place(top, other, 20, name="c")  # b to c: one layer, no item
    assert added_items(top, write_reference) == [
        ("Cross-section Mismatches", ["Cross-section Mismatch between 'a,o2' (1/0) and 'b,o1' (2/0)",
                                      kdb.DEdgePair(east(10), west(10))]),
    ]


def test_other_widths_on_two_layers_are_the_width_check_s_only(parts, write_reference):
    narrow_other = waveguide(parts, "narrow_layer2", (2, 0), width=450)
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, narrow_other, 10, name="b")
    assert [name for name, _ in added_items(top, write_reference)] == ["Width Mismatches"]


@pytest.mark.parametrize("key, category", [("crowded_joints", "Crowded Joints"),
                                           ("cross_section_mismatches", "Cross-section Mismatches")])
def test_each_can_be_ignored(parts, write_reference, key, category):
    other = waveguide(parts, "wg_layer2", (2, 0))
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, other, 10, name="b")
    parts.place(top, parts.wg, 20, name="c", rotation=180)
    found = {name for name, _ in added_items(top, write_reference)}
    assert {"Crowded Joints", "Cross-section Mismatches"} <= found
    left = {name for name, _ in added_items(top, write_reference, severity={key: "ignore"})}
    assert left == found - {category}



@pytest.mark.parametrize("name, texts", [
    (lambda xs: "strip", []),  # one name on two layers: one cross-section
    (lambda xs: f"strip_{xs.layer}", ["Cross-section Mismatch between 'a,o2' (strip_{a}) and 'b,o1' (strip_{b})"]),
])
def test_where_the_layout_library_names_cross_sections_their_names_are_compared(parts, write_reference,
                                                                                monkeypatch, name, texts):
    monkeypatch.setattr(lyk.kcell.CrossSection, "name", property(name), raising=False)
    other = waveguide(parts, "wg_layer2", (2, 0))
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, other, 10, name="b")
    layers = {k: parts.kcl.layer(layer) for k, layer in (("a", (1, 0)), ("b", (2, 0)))}
    assert [t[0] for category, t in added_items(top, write_reference) if category == "Cross-section Mismatches"] == [
        text.format(**layers) for text in texts]
