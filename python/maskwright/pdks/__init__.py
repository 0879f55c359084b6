"""The registry of PDKs by name.

A PDK is found by name in two ways, in this order:

1. registered in this process with ``register`` (the demo PDK, "demo", registers itself);
2. declared by an installed package as an entry point of the group ``photonyx.pdks``, named after
   the PDK, whose object is a ``maskwright.Pdk`` or a factory that returns one when called with no
   arguments. In the package's pyproject.toml::

       [project.entry-points."photonyx.pdks"]
       tiny = "tiny_pdk:PDK"          # or "tiny_pdk:make_pdk"

   The entry points are read when a name is not registered (so a package installed while a
   process runs is found), and the PDK loaded is registered: later look-ups give the same object.
"""

from __future__ import annotations

import importlib.metadata
from typing import Any

from ..pdk import Pdk, did_you_mean

__all__ = ["ENTRY_POINT_GROUP", "get_pdk", "names", "register", "resolve"]

ENTRY_POINT_GROUP = "photonyx.pdks"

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


def _entry_points() -> list[importlib.metadata.EntryPoint]:
    return list(importlib.metadata.entry_points(group=ENTRY_POINT_GROUP))


def _origin(entry_point: importlib.metadata.EntryPoint) -> str:
    dist = getattr(entry_point, "dist", None)
    where = f" of the package {dist.name} {dist.version}" if dist is not None else ""
    return f"the entry point {entry_point.name} = {entry_point.value}{where}"


def _load(name: str, entry_point: importlib.metadata.EntryPoint) -> Pdk:
    origin = _origin(entry_point)
    try:
        found: Any = entry_point.load()
    except Exception as e:
        raise ImportError(f"cannot load PDK {name!r} from {origin}: {type(e).__name__}: {e}") from e
    if not isinstance(found, Pdk) and callable(found):
        try:
            found = found()
        except Exception as e:
            raise RuntimeError(f"the factory of PDK {name!r} ({origin}) failed: {type(e).__name__}: {e}") from e
    if not isinstance(found, Pdk):
        raise TypeError(f"{origin} gives {found!r}, not a maskwright.Pdk or a factory of one")
    if found.name != name:
        raise ValueError(f"{origin} gives the PDK named {found.name!r}; the entry point must have the PDK's name")
    return found


def get_pdk(name: str) -> Pdk:
    """The PDK called `name`: a registered one, else the one an installed package declares (see the
    module's text). An unknown name raises KeyError listing the known ones; a declared PDK that
    cannot be loaded raises an error naming its entry point and package."""
    try:
        return _registry[name]
    except (KeyError, TypeError):
        pass
    declared = sorted((ep for ep in _entry_points() if ep.name == name), key=_origin) if isinstance(name, str) else []
    if not declared:
        raise _unknown(name, names())
    if len({ep.value for ep in declared}) > 1:
        raise LookupError(
            f"PDK {name!r} is declared twice, by " + " and by ".join(_origin(ep) for ep in declared)
            + "; uninstall one of the packages")
    pdk = _load(name, declared[0])
    return register(pdk)  # a module that registered the same PDK itself while loading is fine


def _unknown(name: Any, known: list[str]) -> KeyError:
    suggestion = did_you_mean(name, known) if isinstance(name, str) else ""
    return KeyError(f"unknown PDK {name!r}{suggestion} (known PDKs: {', '.join(known) or 'none'})")


def resolve(text: str) -> str:
    """The name of the PDK that ``text`` names as a user types it: trimmed, then that name exactly, or
    else the one known name that differs from it only in case ("Tiny" finds "tiny", "upper" finds
    "Upper"). Never lower-cased: two PDKs whose names differ only in case stay apart, and each is found
    by its own spelling. An unknown name raises the KeyError of ``get_pdk`` (with "did you mean" when a
    known name is close); a name that matches two known names in case only raises LookupError."""
    if not isinstance(text, str):
        raise TypeError(f"a PDK name is a text, not {text!r}")
    name = text.strip()
    if name in _registry:
        return name
    known = names()
    if name in known:
        return name
    folded = [n for n in known if n.casefold() == name.casefold()]
    if len(folded) == 1:
        return folded[0]
    if folded:
        raise LookupError(f"PDK {text!r} is none of {', '.join(map(repr, folded))}, which differ only in case: "
                          "give the name as it is spelt")
    raise _unknown(name, known)


def names() -> list[str]:
    """The names of the registered PDKs and of those installed packages declare, sorted."""
    return sorted(set(_registry) | {ep.name for ep in _entry_points()})


from . import demo  # noqa: E402, F401  (registers the demo PDK; it needs the functions above)
