"""Symbolic links planted in a build tree or a project are never written through, with the links made
for real: at a log, a busy marker, a partial file, the report and its partial file, the lock, an
output sub-folder, the log folder, a source folder; and the folders the two commands share."""

from __future__ import annotations

import fcntl
import os

import pytest
from batch_cells import KIT, cell
from batch_output import files_below, other_lines, report_of
from batch_output import messages as console_lines

PRECIOUS = "precious, not the build's"


@pytest.fixture
def victims(tmp_path):
    """victims(name) -> a file outside every tree, which a link may point at; ``intact()`` checks them."""
    folder = tmp_path / "victims"
    folder.mkdir()

    def make(name: str):
        path = folder / name
        path.write_text(PRECIOUS)
        return path

    make.intact = lambda: all(p.read_text() == PRECIOUS for p in folder.iterdir())
    make.folder = folder
    return make


def test_links_planted_at_the_files_of_a_library_build_are_replaced_not_written_through(kit, library_run, tmp_path,
                                                                                       victims):
    out = tmp_path / "out"
    gds, log = out / "gds" / "pdk", out / "log" / "pdk"
    (gds / "ports").mkdir(parents=True)
    log.mkdir(parents=True)
    for link in [log / "a.log", log / ".build_report.part.json", log / "build_report.json", gds / ".a.part.gds",
                 gds / "ports" / ".a.part.json", gds / "a.gds", gds / "ports" / "a.json"]:  # fmt: skip
        link.symlink_to(victims(link.name))
    kit({"a": cell("hello")})
    result, _ = library_run("--no-skip-existing", out=out)

    assert result.exit_code == 0, result.stderr
    assert console_lines(result.stderr) == [f"INFO: [ pdk  ] a... SUCCESS. -> {gds / 'a.gds'}"]
    assert victims.intact()
    for path in [log / "a.log", log / "build_report.json", gds / "a.gds", gds / "ports" / "a.json"]:
        assert path.is_file() and not path.is_symlink(), path
    assert (log / "a.log").read_text() == "hello\nSUCCESS: Succesfully built 'a.gds'.\n"
    assert report_of(log)["cells"][0]["status"] == "built"
    assert files_below(out) == ["gds/pdk/a.gds", "gds/pdk/ports/a.json", "log/pdk/a.log", "log/pdk/build_report.json"]


def test_a_linked_lock_file_fails_the_run_naming_the_link(kit, library_run, tmp_path, victims):
    out = tmp_path / "out"
    out.mkdir()
    (out / ".assemble.lock").symlink_to(victim := victims("lock"))
    kit({"a": cell()})
    with pytest.raises(RuntimeError) as caught:
        library_run("--no-skip-existing", out=out)

    assert str(caught.value) == (f"the lock file {out / '.assemble.lock'} is a symbolic link (to {victim}), which a "
                                 "run never writes through; remove it, then build again")  # fmt: skip
    assert victims.intact() and not (out / "gds" / "pdk" / "a.gds").exists()


@pytest.mark.parametrize("linked", ["gds", "log/pdk"])
def test_a_linked_folder_of_the_tree_fails_the_run_naming_it(linked, kit, library_run, tmp_path, victims):
    out = tmp_path / "out"
    (out / linked).parent.mkdir(parents=True, exist_ok=True)
    (out / linked).symlink_to(victims.folder, target_is_directory=True)
    kit({"a": cell()})
    with pytest.raises(RuntimeError) as caught:
        library_run("--no-skip-existing", out=out)

    assert str(caught.value) == (f"the build tree's folder {out / linked} is a symbolic link (to {victims.folder}), "
                                 "which a build never writes through: remove it, or build elsewhere")  # fmt: skip
    assert os.listdir(victims.folder) == []  # not even a folder made where the link points


def test_a_linked_output_sub_folder_fails_only_the_cells_below_it(kit, library_run, tmp_path, victims):
    out = tmp_path / "out"
    gds = out / "gds" / "pdk"
    gds.mkdir(parents=True)
    (gds / "sub").symlink_to(victims.folder, target_is_directory=True)
    kit({"sub/x": cell(), "y": cell()})
    result, _ = library_run("--no-skip-existing", out=out)

    assert result.exit_code == 0
    assert sorted(console_lines(result.stderr)) == ["ERROR: [ pdk  ] sub/x... FAILED.",
                                                    f"INFO: [ pdk  ] y... SUCCESS. -> {gds / 'y.gds'}"]  # fmt: skip
    assert os.listdir(victims.folder) == []  # nothing written where the link points
    why = (f"ValueError: the files of cell 'sub/x' would be written through the symbolic link {gds / 'sub'} (to "
           f"{victims.folder}), which a build never follows; not built")  # fmt: skip
    assert why in (out / "log" / "pdk" / "sub%2Fx.log").read_text()
    cells = {c["name"]: c for c in report_of(out / "log" / "pdk")["cells"]}
    assert cells["sub/x"]["status"] == "failed" and cells["sub/x"]["gds"] is None
    assert other_lines(result.stderr)[2].startswith("  sub/x: " + why[:100])


def test_circuit_cells_never_write_through_a_linked_marker_or_sub_folder(make_project, cell_module, invoke, victims):
    project = make_project({"a.py": cell_module({"a": ""}), "sub/b.py": cell_module({"b": ""})})
    (project.log).mkdir(parents=True)
    (project.log / "a.busy.log").symlink_to(victims("marker"))
    (project.log / "a.log").symlink_to(victims("log"))
    project.gds.mkdir(parents=True)
    (project.gds / "sub").symlink_to(victims.folder, target_is_directory=True)
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")

    assert result.exit_code == 0, result.stderr
    lines = sorted(console_lines(result.stderr))
    assert lines == ["ERROR: [python] b... FAILED.", f"INFO: [python] a... SUCCESS. -> {project.gds / 'a.gds'}"]
    assert victims.intact() and sorted(os.listdir(victims.folder)) == ["log", "marker"]
    assert (project.log / "a.log").is_file() and not (project.log / "a.log").is_symlink()
    assert f"through the symbolic link {project.gds / 'sub'}" in (project.log / "b.log").read_text()
    assert not (project.log / "sub").exists()  # the refused cell's log is in the log root
    assert not [f for f in files_below(project.log) if f.endswith(".busy.log")]


def test_a_source_folder_linked_outside_the_project_is_refused(make_project, cell_module, invoke, tmp_path):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "far.py").write_text(cell_module({"far": ""}))
    project = make_project({"near.py": cell_module({"near": ""})})
    (project.pics / "linked").symlink_to(outside, target_is_directory=True)
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")

    assert result.exit_code == 0, result.stderr
    lines = sorted(console_lines(result.stderr))
    assert lines == ["ERROR: [python] far... FAILED.", f"INFO: [python] near... SUCCESS. -> {project.gds / 'near.gds'}"]
    text = (project.log / "far.log").read_text()
    assert (f"cell 'far' is defined in {project.pics / 'linked' / 'far.py'}, which a link resolves to "
            f"{outside / 'far.py'}, outside the project folder {project.pics}; not built") in text  # fmt: skip
    assert not (project.gds / "linked").exists()


def test_a_project_folder_named_pdk_is_refused_for_the_library_folders_clash(make_project, cell_module, invoke):
    project = make_project({"pdk/clash.py": cell_module({"clash": ""}), "fine.py": cell_module({"fine": ""})})
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")

    assert result.exit_code == 0, result.stderr
    lines = sorted(console_lines(result.stderr))
    assert lines == ["ERROR: [python] clash... FAILED.",
                     f"INFO: [python] fine... SUCCESS. -> {project.gds / 'fine.gds'}"]
    assert not (project.gds / "pdk").exists()
    assert (f"the files of cell 'clash' would land in {project.gds / 'pdk'} and {project.log / 'pdk'}, the folders of "
            "assemble-library's cells: the project folder 'pdk' clashes with them (rename it); not built") in (
        project.log / "clash.log").read_text()  # fmt: skip


def test_both_commands_take_one_lock_per_build_root(make_project, cell_module, kit, invoke):
    project = make_project({"a.py": cell_module({"a": ""})})
    kit({"b": cell()})
    build = project.root / "build"
    build.mkdir()
    with open(build / ".assemble.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        held.write(f"{os.getpid()}\n")
        held.flush()
        runs = [("assemble-circuits", "mypics", "--pdk", "clitest"), ("assemble-library", str(build), "--pdk", KIT)]
        for args in runs:
            with pytest.raises(RuntimeError, match=rf"another run \(process {os.getpid()}\) holds the lock "
                                                   rf"{build / '.assemble.lock'}"):  # fmt: skip
                invoke(*args)
    assert not (build / "gds" / "a.gds").exists() and not (build / "gds" / "pdk" / "b.gds").exists()


def test_a_link_a_cell_plants_at_its_own_log_is_not_written_through(make_project, cell_module, invoke, victims,
                                                                    tmp_path):
    victim = victims("log")
    log = tmp_path / "proj" / "build" / "log" / "h.log"
    cells = cell_module({"h": f"import os\nos.symlink({str(victim)!r}, {str(log)!r})\nprint('planted')"})
    project = make_project({"h.py": cells})
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")

    assert result.exit_code == 0, result.stderr
    assert victims.intact()
    assert log == project.log / "h.log" and not log.is_symlink()
    assert log.read_text() == "planted\nSUCCESS: Succesfully built 'h.gds'."


def test_a_link_a_cell_plants_at_a_later_cells_output_folder_is_not_written_through(make_project, cell_module, invoke,
                                                                                    victims, tmp_path):
    # The cells of one source folder share what its folders were found to be, until a cell's own code
    # runs: it may change that for the cells placed after it.
    victims("keep")
    gds = tmp_path / "proj" / "build" / "gds"
    plant = (f"import os\nos.makedirs({str(gds)!r}, exist_ok=True)\n"
             f"os.symlink({str(victims.folder)!r}, {str(gds / 'sub')!r})")  # fmt: skip
    cells = {"a.py": cell_module({"a": plant}), "sub/b.py": cell_module({"b": ""}), "sub/c.py": cell_module({"c": ""})}
    project = make_project(cells)
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")

    assert result.exit_code == 0, result.stderr
    assert console_lines(result.stderr) == [f"INFO: [python] a... SUCCESS. -> {project.gds / 'a.gds'}",
                                            "ERROR: [python] b... FAILED.", "ERROR: [python] c... FAILED."]  # fmt: skip
    assert victims.intact() and os.listdir(victims.folder) == ["keep"]
    for name in "bc":
        assert f"through the symbolic link {project.gds / 'sub'}" in (project.log / f"{name}.log").read_text()
    assert not [f for f in files_below(project.log) if f.endswith(".busy.log")]
