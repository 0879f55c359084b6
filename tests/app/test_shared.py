"""The host's project services, on the bundled demo project and on small projects in tmp_path."""

from __future__ import annotations

import io
import os
import sys
import types

import pytest

import maskwright as mw

from photonyx import settings
from photonyx.core import shared

DEMO_PYTHON_CELLS = ["splitter_tree", "taper_link", "lattice_filter"]
DEMO_TEMPLATE_CELLS = ["loopback_gc", "gap_link", "mzi_demo"]
DEMO_TEMPLATES = ["filters/gc_loopback.pic.yml", "gap_link.pic.yml", "mzi_demo.pic.yml"]
DEMO_MODULES = ["demo_pics", "demo_pics.splitters", "demo_pics.filters.lattice"]


def _rel(paths, root):
    return [os.path.relpath(p, root) for p in paths]


# --- guarded operations ---------------------------------------------------------------------------


class Boom(Exception):
    pass


@pytest.mark.parametrize(
    "error, swallowed",
    [(None, False), (ValueError("x"), True), (OSError("gone"), True), (Boom(), True),
     (KeyboardInterrupt(), False), (SystemExit(3), False)],
)
def test_maybe_swallows_exceptions_only(error, swallowed):
    seen = []

    def op(arg):
        seen.append(arg)
        if error is not None:
            raise error
        return arg * 2

    tolerant = shared.maybe(op)
    if error is None:
        assert tolerant(21) == 42
    elif swallowed:
        assert tolerant(21) is None
    else:
        with pytest.raises(type(error)) as info:
            tolerant(21)
        assert info.value is error
    assert seen == [21]


def test_maybe_around_file_removal(tmp_path):
    marker = tmp_path / "cell.busy.log"
    marker.write_text("")
    remove = shared.maybe(os.remove)
    remove(str(marker))
    assert not marker.exists()
    remove(str(marker))  # already gone: dropped


def test_maybe_open_writes_text_and_closes(tmp_path):
    path = tmp_path / "ports.json"
    with shared.maybe_open(str(path), "w") as stream:
        stream.write("[{\"name\": \"o1\"}] é")
    assert stream.closed
    assert path.read_text(encoding="utf-8") == "[{\"name\": \"o1\"}] é"


@pytest.mark.parametrize("error", [ValueError("write failed"), KeyboardInterrupt(), SystemExit(2)])
def test_maybe_open_closes_on_failure_and_lets_the_error_pass(tmp_path, error):
    path = tmp_path / "cell.log"
    with pytest.raises(type(error)) as info:
        with shared.maybe_open(str(path), "w") as stream:
            stream.write("partial")
            raise error
    assert info.value is error
    assert stream.closed
    assert path.read_text() == "partial"


def test_maybe_open_of_a_missing_folder_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        with shared.maybe_open(str(tmp_path / "no" / "such.log"), "w"):
            pass


# --- logger ---------------------------------------------------------------------------------------


def test_logger_writes_one_decorated_line_per_call_to_the_current_stderr(monkeypatch):
    first, second = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stderr", first)
    shared.logger.info("[python] mzi... SUCCESS. -> /b/mzi.gds")
    shared.logger.error("[picyml] ring 100%s... FAILED.")
    monkeypatch.setattr(sys, "stderr", second)
    shared.logger.info("after the swap")
    assert first.getvalue() == (
        "INFO    | [python] mzi... SUCCESS. -> /b/mzi.gds\n"
        "ERROR   | [picyml] ring 100%s... FAILED.\n"
    )
    assert second.getvalue() == "INFO    | after the swap\n"


# --- PDKs and the command environment -------------------------------------------------------------


def test_import_pdk():
    assert shared.import_pdk("demo") is mw.pdks.get_pdk("demo")
    with pytest.raises(KeyError, match="no_such_kit.*demo"):
        shared.import_pdk("no_such_kit")


def test_cli_environment_activates_the_pdk_and_joins_exactly_the_project_cells(demo_project):
    demo = mw.pdks.get_pdk("demo")
    kit_cells = dict(demo.cells)
    with shared.cli_environment(False, False, "demo") as entered:
        assert entered is demo
        assert shared.get_active_pdk() is demo
    names = shared.get_custom_cell_names(demo)
    assert names == DEMO_PYTHON_CELLS + DEMO_TEMPLATE_CELLS
    assert shared.get_custom_cell_names(demo) == names  # can be read again
    assert set(demo.cells) == set(kit_cells) | set(names)
    assert all(demo.cells[n] is f for n, f in kit_cells.items())
    for name in names:
        assert demo.cells[name]().name == name


def test_cli_environment_takes_the_project_pdk_by_default(demo_project, monkeypatch):
    with shared.cli_environment(False, False, None) as entered:
        assert entered is mw.pdks.get_pdk("demo")
    monkeypatch.setattr(settings.SETTINGS.pdk, "name", None)
    with pytest.raises(ValueError, match=r"no PDK given.*\[tool.photonyx\] pdk"):
        with shared.cli_environment(False, False, None):
            pass


@pytest.mark.parametrize("error", [ValueError("Path does not exist."), KeyboardInterrupt(), SystemExit(0)])
def test_cli_environment_lets_errors_of_the_block_pass(demo_project, error):
    with pytest.raises(type(error)) as info:
        with shared.cli_environment(False, False, "demo"):
            raise error
    assert info.value is error


def test_cli_environment_fails_on_an_unknown_pdk_or_outside_a_project(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(KeyError, match="no_such_kit"):
        with shared.cli_environment(False, False, "no_such_kit"):
            pass
    with pytest.raises(settings.ProjectNotFoundError):
        with shared.cli_environment(False, False, "demo"):
            pass
    # pdk_only leaves the project alone, so it works anywhere
    with shared.cli_environment(True, False, "demo") as entered:
        assert shared.get_active_pdk() is entered
    assert shared.get_custom_cell_names(entered) == []


def test_cli_environment_verbose_reports_on_the_logger(demo_project, monkeypatch):
    err = io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    with shared.cli_environment(False, True, "demo"):
        pass
    assert err.getvalue() == (
        "INFO    | PDK 'demo' active\n"
        f"INFO    | 6 project cells from {demo_project / 'demo_pics'} joined to PDK 'demo'\n"
    )


CELL_MODULE = """
import maskwright as mw

@mw.cell
def {name}():
    return mw.lyk.KCell()
"""


def test_entering_again_replaces_the_cells_an_earlier_project_joined(tmp_path, write_project, enter_project):
    demo = mw.pdks.get_pdk("demo")
    original_taper = demo.cells["taper"]
    first = write_project(tmp_path / "first", files={
        "pics/a.py": CELL_MODULE.format(name="envtest_only_first"),
        "pics/taper.pic.yml": "instances: {}\n",  # replaces the kit's taper while joined
    })
    second = write_project(tmp_path / "second", files={"pics/b.py": CELL_MODULE.format(name="envtest_second")})
    enter_project(first)
    with shared.cli_environment(False, False, "demo"):
        pass
    assert shared.get_custom_cell_names(demo) == ["envtest_only_first", "taper"]
    assert demo.cells["taper"] is not original_taper
    enter_project(second)
    with shared.cli_environment(False, False, "demo"):
        pass
    assert shared.get_custom_cell_names(demo) == ["envtest_second"]
    assert "envtest_only_first" not in demo.cells
    assert demo.cells["taper"] is original_taper


def test_a_cell_name_defined_twice_in_a_project_is_an_error(tmp_path, write_project, enter_project):
    project = write_project(files={
        "pics/mzi.py": CELL_MODULE.format(name="twice_mzi"),
        "pics/sub/twice_mzi.pic.yml": "instances: {}\n",
    })
    enter_project(project)
    with pytest.raises(ValueError) as info:
        with shared.cli_environment(False, False, "demo"):
            pass
    message = str(info.value)
    assert "'twice_mzi'" in message
    assert str(project / "pics" / "mzi.py") in message
    assert str(project / "pics" / "sub" / "twice_mzi.pic.yml") in message


def test_a_file_that_cannot_be_read_is_joined_as_a_cell_that_raises_its_error(tmp_path, write_project,
                                                                              enter_project):
    project = write_project(files={
        "pics/ok.py": CELL_MODULE.format(name="unread_ok"),
        "pics/sub/bad.py": "raise LookupError('no layer 99')\n",
        "pics/broken.pic.yml": "instances: [\n",
    })  # fmt: skip
    enter_project(project)
    with shared.cli_environment(False, False, "demo") as demo:
        pass
    assert shared.get_custom_cell_names(demo) == ["unread_ok", "bad.py", "broken.pic.yml"]
    bad, broken = demo.cells["bad.py"], demo.cells["broken.pic.yml"]
    assert shared.get_cell_path(bad) == str(project / "pics" / "sub" / "bad.py")
    assert shared.get_module(bad) == "pics.sub.bad" and shared.get_module(broken) == "yaml_jinja"
    with pytest.raises(ImportError, match="cannot import cell module .*bad.py: LookupError: no layer 99") as info:
        bad()
    assert isinstance(info.value.__cause__, LookupError)
    with pytest.raises(ValueError, match="broken.pic.yml: not a valid YAML template"):
        broken()
    # The host's own listing and import still fail on such a file, as their callers expect.
    with pytest.raises(ImportError):
        shared.import_python_modules(str(project / "pics"))


def test_a_missing_cell_folder_is_named(tmp_path, write_project, enter_project, monkeypatch):
    project = write_project()
    enter_project(project)
    monkeypatch.setattr(settings.SETTINGS, "name", "no_such_folder")
    with pytest.raises(FileNotFoundError, match=f"{project / 'no_such_folder'}.*'no_such_folder'"):
        with shared.cli_environment(False, False, "demo"):
            pass


# --- templates ------------------------------------------------------------------------------------


def test_get_yaml_paths_lists_templates_recursively_in_sorted_order(demo_project):
    folder = demo_project / "demo_pics"
    found = shared.get_yaml_paths(str(folder))
    assert _rel(found, folder) == DEMO_TEMPLATES
    assert all(os.path.isabs(p) for p in found)


@pytest.mark.parametrize(
    "paths, expected",
    [
        ([], []),
        (["demo_pics/filters"], ["filters/gc_loopback.pic.yml"]),
        ("demo_pics/filters/", ["filters/gc_loopback.pic.yml"]),  # one path as a string
        (["demo_pics/mzi_demo.pic.yml"], ["mzi_demo.pic.yml"]),
        (["demo_pics/mzi_demo.pic.yml", "demo_pics"], DEMO_TEMPLATES),
        (["demo_pics/splitters.py"], []),
        (["demo_pics/fil"], "error"),  # no such path
    ],
)
def test_get_yaml_paths_restricted_to_given_paths(demo_project, paths, expected):
    folder = demo_project / "demo_pics"
    if expected == "error":
        with pytest.raises(FileNotFoundError, match="demo_pics/fil"):
            shared.get_yaml_paths(str(folder), paths=paths)
        return
    assert _rel(shared.get_yaml_paths(str(folder), paths=paths), folder) == expected


def test_get_yaml_paths_skips_hidden_folders_and_needs_a_folder(tmp_path, write):
    write(tmp_path / "f" / ".git" / "x.pic.yml", "instances: {}\n")
    write(tmp_path / "f" / "a.pic.yml.bak", "instances: {}\n")
    write(tmp_path / "f" / "a.pic.yml", "instances: {}\n")
    assert _rel(shared.get_yaml_paths(str(tmp_path / "f")), tmp_path / "f") == ["a.pic.yml"]
    with pytest.raises(NotADirectoryError):
        shared.get_yaml_paths(str(tmp_path / "missing"))


def test_get_yaml_cell_name(demo_project):
    folder = demo_project / "demo_pics"
    assert shared.get_yaml_cell_name(str(folder / "mzi_demo.pic.yml")) == "mzi_demo"
    assert shared.get_yaml_cell_name(str(folder / "filters" / "gc_loopback.pic.yml")) == "loopback_gc"


# --- Python cells ---------------------------------------------------------------------------------


def test_import_python_modules_names_modules_after_the_folder(demo_project):
    folder = demo_project / "demo_pics"
    modules = shared.import_python_modules(str(folder))
    assert [m.__name__ for m in modules] == DEMO_MODULES
    assert modules[2].__file__ == str(folder / "filters" / "lattice.py")
    assert shared.import_python_modules(str(folder)) == modules  # imported once


def test_get_cells_collects_the_factories_the_modules_define(demo_project):
    cells = shared.get_cells(shared.import_python_modules(str(demo_project / "demo_pics")))
    assert list(cells) == DEMO_PYTHON_CELLS  # the imported PDK straight is not the project's
    splitters = sys.modules["demo_pics.splitters"]
    assert cells["splitter_tree"] is splitters.splitter_tree
    assert shared.get_cells([]) == {}


def test_get_cells_refuses_two_factories_of_one_name(tmp_path, write):
    write(tmp_path / "dup" / "a.py", CELL_MODULE.format(name="dup_cell"))
    write(tmp_path / "dup" / "b.py", CELL_MODULE.format(name="dup_cell"))
    with pytest.raises(ValueError, match="'dup_cell' is defined twice: in dup.a and in dup.b"):
        shared.get_cells(shared.import_python_modules(str(tmp_path / "dup")))


def test_get_module_and_get_cell_path(demo_project):
    folder = demo_project / "demo_pics"
    with shared.cli_environment(False, False, "demo") as demo:
        pass
    cases = [
        ("splitter_tree", "demo_pics.splitters", folder / "splitters.py"),
        ("lattice_filter", "demo_pics.filters.lattice", folder / "filters" / "lattice.py"),
        ("mzi_demo", "yaml_jinja", folder / "mzi_demo.pic.yml"),
        ("loopback_gc", "yaml_jinja", folder / "filters" / "gc_loopback.pic.yml"),
    ]
    for name, module, path in cases:
        assert shared.get_module(demo.cells[name]) == module
        assert shared.get_cell_path(demo.cells[name]) == str(path)
    anonymous = types.SimpleNamespace()
    assert shared.get_module(anonymous) is None
    with pytest.raises(ValueError, match="cannot tell which file defines"):
        shared.get_cell_path(anonymous)


def test_import_python_modules_failure_names_the_file(tmp_path, write):
    write(tmp_path / "broken_pics" / "ok.py", "X = 1\n")
    write(tmp_path / "broken_pics" / "sub" / "bad.py", "import maskwright\nraise RuntimeError('no kit')\n")
    with pytest.raises(ImportError) as info:
        shared.import_python_modules(str(tmp_path / "broken_pics"))
    assert str(tmp_path / "broken_pics" / "sub" / "bad.py") in str(info.value)
    assert "RuntimeError: no kit" in str(info.value)
    assert isinstance(info.value.__cause__, RuntimeError)


def test_import_python_modules_passes_over_what_cannot_be_a_module(tmp_path, write):
    write(tmp_path / "odd_pics" / "good.py", "X = 1\n")
    write(tmp_path / "odd_pics" / "not-a-module.py", "raise RuntimeError('imported')\n")
    write(tmp_path / "odd_pics" / "no-package" / "inner.py", "raise RuntimeError('imported')\n")
    write(tmp_path / "odd_pics" / "__pycache__" / "stale.py", "raise RuntimeError('imported')\n")
    modules = shared.import_python_modules(str(tmp_path / "odd_pics"))
    assert [m.__name__ for m in modules] == ["odd_pics.good"]


def test_a_folder_of_an_earlier_base_name_replaces_its_modules(tmp_path, write):
    write(tmp_path / "one" / "same_pics" / "m.py", "WHERE = 'one'\n")
    write(tmp_path / "two" / "same_pics" / "m.py", "WHERE = 'two'\n")
    (first,) = shared.import_python_modules(str(tmp_path / "one" / "same_pics"))
    (second,) = shared.import_python_modules(str(tmp_path / "two" / "same_pics"))
    assert (first.WHERE, second.WHERE) == ("one", "two")
    assert sys.modules["same_pics.m"] is second


def test_a_folder_named_like_an_installed_module_is_refused(tmp_path, write):
    write(tmp_path / "json" / "cells.py", "X = 1\n")
    with pytest.raises(ImportError, match="'json': that name is taken"):
        shared.import_python_modules(str(tmp_path / "json"))
    import json

    assert sys.modules["json"] is json
