"""The `cell` decorator: turns a function that draws a KCell into a cached, named cell factory.

    @cell
    def straight(length=10, width=0.5):
        c = lyk.KCell()
        ...
        return c

`straight()` builds the cell "straight"; `straight(length=40)` builds "straight_length40"; calling again
with the same settings returns the cell built first. Only settings that differ from the defaults go into
the name, so a call that spells out a default gives the same cell as one that leaves it out. The cell
keeps the arguments it was made with, the defaults filled in, as the read-only mapping `cell.settings`:
`straight(length=40).settings == {"length": 40, "width": 0.5}`.
"""

from __future__ import annotations

import functools
import hashlib
import inspect
import re
from collections.abc import Callable
from typing import Any

import layokit

__all__ = ["cell", "cell_name", "cell_settings"]


def _fmt_value(value: Any) -> str:
    if value is None or isinstance(value, bool):
        return str(value)
    if isinstance(value, int):
        return str(value).replace("-", "m")
    if isinstance(value, float):
        if value.is_integer():
            return str(int(value)).replace("-", "m")
        return repr(value).replace("-", "m").replace("+", "").replace(".", "p")
    if isinstance(value, str):
        return re.sub(r"[^A-Za-z0-9_]", "_", value)
    if isinstance(value, (tuple, list)) and all(
        v is None or isinstance(v, (bool, int, float, str)) for v in value
    ):
        return "x".join(_fmt_value(v) for v in value)
    # Anything else (mappings, objects): a short digest of its repr, stable across runs for values
    # whose repr is.
    return hashlib.sha1(repr(value).encode()).hexdigest()[:8]


def cell_name(func: Callable, bound: inspect.BoundArguments) -> str:
    """The cell name for `func` called with `bound`: its name plus the settings that are not defaults."""
    parts = [func.__name__]
    for pname, param in inspect.signature(func).parameters.items():
        if pname not in bound.arguments:
            continue
        value = bound.arguments[pname]
        if param.kind is inspect.Parameter.VAR_KEYWORD:
            parts.extend(f"{k}{_fmt_value(v)}" for k, v in value.items())
        elif param.kind is inspect.Parameter.VAR_POSITIONAL:
            parts.extend(_fmt_value(v) for v in value)
        elif param.default is inspect.Parameter.empty or not _same(value, param.default):
            parts.append(f"{pname}{_fmt_value(value)}")
    return "_".join(parts)


def cell_settings(signature: inspect.Signature, bound: inspect.BoundArguments) -> dict[str, Any]:
    """The settings a cell is made with: every parameter with its value, the defaults filled in;
    the entries of a ``**kwargs`` parameter each under its own key, a ``*args`` parameter as a tuple."""
    full = signature.bind(*bound.args, **bound.kwargs)
    full.apply_defaults()
    settings: dict[str, Any] = {}
    for pname, value in full.arguments.items():
        kind = signature.parameters[pname].kind
        if kind is inspect.Parameter.VAR_KEYWORD:
            settings.update(value)
        else:
            settings[pname] = value
    return settings


def _same(value: Any, default: Any) -> bool:
    if isinstance(value, bool) or isinstance(default, bool):
        return value is default  # True == 1, but they are different settings
    try:
        return bool(value == default)
    except Exception:
        return value is default


class _Factory:
    def __init__(self, func: Callable):
        self.func = func
        self.signature = inspect.signature(func)
        self.origin = f"{func.__module__}.{func.__qualname__}"

    def build(self, args: tuple, kwargs: dict) -> layokit.KCell:
        bound = self.signature.bind(*args, **kwargs)
        name = cell_name(self.func, bound)
        return layokit.kcl.factory_cell(name, self.origin, lambda: self.func(*bound.args, **bound.kwargs),
                                        settings=cell_settings(self.signature, bound))


def _make_caller(factory: _Factory) -> Callable:
    # Body and header on one line: every instruction of the caller then maps to its first line, which
    # below becomes the decorated function's first line. Tracebacks show the `@cell` line of the user's
    # file for this frame, and inspect.getsourcefile() of the factory names the user's file.
    def caller(*args, **kwargs): return factory.build(args, kwargs)  # noqa: E704
    return caller


def cell(func: Callable | None = None, /) -> Callable:
    """Decorator for cell factory functions (usable as `@cell` or `@cell()`)."""
    if func is None:
        return cell
    if not callable(func) or not hasattr(func, "__code__"):
        raise TypeError(f"@cell decorates a function, not {func!r}")
    caller = _make_caller(_Factory(func))
    code = caller.__code__.replace(
        co_filename=func.__code__.co_filename,
        co_firstlineno=func.__code__.co_firstlineno,
        co_name=func.__name__,
    )
    if hasattr(code, "co_qualname"):
        code = code.replace(co_qualname=func.__qualname__)
    caller.__code__ = code
    functools.update_wrapper(caller, func)
    caller.is_cell_factory = True
    return caller
