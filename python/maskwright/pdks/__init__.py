"""The registry of PDKs by name. The demo PDK ("demo") registers itself here."""

from __future__ import annotations

from ..pdk import Pdk

__all__ = ["get_pdk", "names", "register"]

_registry: dict[str, Pdk] = {}


def register(pdk: Pdk, *, replace: bool = False) -> Pdk:
    """Registers `pdk` under its name; another PDK of the same name is refused unless `replace`."""
    if not isinstance(pdk, Pdk):
        raise TypeError(f"register takes a maskwright.Pdk, not {pdk!r}")
    known = _registry.get(pdk.name)
    if known is not None and known is not pdk and not replace:
        raise ValueError(f"a different PDK named {pdk.name!r} is already registered")
    _registry[pdk.name] = pdk
    return pdk


def get_pdk(name: str) -> Pdk:
    try:
        return _registry[name]
    except (KeyError, TypeError):
        known = ", ".join(sorted(_registry)) or "none"
        raise KeyError(f"unknown PDK {name!r} (known PDKs: {known})") from None


def names() -> list[str]:
    return sorted(_registry)


from . import demo  # noqa: E402, F401  (registers the demo PDK; it needs the functions above)
