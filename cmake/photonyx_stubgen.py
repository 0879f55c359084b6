"""Writes the type stub (.pyi) of one built extension module with nanobind's stub generator, and the
PEP 561 markers (py.typed) of the packages; run by the build (cmake/PhotonyxModule.cmake).

    python photonyx_stubgen.py --source python --module photonyx.core.lvs --file build/lvs.so \
        --output build/lvs.pyi
    python photonyx_stubgen.py --marker build/typing/photonyx/py.typed ...

The module is loaded from the file the build made, below its package from the source tree, so that
nothing needs to be installed first; it imports its host (photonyx, maskwright, layokit, klayout,
PyYAML, Typer) as it does at run time, which is why those are build requirements too.

Our native functions (host/function.hpp) are objects of a nanobind class that present a real
``__signature__``; nanobind's generator would see them as plain values (``optical_lvs:
_optical_lvs_function = ...``). They are written as functions from their signature instead, as a
type checker should see them:

- ``Annotated[T, typer.Option(...)]`` becomes ``T``: the command-line markers are run-time data;
  ``Annotated[T, typer.Option(...), Literal[...]]`` becomes the ``Literal``: a value the command
  line takes in more spellings (``--on-error " Stop "``) is written in a script as one of these;
- a parameter whose default is None admits None (``T | None``), since the call accepts it;
- a text default is written ``...``: a command's default may come from the project's settings at
  the time the module loaded (``path`` is the project's name), which a stub cannot know.

Only what the module itself defines is written: the host's names that a command module binds as its
own attributes when it loads (``SETTINGS``, ``app``, ``maybe_open``, ...) are its internals, not its
interface, and a stub that re-exported them would offer them to every editor.

Unions (``X | None``) are written in that form; the generator itself would write
``types.UnionType[...]``, which no checker reads.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import inspect
import os
import sys
import types
import typing
from pathlib import Path
from typing import Any

from nanobind.stubgen import StubGen


def _is_native_function(value: Any) -> bool:
    return (
        type(type(value)).__name__ == "nb_type"
        and callable(value)
        and isinstance(getattr(value, "__signature__", None), inspect.Signature)
    )


def _plain(annotation: Any) -> Any:
    if typing.get_origin(annotation) is typing.Annotated:
        base, *metadata = typing.get_args(annotation)
        checked = [m for m in metadata if typing.get_origin(m) is typing.Literal]
        return checked[0] if checked else base
    return annotation


def _defined_in(value: Any, module: types.ModuleType) -> bool:
    """Whether ``value`` is the module's own, not a name it imported: modules and the functions,
    classes and objects of other packages are not (values of built-in types are)."""
    if isinstance(value, types.ModuleType):
        return False
    if callable(value) or isinstance(value, type):
        return getattr(value, "__module__", None) == module.__name__
    return type(value).__module__ in ("builtins", module.__name__)


def _admits_none(annotation: Any) -> bool:
    if annotation is None or annotation is type(None) or annotation is typing.Any:
        return True
    if isinstance(annotation, types.UnionType) or typing.get_origin(annotation) is typing.Union:
        return any(_admits_none(a) for a in typing.get_args(annotation))
    return False


class _Stubs(StubGen):
    def put(self, value: object, name: str | None = None, parent: object | None = None) -> None:
        if parent is self.module and name is not None and not _defined_in(value, self.module):
            return
        if name is not None and not name.startswith("_") and _is_native_function(value):
            self._put_native_function(value, name)
            return
        if name is not None and not name.startswith("_") and self._is_record_table(value):
            # A table of records of one bound class (CATEGORIES): the generator alone writes a bare
            # `tuple`, which tells a type checker nothing about the rows.
            self.write_ln(f"{name}: tuple[{type(value[0]).__name__}, ...] = ...")
            self.write("\n")
            return
        super().put(value, name, parent)

    def _is_record_table(self, value: object) -> bool:
        if not isinstance(value, tuple) or not value:
            return False
        row_type = type(value[0])
        return getattr(self.module, row_type.__name__, None) is row_type and all(type(v) is row_type for v in value)

    def type_str(self, tp: Any) -> str:
        if isinstance(tp, types.UnionType) or typing.get_origin(tp) is typing.Union:
            return " | ".join(self.type_str(a) for a in typing.get_args(tp))
        if tp is type(None):
            return "None"
        tp = _plain(tp)
        # The generator writes the values of a Literal unquoted, and NoReturn as its repr.
        if typing.get_origin(tp) is typing.Literal:
            return self.simplify_types("typing.Literal[" + ", ".join(repr(a) for a in typing.get_args(tp)) + "]")
        if tp is typing.NoReturn:
            return self.simplify_types("typing.NoReturn")
        return super().type_str(tp)

    def _parameter(self, p: inspect.Parameter) -> str:
        text = p.name
        annotation = _plain(p.annotation)
        if annotation is not inspect.Parameter.empty:
            if p.default is None and not _admits_none(annotation):
                annotation = annotation | None
            text += ": " + self.type_str(annotation)
        if p.default is not inspect.Parameter.empty:
            literal = p.default is None or isinstance(p.default, (bool, int, float))
            text += (" = " if annotation is not inspect.Parameter.empty else "=") + (
                repr(p.default) if literal else "...")
        return text

    def _put_native_function(self, fn: Any, name: str) -> None:
        signature = inspect.signature(fn)
        kinds = {p.kind for p in signature.parameters.values()}
        if kinds - {inspect.Parameter.POSITIONAL_OR_KEYWORD}:
            raise SystemExit(f"{self.module.__name__}.{name}: only positional-or-keyword parameters are written")
        head = f"def {name}({', '.join(self._parameter(p) for p in signature.parameters.values())})"
        if signature.return_annotation is not inspect.Signature.empty:
            head += " -> " + self.type_str(signature.return_annotation)
        doc = inspect.cleandoc(fn.__doc__ or "")
        if doc and self.include_docstrings:
            self.write_ln(head + ":")
            self.depth += 1
            self.put_docstr(doc)
            self.depth -= 1
        else:
            self.write_ln(head + ": ...")
        self.write("\n")


def _load(module_name: str, file: str, source: str) -> types.ModuleType:
    sys.path.insert(0, source)
    package_name, _, leaf = module_name.rpartition(".")
    package = importlib.import_module(package_name)
    spec = importlib.util.spec_from_file_location(module_name, file)
    if spec is None or spec.loader is None:
        raise SystemExit(f"cannot load {module_name} from {file}")
    module = importlib.util.module_from_spec(spec)
    sys.modules[module_name] = module
    spec.loader.exec_module(module)
    setattr(package, leaf, module)
    return module


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--source", help="the folder that holds the Python packages (python/)")
    parser.add_argument("--module", help="the module's dotted name, e.g. photonyx.core.lvs")
    parser.add_argument("--file", help="the built extension module")
    parser.add_argument("--output", help="the stub to write")
    parser.add_argument("--marker", action="append", default=[], help="a py.typed marker to write")
    parser.add_argument("--preload", action="append", default=[], metavar="MODULE=FILE",
                        help="another built extension module that the module imports, loaded first")
    args = parser.parse_args(argv)
    if args.module:
        if not (args.source and args.file and args.output):
            parser.error("--module needs --source, --file and --output")
        os.environ["NB_STUBGEN"] = "1"  # as nanobind's own command line sets it
        for preload in args.preload:
            name, _, file = preload.partition("=")
            _load(name, file, args.source)
        module = _load(args.module, args.file, args.source)
        stubs = _Stubs(module=module, include_docstrings=True, output_file=Path(args.output))
        stubs.put(module)
        Path(args.output).write_text(stubs.get(), encoding="utf-8")
    for marker in args.marker:
        Path(marker).parent.mkdir(parents=True, exist_ok=True)
        Path(marker).write_text("", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
