"""What ``photonyx lvs`` writes on request besides its report: a picture (--png, --png-items), JSON
(--json, also to standard output), a reference from the layout (--write-reference), and the check
of a PDK's cell outside any project; categories beyond the four are counted like them."""

from __future__ import annotations

import json
import re

import klayout.lay as lay
import pytest
import yaml
from typer.testing import CliRunner

import photonyx.core.cli.lvs_command as lvs_command
from photonyx.core.cli import lvs_png
from photonyx.core.cli.app import app

MISMATCH = "references/mzi_demo_mismatch.yml"


def invoke(*args: str):
    return CliRunner().invoke(app, ["lvs", *args], catch_exceptions=False)


def test_picture_item_pictures_and_json_of_a_mismatch(demo_project, tmp_path):
    result = invoke("mzi_demo", MISMATCH, "--png", str(tmp_path / "lvs.png"), "--png-items",
                    str(tmp_path / "items"), "--json", str(tmp_path / "lvs.json"))
    assert result.exit_code == 1, result.output
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    assert f"png:    {tmp_path / 'lvs.png'}" in lines
    assert f"items:  4 pictures in {tmp_path / 'items'}; 2 without a place in the layout" in lines
    assert f"json:   {tmp_path / 'lvs.json'}" in lines and lines[-1] == "6 mismatches"

    picture = lay.PixelBuffer.read_png(str(tmp_path / "lvs.png"))
    assert picture.width() == 1200
    assert len(list((tmp_path / "items").glob("*.png"))) == 4
    document = json.loads((tmp_path / "lvs.json").read_text(encoding="utf-8"))
    report = demo_project / "build" / "lvs" / "mzi_demo.lyrdb"
    assert (document["cell"], document["reference"], document["report"], document["layout"], document["total"]) == (
        "mzi_demo", MISMATCH, str(report), str(report.with_suffix(".gds")), 6)


def test_json_to_standard_output_leaves_it_to_the_json(demo_project):
    result = invoke("mzi_demo", "references/mzi_demo.yml", "--json", "-")
    assert result.exit_code == 0
    document = json.loads(result.stdout)
    assert document["clean"] is True and document["counts"] == dict.fromkeys(lvs_command.CATEGORIES, 0)
    assert "Optical LVS of mzi_demo against references/mzi_demo.yml" in result.stderr
    assert result.stderr.endswith("no mismatch\n")


@pytest.mark.parametrize("cell", ["mzi_demo", "splitter_tree", "taper_link", "lattice_filter", "loopback_gc"])
def test_a_written_reference_checks_clean_against_its_layout(cell, demo_project):
    written = demo_project / "references" / f"{cell}.generated.yml"
    result = invoke(cell, "--write-reference", str(written))
    assert result.exit_code == 0, result.output
    assert result.stdout == f"reference: {written} (the netlist of {cell}'s layout)\n"
    assert not (demo_project / "build" / "lvs").exists()  # no check ran, so no report
    check = invoke(cell, str(written))
    assert check.exit_code == 0, check.output
    assert check.stdout.endswith("no mismatch\n")


def test_a_reference_is_written_beside_a_check_and_kept_unless_overwrite(demo_project):
    written = demo_project / "mzi.yml"
    result = invoke("mzi_demo", MISMATCH, "--write-reference", str(written))
    assert result.exit_code == 1
    assert f"reference: {written} (the netlist of mzi_demo's layout)" in result.stdout.splitlines()
    by_hand = yaml.safe_load((demo_project / "references" / "mzi_demo.yml").read_text(encoding="utf-8"))
    assert yaml.safe_load(written.read_text(encoding="utf-8")) == by_hand

    written.write_text("# mine\n", encoding="utf-8")
    again = invoke("mzi_demo", "--write-reference", str(written))
    assert again.exit_code == 2
    assert again.stderr == (f"error: FileExistsError: {written} exists; give another path, or allow replacing it"
                            " (--overwrite)\n")
    assert written.read_text(encoding="utf-8") == "# mine\n"
    assert invoke("mzi_demo", "--write-reference", str(written), "--overwrite").exit_code == 0
    assert yaml.safe_load(written.read_text(encoding="utf-8")) == by_hand


@pytest.mark.parametrize("args, needle", [
    (["mzi_demo"], "give the reference netlist to check against, or --write-reference FILE"),
    (["mzi_demo", "--write-reference", "x.yml", "--png", "x.png"], "--png needs a REFERENCE to check against"),
    (["mzi_demo", "--write-reference", "x.yml", "--json", "-"], "--json needs a REFERENCE to check against"),
], ids=["nothing to do", "a picture of no check", "json of no check"])
def test_options_that_need_a_check_are_refused_without_a_reference(args, needle, demo_project):
    result = invoke(*args)
    assert result.exit_code == 2
    text = " ".join(re.sub("[│╭╮╰╯─]", " ", result.stderr).split())  # without the error's frame
    assert needle in text and "Usage:" in text
    assert not (demo_project / "x.yml").exists()


def test_a_pdk_cell_is_checked_outside_any_project(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "ref.yml").write_text("instances: {}\nnets: []\n", encoding="utf-8")
    result = invoke("mmi1x2", "ref.yml", "--pdk", "demo")
    assert result.exit_code == 0, result.output
    assert (tmp_path / "build" / "lvs" / "mmi1x2.lyrdb").is_file()
    assert (tmp_path / "build" / "lvs" / "mmi1x2.gds").is_file()
    without = invoke("mmi1x2", "ref.yml")
    assert without.exit_code == 2
    assert without.stderr == ("error: ValueError: not inside a photonyx project (no pyproject.toml with"
                              " [tool.photonyx] from here up): name the PDK of the cell with --pdk\n")


def test_the_added_categories_are_counted_drawn_and_written(demo_project, tmp_path):
    # gap_link: a 3 nm gap (a near miss) and a joint of two widths, beside the four categories' items
    result = invoke("gap_link", "references/gap_link.yml", "--json", str(tmp_path / "r.json"), "--png",
                    str(tmp_path / "r.png"))
    assert result.exit_code == 1, result.output
    assert ("  Width Mismatches         1  error\n  Near Misses              1  error\n"
            "  total                    5\n") in result.stdout
    document = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))
    assert list(document["counts"]) == [*lvs_command.CATEGORIES, "Width Mismatches", "Near Misses"]
    near = [item for item in document["items"] if item["category"] == "Near Misses"]
    assert [item["texts"][1] for item in near] == [
        "ports 0.003 µm apart, directions 180.0° apart, widths 0.5 and 0.5 µm"]
    image = lay.PixelBuffer.read_png(str(tmp_path / "r.png"))
    seen = {image.pixel(x, y) & 0xFFFFFF for x in range(image.width()) for y in range(image.height())}
    assert {lvs_png.CATEGORY_COLOURS["Near Misses"], lvs_png.CATEGORY_COLOURS["Width Mismatches"]} <= seen
