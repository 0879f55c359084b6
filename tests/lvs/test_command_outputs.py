"""What ``photonyx lvs`` writes on request besides its report: a picture (--png, --png-items), JSON
(--json, also to standard output), a reference from the layout (--write-reference), and the check
of a PDK's cell outside any project; categories beyond the four are counted like them."""

from __future__ import annotations

import json
import os
import re
import stat
import subprocess
import threading

import klayout.db as kdb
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
    # gap_link: a 3 nm gap (a near miss, two open ports) and a joint of two widths, beside the four
    # categories' items
    result = invoke("gap_link", "references/gap_link.yml", "--json", str(tmp_path / "r.json"), "--png",
                    str(tmp_path / "r.png"))
    assert result.exit_code == 1, result.output
    assert ("  Width Mismatches         1  error\n  Near Misses              1  error\n"
            "  Open Ports               2  error\n  total                    7\n") in result.stdout
    document = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))
    assert list(document["counts"]) == [*lvs_command.CATEGORIES, "Width Mismatches", "Near Misses", "Open Ports"]
    near = [item for item in document["items"] if item["category"] == "Near Misses"]
    assert [item["texts"][1] for item in near] == [
        "ports 0.003 µm apart, directions 180.0° apart, widths 0.5 and 0.5 µm"]
    image = lay.PixelBuffer.read_png(str(tmp_path / "r.png"))
    seen = {image.pixel(x, y) & 0xFFFFFF for x in range(image.width()) for y in range(image.height())}
    assert {lvs_png.CATEGORY_COLOURS["Near Misses"], lvs_png.CATEGORY_COLOURS["Width Mismatches"]} <= seen


# ---- where the outputs go: whole files, or written through what is not a regular file -----------

CLEAN = "references/mzi_demo.yml"


def device(path, minor: int):
    """A character device of the kernel's memory driver at `path` (3: null, 7: full), made for the
    test so that the machine's own /dev is never at stake."""
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
    except PermissionError as e:
        pytest.skip(f"cannot make a device node here: {e}")
    return path


def test_json_to_a_device_writes_through_it_and_a_full_device_is_an_error(demo_project, tmp_path):
    null = device(tmp_path / "null", 3)
    result = invoke("mzi_demo", CLEAN, "--json", str(null))
    assert result.exit_code == 0, result.output
    assert stat.S_ISCHR(os.lstat(null).st_mode)  # still the device, not a file holding the JSON

    full = device(tmp_path / "full", 7)
    result = invoke("mzi_demo", CLEAN, "--json", str(full))
    assert result.exit_code == 2, result.output
    assert result.stderr.startswith("error: OSError: [Errno 28] No space left on device")
    assert stat.S_ISCHR(os.lstat(full).st_mode)


def test_json_and_reference_through_a_link_write_its_target_and_keep_the_link(demo_project, tmp_path):
    target = tmp_path / "elsewhere" / "report.json"
    target.parent.mkdir()
    target.write_text("old", encoding="utf-8")
    link = tmp_path / "link.json"
    link.symlink_to(target)
    result = invoke("mzi_demo", CLEAN, "--json", str(link))
    assert result.exit_code == 0, result.output
    assert link.is_symlink() and json.loads(target.read_text(encoding="utf-8"))["clean"] is True

    reference_target = tmp_path / "elsewhere" / "ref.yml"
    reference_link = tmp_path / "ref.yml"
    reference_link.symlink_to(reference_target)  # dangling: the target is not there yet
    refused = invoke("mzi_demo", "--write-reference", str(reference_link))
    assert refused.exit_code == 2
    assert refused.stderr == (f"error: FileExistsError: {reference_link} exists; give another path, or allow"
                              " replacing it (--overwrite)\n")
    assert reference_link.is_symlink() and not reference_target.exists()
    written = invoke("mzi_demo", "--write-reference", str(reference_link), "--overwrite")
    assert written.exit_code == 0, written.output
    assert reference_link.is_symlink()
    assert yaml.safe_load(reference_target.read_text(encoding="utf-8"))["instances"]


def test_a_report_path_that_is_a_link_is_written_through(demo_project, tmp_path):
    target = tmp_path / "kept" / "real.lyrdb"
    target.parent.mkdir()
    link = tmp_path / "r.lyrdb"
    link.symlink_to(target)
    result = invoke("mzi_demo", MISMATCH, "-o", str(link))
    assert result.exit_code == 1, result.output
    assert link.is_symlink() and target.read_bytes().rstrip().endswith(b"</report-database>")
    assert (tmp_path / "r.gds").is_file() and not (tmp_path / "r.gds").is_symlink()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["demo_project", "kept", "r.gds", "r.lyrdb"]


def test_json_into_a_fifo_reaches_its_reader(demo_project, tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received: list[bytes] = []

    def read():
        with open(fifo, "rb") as f:
            received.append(f.read())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    result = invoke("mzi_demo", CLEAN, "--json", str(fifo))
    reader.join(timeout=60)
    assert result.exit_code == 0, result.output
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert json.loads(received[0])["cell"] == "mzi_demo"


def test_json_to_standard_output_by_its_device_names(demo_project, tmp_path, run_photonyx):
    # A link to the process's descriptor 1, as /dev/stdout is: the JSON reaches the pipe
    link = tmp_path / "out"
    link.symlink_to("/proc/self/fd/1")
    result = run_photonyx(["lvs", "mzi_demo", CLEAN, "--json", str(link)], cwd=demo_project)
    assert result.returncode == 0, result.stderr
    assert link.is_symlink()
    document, end = json.JSONDecoder().raw_decode(result.stdout)
    assert document["clean"] is True and result.stdout[end:].endswith("no mismatch\n")
    # /dev/stdout by name is standard output itself, which then holds the JSON alone
    named = invoke("mzi_demo", CLEAN, "--json", "/dev/stdout")
    assert named.exit_code == 0
    assert json.loads(named.stdout)["clean"] is True and named.stderr.endswith("no mismatch\n")


@pytest.fixture
def small_fs(tmp_path):
    """A folder on a tmpfs of 64 KiB: a real file system that runs full."""
    if os.geteuid() != 0:
        pytest.skip(f"mounting a small tmpfs needs root; this test runs as uid {os.geteuid()}")
    where = tmp_path / "small"
    where.mkdir()
    mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(where)], capture_output=True,
                           text=True)
    if mount.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mount.stderr.strip()}")
    yield where
    subprocess.run(["umount", "-l", str(where)], check=True)


def fill(folder, leave: int) -> None:
    """Fills the file system of `folder` until about `leave` bytes are left."""
    with open(folder / "filler", "wb") as f:
        try:
            while True:
                free = os.statvfs(folder).f_bavail * os.statvfs(folder).f_frsize
                if free <= leave:
                    break
                f.write(b"x" * min(4096, free - leave))
                f.flush()
        except OSError:
            pass


def test_a_full_disk_keeps_the_earlier_report_and_layout_whole(demo_project, small_fs):
    report = small_fs / "mzi.lyrdb"
    first = invoke("mzi_demo", MISMATCH, "-o", str(report))
    assert first.exit_code == 1, first.output
    before = report.read_bytes(), report.with_suffix(".gds").read_bytes()
    fill(small_fs, 0)
    again = invoke("mzi_demo", CLEAN, "-o", str(report))
    assert again.exit_code == 2, again.output
    assert again.stderr.startswith("error: OSError: "), again.stderr
    assert (report.read_bytes(), report.with_suffix(".gds").read_bytes()) == before
    assert sorted(p.name for p in small_fs.iterdir()) == ["filler", "mzi.gds", "mzi.lyrdb"]
    (small_fs / "filler").unlink()
    assert invoke("mzi_demo", CLEAN, "-o", str(report)).exit_code == 0
    assert b"</report-database>" in report.read_bytes() and report.read_bytes() != before[0]


def test_a_disk_with_room_for_the_layout_alone_gets_no_report_at_all(demo_project, small_fs):
    fill(small_fs, 4096)  # one page: the layout's 2 kB fit, the report after it does not
    report = small_fs / "new.lyrdb"
    result = invoke("mzi_demo", MISMATCH, "-o", str(report))
    assert result.exit_code == 2, result.output
    assert "errno=28" in result.stderr or f"{report} was not written completely" in result.stderr, result.stderr
    assert sorted(p.name for p in small_fs.iterdir()) == ["filler", "new.gds"]
    written = kdb.Layout()
    written.read(str(small_fs / "new.gds"))  # whole: KLayout reads it
    assert written.cell("mzi_demo") is not None


NOISY_CELL = '''
import os
import maskwright as mw
from maskwright.pdks.demo import straight


@mw.cell
def noisy_link() -> mw.lyk.KCell:
    print("building noisy_link")
    os.write(1, b"native noise\\n")
    c = mw.lyk.KCell()
    c.create_inst(straight(length=10.0), name="wire")
    return c
'''


def test_json_to_standard_output_is_all_it_holds_when_the_cell_prints(demo_project, run_photonyx):
    (demo_project / "demo_pics" / "noisy.py").write_text(NOISY_CELL, encoding="utf-8")
    (demo_project / "noisy.yml").write_text("instances: {wire: {component: straight}}\nnets: []\n",
                                            encoding="utf-8")
    result = run_photonyx(["lvs", "noisy_link", "noisy.yml", "--json", "-"], cwd=demo_project)
    assert result.returncode == 1, result.stderr  # the wire's two ends meet nothing
    assert json.loads(result.stdout)["cell"] == "noisy_link"
    assert result.stderr.startswith("building noisy_link\nnative noise\n"), result.stderr
