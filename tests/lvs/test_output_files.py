"""How photonyx lvs tells a complete file from a cut one before it puts it in place, and what it
does with paths that are not regular files."""

from __future__ import annotations

import os

import klayout.db as kdb
import pytest

from photonyx.core.cli import output_files


@pytest.fixture(scope="module")
def gdsii(tmp_path_factory) -> bytes:
    layout = kdb.Layout()
    top = layout.create_cell("top")
    top.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 1000, 500))
    path = tmp_path_factory.mktemp("gds") / "top.gds"
    layout.write(str(path))
    return path.read_bytes()


REPORT = b'<?xml version="1.0" encoding="utf-8"?>\n<report-database>\n <items/>\n</report-database>\n'


@pytest.mark.parametrize("cut, complete", [
    (lambda b: b, True),
    (lambda b: b + b"\0" * (2048 - len(b) % 2048), True),  # padded to a block, as some writers do
    (lambda b: b[:-1] + b"\0" * (2048 - len(b) % 2048 + 1), True),  # ... ENDLIB's zero in the padding
    (lambda b: b"", False),
    (lambda b: b[:-4], False),               # the end-of-library record missing
    (lambda b: b[:-1], False),
    (lambda b: b[: len(b) // 2], False),
    (lambda b: b[:-1] + b"\0" * 100, False),  # zeros, but no whole block
], ids=["whole", "padded", "padded after ENDLIB's first bytes", "empty", "no end record", "one byte short",
        "half", "short, then zeros"])
def test_a_gdsii_counts_as_written_only_with_its_end_of_library_record(cut, complete, gdsii, tmp_path):
    path = tmp_path / "x.gds"
    path.write_bytes(cut(gdsii))
    assert (output_files.ends_gdsii(path) is None) is complete


@pytest.mark.parametrize("data, complete", [
    (REPORT, True), (REPORT.rstrip(), True), (REPORT[:-3], False), (REPORT[:40], False), (b"", False),
], ids=["whole", "no final new line", "cut in the closing element", "cut early", "empty"])
def test_a_report_counts_as_written_only_with_its_closing_element(data, complete, tmp_path):
    path = tmp_path / "x.lyrdb"
    path.write_bytes(data)
    assert (output_files.ends_report_database(path) is None) is complete


def test_an_incomplete_write_keeps_the_file_there_and_leaves_no_partial(tmp_path):
    out = tmp_path / "r.gds"
    out.write_bytes(b"earlier")

    def writer(path: str) -> None:  # a library that returns normally after writing 3 bytes
        with open(path, "wb") as f:
            f.write(b"abc")

    with pytest.raises(OSError, match=r"r.gds was not written completely \(3 bytes without GDSII's end"):
        output_files.write_with(out, writer, output_files.ends_gdsii)
    assert out.read_bytes() == b"earlier"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.gds"]


def test_a_partial_file_left_as_a_link_is_taken_away_not_followed(tmp_path):
    out = tmp_path / "r.json"
    victim = tmp_path / "victim"
    victim.write_text("keep", encoding="utf-8")
    os.symlink(victim, tmp_path / f".r.{os.getpid()}.part.json")  # planted where the partial file goes
    output_files.write_text(out, "{}\n")
    assert out.read_text(encoding="utf-8") == "{}\n" and not out.is_symlink()
    assert victim.read_text(encoding="utf-8") == "keep"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.json", "victim"]


@pytest.mark.parametrize("path, stream", [
    ("/dev/stdout", 1), ("/dev/stderr", 2), ("/dev/fd/1", 1), ("/proc/self/fd/2", 2), ("/dev//stdout", 1),
    ("/dev/null", None), ("stdout", None), ("/dev/fd/3", None),
])
def test_the_standard_streams_by_their_names(path, stream):
    assert output_files.is_standard_stream(path) == stream


def test_a_folder_at_the_path_is_an_error_and_stays(tmp_path):
    (tmp_path / "r.json").mkdir()
    with pytest.raises(IsADirectoryError):
        output_files.write_text(tmp_path / "r.json", "{}")
    assert (tmp_path / "r.json").is_dir()
