"""PDKs that installed packages declare in the entry-point group photonyx.pdks: found by name, built
with the commands, and the errors of a declaration that does not hold."""

from __future__ import annotations

import pytest
from projects import write_pyproject

import maskwright as mw

from photonyx.core import shared


@pytest.mark.parametrize("value", ["tiny_pdk:make_pdk", "tiny_pdk:PDK"], ids=["factory", "object"])
def test_a_declared_pdk_is_found_by_name_once(value, install):
    install("tiny_pdk", {"tiny": value})
    assert "tiny" in mw.pdks.names()
    pdk = shared.import_pdk("tiny")
    assert isinstance(pdk, mw.Pdk) and sorted(pdk.cells) == ["tiny_pair", "tiny_wg"]
    # registered when first found: cells a command joins to it stay with it
    assert mw.pdks.get_pdk("tiny") is pdk


def test_assemble_library_builds_an_installed_pdk_by_name(tiny_pdk, tmp_path, run_photonyx):
    done = run_photonyx(["assemble-library", str(tmp_path / "out"), "--pdk", "tiny"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in (tmp_path / "out" / "gds" / "pdk").glob("*.gds")) == ["tiny_pair.gds",
                                                                                          "tiny_wg.gds"]
    assert "tiny_pair... SUCCESS." in done.stderr


def test_the_projects_pdk_setting_finds_an_installed_pdk(tiny_pdk, tmp_path, run_photonyx):
    project = tmp_path / "project"
    (project / "pics").mkdir(parents=True)
    write_pyproject(project, pdk="tiny")
    done = run_photonyx(["assemble-library", "out"], project)
    assert done.returncode == 0, done.stderr
    assert (project / "out" / "gds" / "pdk" / "tiny_wg.gds").is_file()


NOT_A_PDK = "import maskwright as mw\nA_NUMBER = 3\ndef make_other():\n    return mw.Pdk('other')\n" \
            "def broken():\n    raise RuntimeError('no licence')\n"

BAD_DECLARATIONS = {
    "no such module": ("tiny = tiny_absent:PDK", ImportError,
                       "cannot load PDK 'tiny' from the entry point tiny = tiny_absent:PDK of the package bad_pdk 1.0:"
                       " ModuleNotFoundError: No module named 'tiny_absent'"),
    "no such object": ("tiny = bad_pdk:NOTHING", ImportError,
                       "cannot load PDK 'tiny' from the entry point tiny = bad_pdk:NOTHING of the package bad_pdk 1.0:"
                       " AttributeError: "),
    "not a PDK": ("tiny = bad_pdk:A_NUMBER", TypeError,
                  "the entry point tiny = bad_pdk:A_NUMBER of the package bad_pdk 1.0 gives 3,"
                  " not a maskwright.Pdk or a factory of one"),
    "a factory that fails": ("tiny = bad_pdk:broken", RuntimeError,
                             "the factory of PDK 'tiny' (the entry point tiny = bad_pdk:broken of the package"
                             " bad_pdk 1.0) failed: RuntimeError: no licence"),
    "another name": ("tiny = bad_pdk:make_other", ValueError,
                     "the entry point tiny = bad_pdk:make_other of the package bad_pdk 1.0 gives the PDK named"
                     " 'other'; the entry point must have the PDK's name"),
}


@pytest.mark.parametrize("case", BAD_DECLARATIONS, ids=list(BAD_DECLARATIONS))
def test_a_declaration_that_does_not_hold_names_its_entry_point_and_package(case, install):
    line, error, message = BAD_DECLARATIONS[case]
    name, value = (part.strip() for part in line.split("="))
    install("bad_pdk", {name: value}, NOT_A_PDK)
    with pytest.raises(error) as caught:
        mw.pdks.get_pdk("tiny")
    assert str(caught.value).startswith(message), str(caught.value)
    assert "tiny" not in mw.pdks._registry


def test_two_packages_declaring_one_name_differently_are_refused(install):
    install("tiny_pdk", {"tiny": "tiny_pdk:make_pdk"})
    install("tiny_fork", {"tiny": "tiny_fork:make_pdk"})
    with pytest.raises(LookupError, match="PDK 'tiny' is declared twice, by the entry point tiny = tiny_fork:make_pdk"
                                          " of the package tiny_fork 1.0 and by the entry point tiny ="
                                          " tiny_pdk:make_pdk of the package tiny_pdk 1.0; uninstall one"):
        mw.pdks.get_pdk("tiny")


def test_an_unknown_name_lists_registered_and_declared_pdks(tiny_pdk, install):
    with pytest.raises(KeyError) as caught:
        mw.pdks.get_pdk("nope")
    known = str(caught.value).split("(known PDKs: ", 1)[1].rstrip(")\"").split(", ")
    assert {"demo", "tiny"} <= set(known) and known == sorted(known)  # registered and declared ones
    # a registered PDK comes before a declared one of the same name
    install("demo_clone", {"demo": "tiny_pdk:make_pdk"}, None)
    assert mw.pdks.get_pdk("demo") is mw.pdks.demo.PDK


def test_lvs_checks_an_installed_pdks_cell_outside_any_project(tiny_pdk, tiny_reference, tmp_path, run_photonyx):
    work = tmp_path / "work"
    work.mkdir()
    done = run_photonyx(["lvs", "tiny_pair", str(tiny_reference), "--pdk", "tiny"], work)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("no mismatch\n")
    assert sorted(p.name for p in (work / "build" / "lvs").iterdir()) == ["tiny_pair.gds", "tiny_pair.lyrdb"]
