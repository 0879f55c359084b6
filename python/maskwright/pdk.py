"""PDK objects and the active PDK."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any

__all__ = ["Pdk", "get_active_pdk", "get_component"]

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

    def get_component(self, name: str) -> Any:
        """Builds the cell `name` of this PDK by calling its factory with no arguments."""
        try:
            factory = self.cells[name]
        except (KeyError, TypeError):
            known = ", ".join(sorted(map(str, self.cells))) or "none"
            raise KeyError(f"PDK {self.name!r} has no cell {name!r} (cells: {known})") from None
        return factory()

    def __repr__(self) -> str:
        return f"Pdk({self.name!r}, cells={len(self.cells)})"


def get_active_pdk() -> Pdk:
    if _active_pdk is None:
        raise RuntimeError(
            "no PDK is active: activate one first, e.g. maskwright.pdks.get_pdk('demo').activate()"
        )
    return _active_pdk


def get_component(name: str) -> Any:
    """Builds the cell `name` of the active PDK."""
    return get_active_pdk().get_component(name)
