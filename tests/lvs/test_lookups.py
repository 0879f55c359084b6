"""How the report finds the instances its connections name: from what the walk read, the host asked
only for names that some instance carries, never for names no instance has."""

from __future__ import annotations

import pytest

from photonyx.core.lvs import optical_lvs
from photonyx.core.lvs_checks import full_optical_lvs


class CountingInstances:
    """cell.insts of a host that counts its look-ups by name (and scans, as a list-backed host does)."""

    def __init__(self, insts, asked: list[str]):
        self._insts = insts._insts
        self._asked = asked

    def __getitem__(self, name):
        self._asked.append(name)
        for inst in self._insts:
            if inst.name == name:
                return inst
        raise KeyError(f"no instance named {name!r}")


class CountingCell:
    def __init__(self, cell):
        self._cell = cell
        self.asked: list[str] = []
        self.insts = CountingInstances(cell.insts, self.asked)

    def __getattr__(self, name):
        return getattr(self._cell, name)


@pytest.fixture
def chain(parts):
    """a - (unnamed) - b, with c beside them on its own."""
    top = parts.top("chain")
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, 10)
    parts.place(top, parts.wg, 20, name="b")
    parts.place(top, parts.wg, 100, name="c")
    return top


def items_of(db, category: str) -> list[list[str]]:
    return [[v.string() for v in item.each_value() if v.is_string()] for item in db.each_item()
            if db.category_by_id(item.category_id()).name() == category]


@pytest.mark.parametrize("check", [optical_lvs, full_optical_lvs], ids=["optical_lvs", "full check"])
def test_names_no_instance_carries_give_the_error_text_without_asking_the_host(check, chain, write_reference):
    cell = CountingCell(chain)
    reference = write_reference({
        "instances": {"a": {"component": "wg"}, "b": {"component": "wg"}, "c": {"component": "wg"}},
        "nets": [{"p1": "a,o2", "p2": "b,o1"}, {"p1": "ghost,o1", "p2": "c,o1"},
                 {"p1": "c,o2", "p2": "phantom,o2"}],
    })
    db = check(cell, reference)
    absent = [texts for texts in items_of(db, "Missing Connections") if "ghost" in texts[0] or "phantom" in texts[0]]
    assert sorted(texts[:2] for texts in absent) == [
        ["Missing Connection from 'c,o1' to 'ghost,o1'",
         "ERROR: Could not find instances and ports for c,o1 and ghost,o1"],
        ["Missing Connection from 'c,o2' to 'phantom,o2'",
         "ERROR: Could not find instances and ports for c,o2 and phantom,o2"],
    ]
    assert "ghost" not in cell.asked and "phantom" not in cell.asked
    assert set(cell.asked) <= {"a", "b", "c"}  # what the walk read may be looked up as the host has it


def test_a_name_an_unnamed_instance_carries_is_still_the_hosts_to_find(chain, write_reference):
    # This host finds the unnamed waveguide by the name it gives it (cell and place), as a scanning
    # host does: the reference that names it so gets a marker at its port, not the error text
    cell = CountingCell(chain)
    (unnamed,) = [i.name for i in chain.insts._insts if i.name not in ("a", "b", "c")]
    reference = write_reference({"instances": {"a": {"component": "wg"}, "b": {"component": "wg"},
                                               "c": {"component": "wg"}},
                                 "nets": [{"p1": f"{unnamed},o1", "p2": "c,o1"}]})
    db = optical_lvs(cell, reference)
    (item,) = [i for i in db.each_item() if db.category_by_id(i.category_id()).name() == "Missing Connections"]
    values = list(item.each_value())
    assert values[0].string() == f"Missing Connection from 'c,o1' to '{unnamed},o1'"
    assert values[1].is_polygon()
    assert unnamed in cell.asked


def test_when_an_instance_has_no_name_to_read_the_host_decides(chain, write_reference, monkeypatch):
    # The walk cannot tell which names the instances carry: every name it did not read is the
    # host's to find, and the host's refusal still gives the error text
    import layokit as lyk

    generated = lyk.Instance.name

    def unreadable(self):
        if self._name is None:
            raise RuntimeError("this host names no unnamed instance")
        return generated.fget(self)

    monkeypatch.setattr(lyk.Instance, "name", property(unreadable))
    cell = CountingCell(chain)
    reference = write_reference({"instances": {"a": {"component": "wg"}, "b": {"component": "wg"},
                                               "c": {"component": "wg"}},
                                 "nets": [{"p1": "a,o2", "p2": "b,o1"}, {"p1": "ghost,o1", "p2": "c,o1"}]})
    db = optical_lvs(cell, reference)
    (texts,) = [t for t in items_of(db, "Missing Connections") if "ghost" in t[0]]
    assert texts[1] == "ERROR: Could not find instances and ports for c,o1 and ghost,o1"
    assert "ghost" in cell.asked
