"""`_iter_cells`: lazy, natural-order selection of (name, factory) pairs. Both command modules carry it."""

from __future__ import annotations

import gc
import weakref

import pytest


class Kit:
    """A PDK-like object: all _iter_cells asks of a PDK is `cells`."""

    def __init__(self, cells):
        self.cells = cells


def factories(*names):
    return {n: (lambda n=n: n) for n in names}


@pytest.fixture(params=["circuits", "library"])
def iter_cells(request):
    return request.getfixturevalue(request.param)._iter_cells


@pytest.mark.parametrize(
    "names, expected",
    [
        (["c10", "c2", "c1"], ["c1", "c2", "c10"]),
        (["mzi10", "mzi2", "ring_20a", "ring_3b"], ["mzi2", "mzi10", "ring_3b", "ring_20a"]),
        (["v" + "9" * 40, "v" + "1" + "0" * 40, "v8"], ["v8", "v" + "9" * 40, "v" + "1" + "0" * 40]),
        (["a1", "a01", "b"], ["a1", "a01", "b"]),  # equal keys keep their given order, both ways round
        (["a01", "a1", "b"], ["a01", "a1", "b"]),
        (["b", "a", "b"], ["a", "b", "b"]),  # a name given twice comes twice
        (["é2", "e10", "E1"], ["E1", "e10", "é2"]),  # text runs by code point, case-sensitive
        ([], []),
    ],
)
def test_pairs_come_in_natural_order_with_the_pdks_factories(iter_cells, names, expected):
    kit = Kit(factories(*names))
    pairs = list(iter_cells(kit, names))
    assert [n for n, _ in pairs] == expected
    assert all(f is kit.cells[n] for n, f in pairs)


def test_nothing_is_read_until_the_first_request(iter_cells):
    selection = iter_cells(object(), None)  # no cells attribute, no names: not looked at yet
    with pytest.raises(AttributeError, match="cells"):
        next(selection)


def test_a_pdk_without_cells_fails_at_the_first_request_even_for_no_names(iter_cells):
    selection = iter_cells(Kit(None), [])
    with pytest.raises(TypeError, match="no cell mapping"):
        next(selection)
    assert list(selection) == []  # a finished selection produces nothing more


def test_a_missing_name_fails_at_its_own_request(iter_cells):
    selection = iter_cells(Kit(factories("a", "b")), ["zz", "b", "a"])
    assert next(selection)[0] == "a"
    assert next(selection)[0] == "b"
    with pytest.raises(KeyError) as caught:
        next(selection)
    assert caught.value.args == ("zz",)
    assert list(selection) == []


def test_the_copy_is_taken_at_the_first_request_and_the_pdk_let_go(iter_cells):
    kit = Kit(factories("a"))
    selection = iter_cells(pdk=kit, cell_names=["a", "late"])
    kit.cells["late"] = lambda: "late"  # before the first request: seen
    assert next(selection)[0] == "a"
    kit.cells.pop("late")  # after it: not seen
    ref = weakref.ref(kit)
    del kit
    gc.collect()
    assert ref() is None  # the selection holds no reference to the PDK any more
    assert next(selection)[0] == "late"
    with pytest.raises(StopIteration):
        next(selection)


def test_names_are_read_once_and_the_selection_walks_once(iter_cells):
    reads = []

    class Names:
        def __iter__(self):
            reads.append(1)
            return iter(["b", "a"])

    kit = Kit(factories("a", "b"))
    selection = iter_cells(kit, Names())
    assert iter(selection) is selection
    assert [n for n, _ in selection] == ["a", "b"] and reads == [1]
    assert list(selection) == []
    assert [n for n, _ in iter_cells(kit, Names())] == ["a", "b"]  # a second selection reads again


def test_non_text_names_are_refused(iter_cells):
    with pytest.raises(TypeError, match="cell names must be texts"):
        next(iter_cells(Kit({1: None}), [1]))


def test_both_parameters_are_required(iter_cells):
    with pytest.raises(TypeError):
        iter_cells(Kit({}))
