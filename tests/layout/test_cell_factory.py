"""The cell decorator: names from settings, caching, what hosts read off a factory, failed builds."""

import inspect
import traceback

import klayout.db as kdb
import pytest

import layokit as lyk
import maskwright as mw
from maskwright.pdks import demo


@mw.cell
def t_factory_pad(size: float = 2.0, layer: tuple = (5, 0), label: str = "P") -> lyk.KCell:
    """A square pad."""
    c = lyk.KCell()
    half = c.kcl.to_dbu(size) // 2
    c.shapes(layer).insert(kdb.Box(-half, -half, half, half))
    return c


@pytest.mark.parametrize("make,name", [
    (lambda: demo.straight(), "straight"),
    (lambda: demo.straight(length=10), "straight"),
    (lambda: demo.straight(length=10.0, width=0.5), "straight"),
    (lambda: demo.straight(length=40), "straight_length40"),
    (lambda: demo.straight(40), "straight_length40"),
    (lambda: demo.straight(width=0.46), "straight_width0p46"),
    (lambda: demo.bend_circular(angle=-90, radius=5), "bend_circular_radius5_anglem90"),
    (lambda: t_factory_pad(layer=(6, 1), label="A b"), "t_factory_pad_layer6x1_labelA_b"),
])
def test_names_come_from_the_settings_that_differ(make, name):
    cell = make()
    assert cell.name == name
    assert make() is cell and lyk.kcl[name] is cell


def test_a_factory_looks_like_its_function():
    assert t_factory_pad.__name__ == "t_factory_pad" and t_factory_pad.__module__ == __name__
    assert t_factory_pad.__doc__ == "A square pad." and t_factory_pad.is_cell_factory is True
    assert inspect.getsourcefile(t_factory_pad) == __file__
    assert inspect.getsourcefile(demo.straight) == demo.__file__
    assert list(inspect.signature(t_factory_pad).parameters) == ["size", "layer", "label"]
    with pytest.raises(TypeError):
        t_factory_pad(colour="red")


def test_a_failed_build_leaves_no_cell_behind():
    attempts = []

    @mw.cell
    def t_factory_flaky():
        c = lyk.KCell()
        c.create_inst(demo.straight(length=7))
        attempts.append(c.name)
        if len(attempts) == 1:
            raise RuntimeError("drawing failed")
        return c

    with pytest.raises(RuntimeError, match="drawing failed") as failure:
        t_factory_flaky()
    assert attempts[0] not in lyk.kcl and "t_factory_flaky" not in lyk.kcl
    assert "straight_length7" in lyk.kcl  # another factory's cell stays
    # The caller's frame of the factory points at the decorated function's file.
    frames = traceback.extract_tb(failure.value.__traceback__)
    assert any(f.filename == __file__ and f.name == "t_factory_flaky" for f in frames)
    assert t_factory_flaky().name == "t_factory_flaky"


def test_two_factories_cannot_share_a_cell_name():
    def make_factory():
        @mw.cell
        def t_factory_twin():
            return lyk.KCell()

        return t_factory_twin

    first, second = make_factory(), make_factory()
    assert first() is first()
    # Same module and qualified name: the same factory, e.g. a module imported again.
    assert second() is first()

    @mw.cell
    def t_factory_twin():
        return lyk.KCell()

    with pytest.raises(ValueError, match="'t_factory_twin' is already used by the cell factory"):
        t_factory_twin()


@mw.cell
def t_factory_varargs(*sizes: float, gap: float = 0.2, **extra) -> lyk.KCell:
    """A cell of variable arguments."""
    return lyk.KCell()


@pytest.mark.parametrize("make,settings", [
    (lambda: demo.straight(), {"length": 10.0, "width": 0.5}),
    (lambda: demo.straight(40), {"length": 40, "width": 0.5}),
    (lambda: demo.bend_circular(radius=5), {"radius": 5, "angle": 90.0, "width": 0.5}),
    (lambda: t_factory_pad(layer=(6, 2)), {"size": 2.0, "layer": (6, 2), "label": "P"}),
    (lambda: t_factory_varargs(1, 2, colour="red"), {"sizes": (1, 2), "gap": 0.2, "colour": "red"}),
    (lambda: demo.straight_long(), {"length": 100.0, "width": 0.5}),
])
def test_a_cell_keeps_the_settings_it_was_made_with(make, settings):
    cell = make()
    assert dict(cell.settings) == settings
    assert list(cell.settings) == list(settings)  # in the signature's order
    with pytest.raises(TypeError):
        cell.settings["length"] = 1  # type: ignore[index]


def test_cells_no_factory_made_have_empty_settings(kcl):
    assert dict(lyk.KCell("plain", kcl=kcl).settings) == {}
