"""PDK objects and the active PDK."""

from __future__ import annotations

import difflib
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from layokit import KCell

__all__ = ["Pdk", "did_you_mean", "get_active_pdk", "get_component"]

_active_pdk: Pdk | None = None


class Pdk:
    """A process design kit: a name and its cells (cell name -> factory called with no arguments).

    `cells` is this object's own dict: a host adds its project's cells to it.
    """

    def __init__(self, name: str, cells: Mapping[str, Callable[[], Any]] | None = None):
        if not isinstance(name, str) or not name:
            raise TypeError(f"a PDK name must be a non-empty text, not {name!r}")
        self.name = name
        self.cells: dict[str, Callable[[], Any]] = dict(cells or {})
        for cell_name, factory in self.cells.items():
            if not callable(factory):
                raise TypeError(f"PDK {name!r}: cell {cell_name!r} maps to {factory!r}, not a cell factory")

    def activate(self) -> Pdk:
        """Makes this the active PDK, whose cells templates and get_component use."""
        global _active_pdk
        _active_pdk = self
        return self

    def get_component(self, name: str) -> KCell:
        """Builds the cell `name` of this PDK by calling its factory with no arguments."""
        try:
            factory = self.cells[name]
        except (KeyError, TypeError):
            close = did_you_mean(name, map(str, self.cells)) if isinstance(name, str) else ""
            if close:
                raise KeyError(f"PDK {self.name!r} has no cell {name!r}{close}") from None
            known = ", ".join(sorted(map(str, self.cells))) or "none"
            raise KeyError(f"PDK {self.name!r} has no cell {name!r} (cells: {known})") from None
        component: KCell = factory()
        return component

    def __repr__(self) -> str:
        return f"Pdk({self.name!r}, cells={len(self.cells)})"


def did_you_mean(name: str, known: Iterable[str]) -> str:
    """" (did you mean 'taper'?)" when some of ``known`` are close to ``name`` (difflib's measure, case
    aside; at most three, the closest first), else ""."""
    spelt = {k.casefold(): k for k in sorted(known, reverse=True)}
    close = [spelt[k] for k in difflib.get_close_matches(name.casefold(), list(spelt), n=3, cutoff=0.6)]
    if not close:
        return ""
    return f" (did you mean {' or '.join(map(repr, close))}?)"


def get_active_pdk() -> Pdk:
    if _active_pdk is None:
        raise RuntimeError(
            "no PDK is active: activate one first, e.g. maskwright.pdks.get_pdk('demo').activate()"
        )
    return _active_pdk


def get_component(name: str) -> KCell:
    """Builds the cell `name` of the active PDK."""
    return get_active_pdk().get_component(name)
