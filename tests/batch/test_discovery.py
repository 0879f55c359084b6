"""`get_yaml_cells` and `get_python_cells`: a folder's cell factories, grouped by their source file."""

from __future__ import annotations

import os
import shutil

import pytest


def test_yaml_cells_of_the_demo_project_are_named_after_their_templates(circuits, demo_project):
    from photonyx.core.shared import get_yaml_cell_name, get_yaml_paths

    found = circuits.get_yaml_cells(str(demo_project.pics))

    templates = get_yaml_paths(str(demo_project.pics))
    assert len(templates) >= 2 and list(found) == templates
    for path, cells in found.items():
        assert [c.__name__ for c in cells] == [get_yaml_cell_name(path)]
        assert cells[0].template_path == path


def test_yaml_cells_hand_paths_to_the_lister_and_keep_duplicates(circuits, monkeypatch):
    calls = []

    def lister(folder, paths=None):
        calls.append((folder, paths))
        return ["t/a.pic.yml", "t/b.pic.yml", "t/a.pic.yml"]

    monkeypatch.setattr(circuits, "get_yaml_paths", lister)
    monkeypatch.setattr(circuits, "get_yaml_cell_name", lambda p: "cell_" + os.path.basename(p)[0])
    monkeypatch.setattr(circuits, "cell_from_yaml_template", lambda p, n: (lambda: (p, n)))

    found = circuits.get_yaml_cells("folder", paths=["t"])

    assert calls == [("folder", ["t"])]
    assert {k: [c.__name__ for c in v] for k, v in found.items()} == {
        "t/a.pic.yml": ["cell_a", "cell_a"],
        "t/b.pic.yml": ["cell_b"],
    }
    assert [c() for c in found["t/a.pic.yml"]] == [("t/a.pic.yml", "cell_a")] * 2
    circuits.get_yaml_cells("other")
    assert calls[-1] == ("other", None)  # paths is absent by default


def test_a_folder_without_templates_has_no_yaml_cells(circuits, tmp_path):
    (tmp_path / "cells.py").write_text("")
    assert circuits.get_yaml_cells(str(tmp_path)) == {}


def test_python_cells_are_keyed_by_the_file_their_module_names(circuits, monkeypatch, tmp_path):
    def factory(module):
        f = lambda: None  # noqa: E731
        f.__module__ = module
        return f

    mzi = [factory("pkg.sub.mzi") for _ in range(3)]
    top = factory("pkg.top")
    skipped = [factory(None), factory("yaml_jinja"), factory("pkg")]
    mapping = {"m1": mzi[0], "s1": skipped[0], "t": top, "m2": mzi[1], "s2": skipped[1], "s3": skipped[2], "m3": mzi[2]}
    imported = []
    monkeypatch.setattr(circuits, "import_python_modules", lambda folder: imported.append(folder) or "modules")
    monkeypatch.setattr(circuits, "_get_cells", lambda modules: mapping if modules == "modules" else None)
    monkeypatch.chdir(tmp_path)

    found = circuits.get_python_cells("F")

    folder = str(tmp_path / "F")
    assert imported == [folder]  # made absolute
    assert found == {os.path.join(folder, "sub", "mzi.py"): mzi, os.path.join(folder, "top.py"): [top]}
    assert list(found) == [os.path.join(folder, "sub", "mzi.py"), os.path.join(folder, "top.py")]


def test_python_cells_of_a_real_folder(circuits, demo_project, tmp_path):
    folder = tmp_path / "lib"
    shutil.copytree(demo_project.pics, folder, ignore=shutil.ignore_patterns("*.pic.yml", "__pycache__"))
    found = circuits.get_python_cells(str(folder))
    assert found and all(os.path.isfile(path) for path in found)
    from photonyx.core.shared import get_cell_path

    for path, cells in found.items():
        assert all(get_cell_path(c) == path for c in cells)


@pytest.mark.parametrize("cells, error", [(None, AttributeError), ({"a": 1}.keys(), AttributeError)])
def test_python_cells_fail_when_the_host_gives_no_mapping(circuits, monkeypatch, cells, error):
    monkeypatch.setattr(circuits, "import_python_modules", lambda folder: [])
    monkeypatch.setattr(circuits, "_get_cells", lambda modules: cells)
    with pytest.raises(error):
        circuits.get_python_cells("/x")


def test_a_mapping_that_grows_while_walked_fails_the_walk(circuits, monkeypatch):
    mapping = {"a": lambda: None}
    monkeypatch.setattr(circuits, "import_python_modules", lambda folder: [])
    monkeypatch.setattr(circuits, "_get_cells", lambda modules: mapping)
    monkeypatch.setattr(circuits, "get_module", lambda f: mapping.setdefault("b", f) and "pkg.m")
    with pytest.raises(RuntimeError, match="changed size"):
        circuits.get_python_cells("/x")
