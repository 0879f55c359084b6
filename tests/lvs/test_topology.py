"""full_optical_lvs(match="topology"): layout and reference instances paired by the circuit's
structure when their names differ, the Renamed Instances it lists, and port symmetries (declared in
the reference, in the call, or by a cell) under either matching."""

from __future__ import annotations

import copy
import random
import re
from collections import Counter

import klayout.db as kdb
import pytest
from report_values import texts_of

import layokit as lyk

from photonyx.core.cli import lvs_reference
from photonyx.core.lvs import optical_lvs
from photonyx.core.lvs_checks import full_optical_lvs

RENAMED = "Renamed Instances"


def renamed_record(record: dict, to: dict[str, str]) -> dict:
    """The record with every instance renamed by ``to`` (in its instances, nets and ports)."""
    def end(text):
        instance, comma, port = text.partition(",")
        return f"{to.get(instance, instance)}{comma}{port}" if comma else text

    out = copy.deepcopy(record)
    out["instances"] = {to.get(name, name): entry for name, entry in record["instances"].items()}
    out["nets"] = [{"p1": end(n["p1"]), "p2": end(n["p2"])} for n in record["nets"]]
    out["ports"] = [{port: end(partner) for port, partner in p.items()} for p in record.get("ports", [])]
    return out


def random_names(record: dict, rng: random.Random) -> dict[str, str]:
    names = list(record["instances"])
    shuffled = names[:]
    rng.shuffle(shuffled)
    return {old: f"n{new}" for old, new in zip(names, shuffled, strict=True)}


def counts(db) -> Counter:
    return Counter(category for category, _ in texts_of(db))


@pytest.fixture
def generated(parts):
    """generated(n): a cell of about n named instances: rows of 20 waveguides end to end, each
    row's first waveguide's o1 a port of the cell; every fourth row ends in a splitter that feeds
    two short rows."""
    def build(n: int) -> lyk.KCell:
        top = parts.top(f"generated{n}")
        placed = 0
        row = 0
        ports = 0
        while placed < n:
            y = row * 20.0
            previous = None
            for k in range(20):
                inst = parts.place(top, parts.wg, k * parts.length_um, y, name=f"straight_{placed}")
                placed += 1
                if previous is None:
                    top.add_port(inst["o1"], f"o{ports}")
                    ports += 1
                previous = inst
            if row % 4 == 0:
                x = 20 * parts.length_um
                parts.place(top, parts.splitter, x, y, name=f"split_{placed}")
                placed += 1
                for dy in (2.0, -2.0):
                    for j in range(2):
                        parts.place(top, parts.wg, x + (j + 1) * parts.length_um, y + dy, name=f"branch_{placed}")
                        placed += 1
            row += 1
        return top

    return build


@pytest.mark.parametrize("n", [1000, 10000])
def test_every_instance_renamed_gives_only_the_renames(generated, write_reference, n):
    cell = generated(n)
    record = lvs_reference.layout_record(cell)
    to = random_names(record, random.Random(n))
    ref = write_reference(renamed_record(record, to))
    db = full_optical_lvs(cell, ref, match="topology")
    found = texts_of(db)
    assert {category for category, _ in found} == {RENAMED}
    assert len(found) == len(record["instances"])
    sample = next(iter(to.items()))
    assert (RENAMED, [f"Instance '{sample[0]}' in the layout is '{sample[1]}' in the reference netlist"]) in found
    # By name the same reference is nothing but unknown and missing instances and connections.
    by_name = counts(full_optical_lvs(cell, ref))
    assert by_name["Unknown Instances"] == by_name["Missing Instances"] == len(record["instances"])


def _edit(record: dict, rng: random.Random, k: int) -> dict:
    """k scattered edits of a reference: a component swapped, a net removed, an instance removed (with
    its nets), an instance added, in turn. (A net moved between two rows of equal waveguides may be
    followed by the pairing, which then pairs the rows' tails crosswise: a known limit; the core's
    tests move nets in circuits that are not rows of one component.)"""
    out = copy.deepcopy(record)
    names = sorted(out["instances"])
    for i in range(k):
        kind = i % 4
        if kind == 0:
            out["instances"][rng.choice(names)] = {"component": "splitter"}
        elif kind == 1:
            del out["nets"][rng.randrange(len(out["nets"]))]
        elif kind == 2:
            gone = rng.choice(names)
            names.remove(gone)
            del out["instances"][gone]
            out["nets"] = [n for n in out["nets"]
                           if not (n["p1"].startswith(gone + ",") or n["p2"].startswith(gone + ","))]
        else:
            out["instances"][f"added_{i}"] = {"component": "wg"}
    return out


def _item_key(category: str, values: list[str]) -> tuple:
    """An item's texts with the two ends of a connection in text order: renaming may reorder them."""
    def ends(text):
        found = re.findall(r"'([^']*)'|for (\S+) and (\S+)$", text)
        return tuple(sorted("".join(parts) for parts in found))
    return category, tuple(ends(t) if "Connection" in category else t for t in values)


def _mapped(texts: list[tuple[str, list[str]]], to: dict[str, str]) -> Counter:
    pattern = re.compile(r"\b(?:straight|split|branch|added)_\d+\b")
    return Counter(_item_key(category, [pattern.sub(lambda m: to.get(m.group(0), m.group(0)), t) for t in values])
                   for category, values in texts)


SPLITTER = ("known limit: a splitter removed with its nets beside a removed waveguide of another row: the "
            "unpaired waveguide is one of the other row, which structure cannot tell apart")


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5, 6,
                                  pytest.param(7, marks=pytest.mark.xfail(strict=True, reason=SPLITTER)), 8, 10])
def test_renamed_and_edited_gives_the_items_of_the_same_edits_by_name(generated, write_reference, seed):
    cell = generated(1000)
    record = lvs_reference.layout_record(cell)
    rng = random.Random(seed)
    edited = _edit(record, rng, 10)
    to = random_names(edited, rng)
    by_name = texts_of(full_optical_lvs(cell, write_reference(edited)))
    by_topology = [item for item in texts_of(full_optical_lvs(cell, write_reference(renamed_record(edited, to)),
                                                              match="topology"))
                   if item[0] != RENAMED]
    assert by_name  # the edits show
    if Counter(_item_key(c, v) for c, v in by_topology) != _mapped(by_name, to):
        # Where structure cannot tell (a detached row of equal waveguides, one of which the reference
        # lacks), another instance of the row may be the one left over: the same items, other names.
        assert Counter(c for c, _ in by_topology) == Counter(c for c, _ in by_name)


@pytest.fixture
def interferometer(parts):
    """A splitter, two identical arms of two waveguides (top_0, top_1 at y 2; bottom_0, bottom_1 at
    y -2) and a combiner (the splitter turned round); the cell's ports at the two ends."""
    top = parts.top("mzi")
    split = parts.place(top, parts.splitter, 0, name="split")
    for arm, y in (("top", 2.0), ("bottom", -2.0)):
        for k in range(2):
            parts.place(top, parts.wg, (k + 1) * parts.length_um, y, name=f"{arm}_{k}")
    join = parts.place(top, parts.splitter, 4 * parts.length_um, 0, name="join", rotation=180)
    top.add_port(split["o1"], "o1")
    top.add_port(join["o1"], "o2")
    return top


def test_interferometer_with_identical_arms_is_clean_under_either_naming(interferometer, write_reference):
    record = lvs_reference.layout_record(interferometer)
    swapped = {"top_0": "bottom_0", "top_1": "bottom_1", "bottom_0": "top_0", "bottom_1": "top_1"}
    assert texts_of(full_optical_lvs(interferometer, write_reference(record), match="topology")) == []
    found = texts_of(full_optical_lvs(interferometer, write_reference(renamed_record(record, swapped)),
                                      match="topology"))
    assert sorted(found) == sorted((RENAMED, [f"Instance '{old}' in the layout is '{new}' in the reference netlist"])
                                   for old, new in swapped.items())
    # By name, the exchanged arms are the interferometer's four arm connections at the splitters.
    assert counts(full_optical_lvs(interferometer, write_reference(renamed_record(record, swapped)))) == {
        "Missing Connections": 4, "Unknown Connections": 4}


@pytest.fixture
def lattice(parts):
    """An 8 x 8 lattice of equal four-port cells joined east-west and north-south, named by place."""
    cell = lyk.KCell("node", kcl=parts.kcl)
    layer = (1, 0)
    cell.shapes(parts.kcl.layer(layer)).insert(kdb.Box(-5000, -5000, 5000, 5000))
    for name, angle, x, y in (("e", 0, 5000, 0), ("n", 1, 0, 5000), ("w", 2, -5000, 0), ("s", 3, 0, -5000)):
        cell.create_port(name, kdb.Trans(angle, False, x, y), width=500, layer=layer)
    top = parts.top("lattice")
    for i in range(8):
        for j in range(8):
            parts.place(top, cell, j * 10.0, -i * 10.0, name=f"cell_{i}_{j}")
    return top


def test_lattice_of_equal_cells_renamed_is_clean_within_the_limits(lattice, write_reference):
    record = lvs_reference.layout_record(lattice)
    assert sum("ERROR_NO_CONNECTION" not in (n["p1"], n["p2"]) for n in record["nets"]) == 2 * 8 * 7
    to = random_names(record, random.Random(8))
    found = texts_of(full_optical_lvs(lattice, write_reference(renamed_record(record, to)), match="topology"))
    assert [category for category, _ in found] == [RENAMED] * 64
    assert not any(values[0].startswith("Topology matching stopped") for _, values in found)


def test_the_search_limit_ends_with_one_item(parts, write_reference, monkeypatch):
    # Four separate pairs of waveguides: nothing but a choice tells one pair from another.
    top = parts.top("pairs")
    for k in range(4):
        parts.place(top, parts.wg, 0, k * 10.0, name=f"a{k}")
        parts.place(top, parts.wg, parts.length_um, k * 10.0, name=f"b{k}")
    record = lvs_reference.layout_record(top)
    ref = write_reference(renamed_record(record, random_names(record, random.Random(4))))
    searched = texts_of(full_optical_lvs(top, ref, match="topology"))
    assert {category for category, _ in searched} == {RENAMED}
    assert len(searched) == 8
    # One choice, then the three other pairs' six instances by order, with nothing propagated.
    monkeypatch.setenv("PHOTONYX_LVS_TOPOLOGY_CHOICES", "1")
    stopped = [values for category, values in texts_of(full_optical_lvs(top, ref, match="topology"))
               if category == RENAMED]
    assert stopped[0] == ["Topology matching stopped: 6 instances in ambiguous groups were paired by name or order"]


@pytest.fixture
def mmi(parts):
    """A 2x2 MMI (o1, o2 west at y 1 and -1; o3, o4 east at y 1 and -1) with a waveguide on each
    port (w1..w4), whose far ends are the cell's ports o1..o4."""
    layer = (1, 0)
    device = lyk.KCell("mmi2x2", kcl=parts.kcl)
    device.shapes(parts.kcl.layer(layer)).insert(kdb.Box(0, -2000, 10000, 2000))
    for name, angle, x, y in (("o1", 2, 0, 1000), ("o2", 2, 0, -1000), ("o3", 0, 10000, 1000), ("o4", 0, 10000, -1000)):
        device.create_port(name, kdb.Trans(angle, False, x, y), width=500, layer=layer)
    top = parts.top("mmi_top")
    parts.place(top, device, 0, 0, name="m")
    for k, (x, y, rotation) in enumerate(((0, 1, 180), (0, -1, 180), (10, 1, 0), (10, -1, 0)), start=1):
        w = parts.place(top, parts.wg, x, y, name=f"w{k}", rotation=rotation)
        top.add_port(w["o2"], f"o{k}")
    return top, device


def _exchanged(record: dict) -> dict:
    """The reference of an MMI wired with o1/o2 and o3/o4 exchanged."""
    swap = {"m,o1": "m,o2", "m,o2": "m,o1", "m,o3": "m,o4", "m,o4": "m,o3"}
    out = copy.deepcopy(record)
    out["nets"] = [{"p1": swap.get(n["p1"], n["p1"]), "p2": swap.get(n["p2"], n["p2"])} for n in record["nets"]]
    return out


SYMMETRY = {"mmi2x2": [["o2", "o1", "o4", "o3"]]}


@pytest.mark.parametrize("match", ["names", "topology"])
def test_exchanged_mmi_is_clean_with_a_declaration_in_the_reference(mmi, write_reference, match):
    top, _ = mmi
    exchanged = _exchanged(lvs_reference.layout_record(top))
    assert counts(full_optical_lvs(top, write_reference(exchanged), match=match)) == {
        "Missing Connections": 4, "Unknown Connections": 4}
    declared = {**exchanged, "port_symmetries": SYMMETRY}
    assert texts_of(full_optical_lvs(top, write_reference(declared), match=match)) == []


def test_a_declaration_in_the_call_or_by_the_cell_counts_too(mmi, write_reference):
    top, device = mmi
    ref = write_reference(_exchanged(lvs_reference.layout_record(top)))
    assert texts_of(full_optical_lvs(top, ref, port_symmetries=SYMMETRY)) == []
    device.port_symmetries = SYMMETRY["mmi2x2"]
    assert texts_of(full_optical_lvs(top, ref)) == []
    # optical_lvs stays as it was: symmetries are full_optical_lvs's.
    assert counts(optical_lvs(top, ref)) == {"Missing Connections": 4, "Unknown Connections": 4}


def test_a_declaration_explains_only_its_own_permutation(mmi, write_reference):
    top, _ = mmi
    record = lvs_reference.layout_record(top)
    swap = {"m,o1": "m,o2", "m,o2": "m,o1"}  # o1/o2 alone: no declared permutation
    wrong = {**record, "nets": [{"p1": swap.get(n["p1"], n["p1"]), "p2": swap.get(n["p2"], n["p2"])}
                                for n in record["nets"]], "port_symmetries": SYMMETRY}
    assert counts(full_optical_lvs(top, write_reference(wrong))) == {"Missing Connections": 2,
                                                                     "Unknown Connections": 2}


@pytest.mark.parametrize(("declaration", "error", "message"), [
    ({"mmi2x2": [["o2", "o2", "o4", "o3"]]}, ValueError,
     "port symmetry 1 of 'mmi2x2' is no permutation: it lists 'o2' twice"),
    ({"mmi2x2": [["o2", "o1", "o4", "o5"]]}, ValueError,
     "port symmetry 1 of 'mmi2x2' names the port 'o5', which it does not have"),
    ({"mmi2x2": [["o2", "o1"]]}, ValueError, "port symmetry 1 of 'mmi2x2' lists 2 ports; the component has 4"),
    ({"mmi2x2": "o2 o1"}, TypeError,
     "the reference netlist's 'port_symmetries': the permutations of 'mmi2x2' must be a list of lists of port names"),
])
def test_a_bad_declaration_is_an_error_before_the_check(mmi, write_reference, declaration, error, message):
    top, _ = mmi
    reference = {**lvs_reference.layout_record(top), "port_symmetries": declaration}
    db = lyk.rdb.ReportDatabase("given")
    with pytest.raises(error) as raised:
        full_optical_lvs(top, write_reference(reference), db)
    assert str(raised.value) == message
    assert db.num_items() == 0


def test_match_must_be_names_or_topology(chain, write_reference):
    with pytest.raises(ValueError, match=r"^full_optical_lvs\(\): match must be 'names' or 'topology', not 'Names'$"):
        full_optical_lvs(chain, write_reference({"instances": {}, "nets": []}), match="Names")


def test_match_names_is_the_check_as_it_was(chain, write_reference):
    record = lvs_reference.layout_record(chain)
    ref = write_reference(renamed_record(record, {"a": "x"}))
    assert texts_of(full_optical_lvs(chain, ref, match="names")) == texts_of(full_optical_lvs(chain, ref))


def test_renamed_items_carry_the_instance_box_and_mismatches_point_at_the_layout(chain, write_reference):
    record = lvs_reference.layout_record(chain)
    # b is 'arm' in the reference, and the reference lacks the cell's port o2.
    reference = renamed_record(record, {"b": "arm"})
    reference["nets"] = []
    db = full_optical_lvs(chain, write_reference(reference), match="topology")
    renamed = [item for item in db.each_item() if db.category_by_id(item.category_id()).name() == RENAMED]
    assert len(renamed) == 1
    values = list(renamed[0].each_value())
    assert values[0].is_box() and values[0].box() == chain.insts["b"].dbbox()
    assert values[1].string() == "Instance 'b' in the layout is 'arm' in the reference netlist"
    missing = [item for item in db.each_item() if db.category_by_id(item.category_id()).name() ==
               "Unknown Connections"]
    assert [v.string() for v in missing[0].each_value() if v.is_string()] == ["Unknown Connection from 'a,o2' to "
                                                                              "'arm,o1'"]


def _moved_nets(record: dict, rng: random.Random, k: int) -> dict:
    """k nets between two waveguides of a row moved: each now joins the first waveguide to the open
    end of another row's branch, the second waveguide left open."""
    out = copy.deepcopy(record)
    joins = [n for n in out["nets"] if n["p1"].startswith("straight_") and n["p2"].startswith("straight_")]
    opens = [n for n in out["nets"] if "ERROR_NO_CONNECTION" in (n["p1"], n["p2"]) and "branch_" in n["p1"] + n["p2"]]
    for net, open_end in zip(rng.sample(joins, k), rng.sample(opens, k), strict=True):
        branch = open_end["p1"] if open_end["p2"] == "ERROR_NO_CONNECTION" else open_end["p2"]
        left = net["p2"]
        net["p2"] = branch
        open_end["p1"], open_end["p2"] = left, "ERROR_NO_CONNECTION"
    return out


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_nets_moved_between_rows_of_equal_waveguides_stay_local(generated, write_reference, seed):
    cell = generated(1000)
    record = lvs_reference.layout_record(cell)
    rng = random.Random(seed)
    edited = _moved_nets(record, rng, 3)
    to = random_names(edited, rng)
    by_name = texts_of(full_optical_lvs(cell, write_reference(edited)))
    by_topology = [item for item in texts_of(full_optical_lvs(cell, write_reference(renamed_record(edited, to)),
                                                              match="topology"))
                   if item[0] != RENAMED]
    assert Counter(c for c, _ in by_name)["Missing Connections"] >= 3
    assert Counter(_item_key(c, v) for c, v in by_topology) == _mapped(by_name, to)

