"""References written from a layout: checked against the same layout they give no mismatch, for
every cell of the demo project and the demo PDK and for names YAML must quote; and what writing
keeps safe."""

from __future__ import annotations

import os

import pytest
import yaml

import maskwright as mw

from photonyx.core.cli import lvs_reference
from photonyx.core.lvs import optical_lvs


def test_every_demo_cell_round_trips(mzi_demo, tmp_path):
    names = sorted(mw.get_active_pdk().cells)
    assert {"mzi_demo", "splitter_tree", "lattice_filter", "loopback_gc", "straight"} <= set(names)
    for name in names:
        cell = mw.get_component(name)
        record = lvs_reference.layout_record(cell)
        path = lvs_reference.write_reference(record, tmp_path / f"{name}.yml", cell=name)
        assert optical_lvs(cell, path).num_items() == 0, name
        assert yaml.safe_load(path.read_text(encoding="utf-8")) == record, name


def test_the_written_reference_reads_as_the_demo_reference(mzi_demo, demo_project, tmp_path):
    path = lvs_reference.write_reference(lvs_reference.layout_record(mzi_demo), tmp_path / "ref.yml",
                                         cell="mzi_demo")
    text = path.read_text(encoding="utf-8")
    assert text.startswith("# Reference netlist of the cell mzi_demo, written from its layout by photonyx ")
    by_hand = yaml.safe_load((demo_project / "references" / "mzi_demo.yml").read_text(encoding="utf-8"))
    assert yaml.safe_load(text) == by_hand
    assert "  arm_bot: {component: straight_length40}\n" in text
    assert "- {p1: 'arm_bot,o1', p2: 'split,o3'}\n" in text


@pytest.mark.parametrize("name", ["it's", "yes", "1.0", "naïve", "~", "a: b", "#x", "null"])
def test_names_yaml_would_read_otherwise_round_trip(name, parts, tmp_path):
    top = parts.top()
    parts.place(top, parts.wg, 0, name=name)
    parts.place(top, parts.wg, parts.length_um, name="b")
    record = lvs_reference.layout_record(top)
    assert name in record["instances"]
    path = lvs_reference.write_reference(record, tmp_path / "ref.yml", cell="top")
    assert optical_lvs(top, path).num_items() == 0


def test_an_existing_file_is_kept_unless_replacing_is_asked(mzi_demo, tmp_path):
    path = tmp_path / "refs" / "ref.yml"
    path.parent.mkdir()
    path.write_text("# by hand\n", encoding="utf-8")
    record = lvs_reference.layout_record(mzi_demo)
    with pytest.raises(FileExistsError, match="ref.yml exists; give another path, or allow replacing it"):
        lvs_reference.write_reference(record, path, cell="mzi_demo")
    assert path.read_text(encoding="utf-8") == "# by hand\n"
    lvs_reference.write_reference(record, path, cell="mzi_demo", overwrite=True)
    assert yaml.safe_load(path.read_text(encoding="utf-8")) == record
    assert sorted(p.name for p in path.parent.iterdir()) == ["ref.yml"]


def test_a_dump_the_user_asked_for_is_still_written(mzi_demo, monkeypatch, tmp_path):
    dump = tmp_path / "asked.yml"
    monkeypatch.setenv("PHOTONYX_LVS_DUMP", str(dump))
    record = lvs_reference.layout_record(mzi_demo)
    assert os.environ["PHOTONYX_LVS_DUMP"] == str(dump)
    assert yaml.safe_load(dump.read_text(encoding="utf-8"))["layout"] == record
    monkeypatch.delenv("PHOTONYX_LVS_DUMP")
    lvs_reference.layout_record(mzi_demo)
    assert "PHOTONYX_LVS_DUMP" not in os.environ
