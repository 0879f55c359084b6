"""Project services of the host: PDKs, the project's own cells, the files that define cells, guarded
file access and the host's logger. The command modules bind these names when they load.

A project's own cells live in its package folder, ``find_tessel_project_dir()/SETTINGS.name``: cell
factories (``@maskwright.cell``) in Python modules, and YAML circuit templates (``*.pic.yml``), in the
folder and its subfolders. ``cli_environment`` joins them to the active PDK's ``cells``;
``get_custom_cell_names`` then names exactly those.
"""

from __future__ import annotations

import contextlib
import importlib
import importlib.machinery
import importlib.util
import inspect
import logging
import os
import sys
import types
from collections.abc import Callable, Iterable, Iterator
from typing import IO, Any

import maskwright.pdks
from maskwright.read import from_yaml_template

from photonyx import settings

__all__ = [
    "TEMPLATE_SUFFIX",
    "cli_environment",
    "get_active_pdk",
    "get_cell_path",
    "get_cells",
    "get_custom_cell_names",
    "get_module",
    "get_yaml_cell_name",
    "get_yaml_paths",
    "import_pdk",
    "import_python_modules",
    "logger",
    "maybe",
    "maybe_open",
]

TEMPLATE_SUFFIX = ".pic.yml"
TEMPLATE_MODULE = "yaml_jinja"
"""What ``get_module`` reports for a factory made from a YAML template."""


# --- logger ---------------------------------------------------------------------------------------


class _CurrentStderrHandler(logging.Handler):
    """Writes to whatever ``sys.stderr`` is when a record is emitted, so that redirecting or
    replacing the standard error stream (as the build commands and tests do) is honoured."""

    def emit(self, record: logging.LogRecord) -> None:
        try:
            stream = sys.stderr
            stream.write(self.format(record) + "\n")
            stream.flush()
        except Exception:
            self.handleError(record)


def _make_logger() -> logging.Logger:
    log = logging.getLogger("photonyx")
    log.setLevel(logging.INFO)
    log.propagate = False  # one line per call, not repeated by handlers of the root logger
    if not any(isinstance(h, _CurrentStderrHandler) for h in log.handlers):
        handler = _CurrentStderrHandler()
        handler.setFormatter(logging.Formatter("%(levelname)-8s| %(message)s"))
        log.addHandler(handler)
    return log


logger = _make_logger()
"""The host's logger: ``logger.info(text)`` and ``logger.error(text)`` each write one line
"INFO    | text" / "ERROR   | text" to the standard error stream of the moment."""


# --- PDKs -----------------------------------------------------------------------------------------


def import_pdk(name: str) -> Any:
    """The PDK that ``name`` names, as every command takes a PDK name from its user: trimmed, then
    matched exactly, or else in any case, against the PDKs registered or installed
    (``maskwright.pdks.resolve``). An unknown name fails with the layout library's error, which says
    which known name is close and lists them all."""
    if not isinstance(name, str):
        raise TypeError(f"PDK name must be a string, got {type(name).__name__}")
    return maskwright.pdks.get_pdk(maskwright.pdks.resolve(name))


def get_active_pdk() -> Any:
    """The PDK that is active now (the one whose cells the commands build); the layout library
    raises when none is."""
    return maskwright.get_active_pdk()


class _Joined:
    """The project cells that cli_environment joined to one PDK, and the PDK's own cells they replaced."""

    def __init__(self, pdk: Any, cells: dict[str, Callable[[], Any]]) -> None:
        self.pdk = pdk  # held so that the id keying it is not reused while the record lives
        self.cells = dict(cells)
        self.replaced = {n: pdk.cells[n] for n in cells if n in pdk.cells}

    def join(self) -> None:
        self.pdk.cells.update(self.cells)

    def undo(self) -> None:
        """Takes the joined cells out again (those still in place), bringing back what they replaced."""
        for name, factory in self.cells.items():
            if self.pdk.cells.get(name) is not factory:
                continue
            if name in self.replaced:
                self.pdk.cells[name] = self.replaced[name]
            else:
                del self.pdk.cells[name]


_joined: dict[int, _Joined] = {}


def get_custom_cell_names(pdk: Any) -> list[str]:
    """The names of the project's own cells that ``cli_environment`` last joined to ``pdk``, in
    discovery order (Python cells, then templates); empty for a PDK no environment has joined cells
    to. A new list on every call."""
    joined = _joined.get(id(pdk))
    if joined is None or joined.pdk is not pdk:
        return []
    return list(joined.cells)


def _join_project_cells(pdk: Any, cells: dict[str, Callable[[], Any]]) -> None:
    previous = _joined.pop(id(pdk), None)
    if previous is not None and previous.pdk is pdk:
        previous.undo()  # a cell the project no longer defines must not stay in the PDK
    joined = _Joined(pdk, cells)
    joined.join()
    _joined[id(pdk)] = joined


def _project_cell_folder() -> str:
    folder = os.path.join(settings.find_tessel_project_dir(), settings.SETTINGS.name)
    if not os.path.isdir(folder):
        raise FileNotFoundError(
            f"project cell folder {folder} does not exist "
            f"(the project's [tool.photonyx] name is {settings.SETTINGS.name!r})"
        )
    return folder


def _unreadable_source(path: str, module: str, error: BaseException) -> Callable[[], Any]:
    """A cell factory that stands for a source file that cannot be read or imported: building it
    raises the file's error, with its traceback. ``module`` is what ``get_module`` reports for it."""

    def factory() -> Any:
        raise error

    name = os.path.basename(path)
    factory.__name__ = factory.__qualname__ = name
    factory.__module__ = module
    factory.__doc__ = f"The cells of {path}, which cannot be read: {type(error).__name__}: {error}"
    factory.source_path = path  # type: ignore[attr-defined]
    factory.is_cell_factory = True  # type: ignore[attr-defined]
    return factory


def _discover_project_cells(folder: str) -> dict[str, Callable[[], Any]]:
    """Name -> factory of every cell defined under ``folder``; a name defined twice is an error,
    since one of the two cells would silently never be built.

    A file that cannot be read or imported (a template that is no YAML, a module with a syntax
    error or one that raises while it is imported) does not end the discovery, as ``make -k`` goes
    on past a target that fails: it is offered as one cell named after the file (``broken.pic.yml``,
    ``bad_cells.py``; a second file of the same name goes by its path below ``folder``, its folders
    joined by dots: ``sub.bad_cells.py``) whose
    factory raises the file's error. A build then fails that cell alone, its log holding the error
    and its traceback, and builds the others."""
    cells: dict[str, Callable[[], Any]] = {}
    sources: dict[str, str] = {}

    def add(name: str, factory: Callable[[], Any]) -> None:
        source = get_cell_path(factory)
        if name in cells:
            raise ValueError(f"cell {name!r} is defined twice: in {sources[name]} and in {source}")
        cells[name] = factory
        sources[name] = source

    def add_unreadable(path: str, module: str, error: BaseException) -> None:
        factory = _unreadable_source(path, module, error)
        name = factory.__name__
        if name in cells:
            name = factory.__name__ = os.path.relpath(path, folder).replace(os.sep, ".")
        add(name, factory)

    failures: list[tuple[str, str, BaseException]] = []
    for name, factory in get_cells(_import_modules(folder, failures)).items():
        add(name, factory)
    for path, module, error in failures:
        add_unreadable(path, module, error)
    for path in get_yaml_paths(folder):
        try:
            name = get_yaml_cell_name(path)
        except Exception as error:
            add_unreadable(path, TEMPLATE_MODULE, error)
            continue
        add(name, from_yaml_template.cell_from_yaml_template(path, name))
    return cells


@contextlib.contextmanager
def cli_environment(pdk_only: bool = False, verbose: bool = False, pdk: str | None = None) -> Iterator[Any]:
    """The environment a command sets itself up in: activates a PDK and joins the project's cells to it.

    - ``pdk``: the PDK to activate; None takes the project's, ``SETTINGS.pdk.name``.
    - ``pdk_only``: when true, only activate the PDK, leaving the project alone (for work outside a
      project); when false, the project's cells (Python cell factories and ``*.pic.yml`` templates
      under ``find_tessel_project_dir()/SETTINGS.name``, subfolders included) are added to the PDK's
      ``cells``, replacing PDK cells of the same name, and recorded for ``get_custom_cell_names``;
      cells an earlier environment joined to the same PDK are taken out first.
    - ``verbose``: when true, say on the host's logger which PDK was activated and what was joined.

    Yields the active PDK. What it sets up stays after the block (the commands build outside it);
    an error raised inside the block passes out unchanged.
    """
    name = settings.SETTINGS.pdk.name if pdk is None else pdk
    if name is None:
        raise ValueError("no PDK given, and the project names none ([tool.photonyx] pdk)")
    kit = import_pdk(name)
    kit.activate()
    if verbose:
        logger.info(f"PDK {name!r} active")
    if not pdk_only:
        folder = _project_cell_folder()
        project_cells = _discover_project_cells(folder)
        _join_project_cells(kit, project_cells)
        if verbose:
            logger.info(f"{len(project_cells)} project cells from {folder} joined to PDK {name!r}")
    yield kit


# --- where cells come from ------------------------------------------------------------------------


def _is_listed(name: str) -> bool:
    """Folders and files that discovery passes over: caches and hidden entries."""
    return not name.startswith(".") and name != "__pycache__"


def _walk_sorted(folder: str) -> Iterator[tuple[str, list[str]]]:
    """(directory, sorted file names) for ``folder`` and its subfolders, a folder before its
    subfolders, subfolders in name order."""
    entries = sorted(os.listdir(folder))
    files = [e for e in entries if _is_listed(e) and os.path.isfile(os.path.join(folder, e))]
    yield folder, files
    for entry in entries:
        sub = os.path.join(folder, entry)
        if _is_listed(entry) and os.path.isdir(sub):
            yield from _walk_sorted(sub)


def get_yaml_paths(folder: str, paths: Iterable[str] | str | None = None) -> list[str]:
    """The YAML circuit templates (``*.pic.yml``) under ``folder``, subfolders included, as absolute
    paths in sorted order.

    ``paths``, when given, restricts the result to the templates that are one of these files or lie
    under one of these folders (a single path may be given as a string; relative paths are taken from
    the working directory). A given path that does not exist is an error.
    """
    folder = os.path.abspath(folder)
    if not os.path.isdir(folder):
        raise NotADirectoryError(f"template folder {folder} is not a directory")
    found = sorted(
        os.path.join(directory, f)
        for directory, files in _walk_sorted(folder)
        for f in files
        if f.endswith(TEMPLATE_SUFFIX)
    )
    if paths is None:
        return found
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    wanted = []
    for p in paths:
        p = os.path.abspath(p)
        if not os.path.exists(p):
            raise FileNotFoundError(f"no such template or folder: {p}")
        wanted.append(p)
    return [
        f for f in found if any(f == w or f.startswith(w.rstrip(os.sep) + os.sep) for w in wanted)
    ]


def get_yaml_cell_name(path: str) -> str:
    """The name of the cell a template defines: its ``name`` entry, else the file name without
    ``.pic.yml``."""
    return from_yaml_template.get_template_cell_name(path)


# Packages that import_python_modules made, so that a later call for another folder of the same base
# name may replace them; a package it did not make (a library, the standard library) is never replaced.
_project_packages: dict[str, str] = {}


def _drop_package(name: str) -> None:
    for key in [k for k in sys.modules if k == name or k.startswith(name + ".")]:
        del sys.modules[key]


def _package_for(folder: str, failures: list[tuple[str, str, BaseException]] | None = None) -> types.ModuleType | None:
    name = os.path.basename(folder)
    if not name.isidentifier():
        raise ImportError(f"cannot import {folder} as a package: {name!r} is not a valid module name")
    existing = sys.modules.get(name)
    if existing is not None:
        if _project_packages.get(name) == folder:
            return existing
        if name not in _project_packages:
            where = getattr(existing, "__file__", None) or list(getattr(existing, "__path__", []))
            raise ImportError(
                f"cannot import {folder} as package {name!r}: that name is taken by {where}"
            )
        _drop_package(name)  # the same base name, another project folder
    init = os.path.join(folder, "__init__.py")
    if os.path.isfile(init):
        spec = importlib.util.spec_from_file_location(name, init, submodule_search_locations=[folder])
    else:
        spec = importlib.machinery.ModuleSpec(name, None, is_package=True)
        spec.submodule_search_locations = [folder]
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    _project_packages[name] = folder
    try:
        if spec.loader is not None:
            spec.loader.exec_module(module)
    except Exception as e:
        _drop_package(name)
        del _project_packages[name]
        error = ImportError(f"cannot import cell module {init}: {type(e).__name__}: {e}")
        error.__cause__ = e
        if failures is None:
            raise error from e
        # Every module of the folder belongs to the package: none can be imported without it.
        failures.append((init, name, error))
        return None
    return module


def import_python_modules(folder: str) -> list[types.ModuleType]:
    """Imports the Python modules under ``folder`` (subfolders included) as the package named after
    the folder's base name, so that ``folder/sub/mzi.py`` becomes ``<basename>.sub.mzi``, and returns
    them in discovery order (the package itself first when it has an ``__init__.py``).

    Files and folders whose names are not Python identifiers cannot be module names and are passed
    over, as are hidden entries and caches. A module that fails to import raises ImportError naming
    its file. Importing again returns the modules already imported; a folder with the base name of
    one imported before replaces that one's modules.
    """
    return _import_modules(folder, None)


def _import_modules(folder: str, failures: list[tuple[str, str, BaseException]] | None) -> list[types.ModuleType]:
    """import_python_modules; with ``failures``, a module that fails to import is recorded there as
    (file, dotted module name, ImportError naming the file) and the others are imported all the same."""
    folder = os.path.abspath(folder)
    if not os.path.isdir(folder):
        raise NotADirectoryError(f"cell module folder {folder} is not a directory")
    package = _package_for(folder, failures)
    if package is None:
        return []
    modules = [package] if getattr(package, "__file__", None) else []
    for directory, files in _walk_sorted(folder):
        rel = os.path.relpath(directory, folder)
        parts = [] if rel == os.curdir else rel.split(os.sep)
        if not all(p.isidentifier() for p in parts):
            continue
        for f in files:
            stem, ext = os.path.splitext(f)
            if ext != ".py" or not stem.isidentifier() or (stem == "__init__" and not parts):
                continue
            dotted = ".".join([package.__name__, *parts] + ([] if stem == "__init__" else [stem]))
            try:
                module = importlib.import_module(dotted)
            except Exception as e:
                error = ImportError(f"cannot import cell module {os.path.join(directory, f)}: {type(e).__name__}: {e}")
                error.__cause__ = e
                if failures is None:
                    raise error from e
                failures.append((os.path.join(directory, f), dotted, error))
                continue
            modules.append(module)
    return modules


def get_cells(modules: Iterable[types.ModuleType]) -> dict[str, Callable[[], Any]]:
    """Name -> factory of the cell factories (objects with ``is_cell_factory``) defined in these
    modules, in module order and, within a module, in definition order. Factories a module merely
    imports are left to the module that defines them. Two factories of one name is an error."""
    cells: dict[str, Callable[[], Any]] = {}
    for module in modules:
        for value in list(vars(module).values()):
            if getattr(value, "is_cell_factory", False) is not True:
                continue
            if get_module(value) != module.__name__:
                continue
            name = value.__name__
            if name in cells and cells[name] is not value:
                raise ValueError(
                    f"cell {name!r} is defined twice: in {get_module(cells[name])} and in {module.__name__}"
                )
            cells[name] = value
    return cells


def get_module(factory: Any) -> str | None:
    """The dotted name of the module that defines ``factory``; "yaml_jinja" for a factory made from a
    YAML template; None when it tells none."""
    module = getattr(factory, "__module__", None)
    return module if isinstance(module, str) else None


def get_cell_path(factory: Any) -> str:
    """The absolute path of the file that defines the cell: the template of a template factory, the
    source file of a Python cell factory (or the file a factory that stands for an unreadable file
    names as its ``source_path``)."""
    for attribute in ("template_path", "source_path"):
        given = getattr(factory, attribute, None)
        if given is not None:
            return os.path.abspath(os.fspath(given))
    try:
        source = inspect.getsourcefile(inspect.unwrap(factory))
    except TypeError:
        source = None
    if source is None:
        raise ValueError(f"cannot tell which file defines the cell factory {factory!r}")
    return os.path.abspath(source)


# --- guarded operations ---------------------------------------------------------------------------


@contextlib.contextmanager
def maybe_open(path: str, mode: str = "r") -> Iterator[IO[Any]]:
    """Opens ``path`` (UTF-8 text unless ``mode`` has "b") for the block and closes it when the block
    is left, also on failure. An error raised inside the block passes out unchanged."""
    encoding = None if "b" in mode else "utf-8"
    with open(path, mode, encoding=encoding) as stream:
        yield stream


def maybe(op: Callable[[Any], Any]) -> Callable[[Any], Any]:
    """``op`` made tolerant: the returned callable applies ``op`` to its one argument and returns the
    result, or None when ``op`` raises an error of the class Exception, which it drops. Interruptions
    and exit requests (KeyboardInterrupt, SystemExit) pass."""

    def tolerant(arg: Any) -> Any:
        try:
            return op(arg)
        except Exception:
            return None

    tolerant.__name__ = f"maybe_{getattr(op, '__name__', 'op')}"
    return tolerant
