"""References written from a layout: checked against the same layout they give no mismatch, for
every cell of the demo project and the demo PDK and for names YAML must quote; and what writing
keeps safe."""

from __future__ import annotations

import json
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


@pytest.mark.parametrize("name", ["it's", "yes", "Off", "1.0", "0x1F", "naïve", "~", "", "a: b", "#x", "null",
                                  " lead", "tab\there", "line\nbreak", "nel\x85", "ls\u2028", "ps\u2029", "bom\ufeff",
                                  "del\x7f", "😀", "k" * 1500])
def test_names_yaml_would_read_otherwise_round_trip(name, parts, tmp_path):
    # the check reads the file natively; PyYAML must read it as the same record too
    top = parts.top()
    parts.place(top, parts.wg, 0, name=name)
    parts.place(top, parts.wg, parts.length_um, name="b")
    record = lvs_reference.layout_record(top)
    assert name in record["instances"]
    path = lvs_reference.write_reference(record, tmp_path / "ref.yml", cell="top")
    assert optical_lvs(top, path).num_items() == 0
    assert yaml.safe_load(path.read_text(encoding="utf-8")) == record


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


def test_a_dump_named_json_is_the_same_document_as_json(mzi_demo, demo_project, monkeypatch, tmp_path):
    reference = demo_project / "references" / "mzi_demo_mismatch.yml"
    for name in ("dump.yml", "dump.json"):
        monkeypatch.setenv("PHOTONYX_LVS_DUMP", str(tmp_path / name))
        optical_lvs(mzi_demo, reference)
    as_json = json.loads((tmp_path / "dump.json").read_text(encoding="utf-8"))
    assert as_json == yaml.safe_load((tmp_path / "dump.yml").read_text(encoding="utf-8"))
    assert list(as_json) == ["layout", "reference"] and "monitor" in as_json["reference"]["instances"]
