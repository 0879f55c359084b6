"""What a batch build leaves when things go wrong, with the faults made for real: a full file system,
a writer that fails half-way, Ctrl-C and SIGTERM, a source outside the project, names no file system
takes, two runs on one tree, a terminal; and the summary and build report that say what happened."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from datetime import datetime

import pytest
import yaml
from batch_cells import KIT, cell, waiting_cells
from batch_output import files_below, other_lines, read_terminal, report_of
from batch_output import messages as console_lines

import layokit as lyk
import maskwright as mw

INTERRUPTED = "; no GDSII or ports file of this build was kept (a later run builds the cell again).\n"


@pytest.fixture
def mount_small():
    """mount_small(folder): mounts a tmpfs of 256 KiB on ``folder`` (made if missing), a real file
    system that runs full; unmounted after the test."""
    mounted = []

    def mount(where):
        if os.geteuid() != 0:
            pytest.skip(f"mounting a small tmpfs needs root; this test runs as uid {os.geteuid()}")
        where.mkdir(parents=True, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(where)], capture_output=True,
                              text=True)  # fmt: skip
        if done.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
        mounted.append(where)
        return where

    yield mount
    for where in mounted:
        subprocess.run(["umount", "-l", str(where)], check=True)


@pytest.fixture
def small_fs(tmp_path, mount_small):
    """A folder on a tmpfs of 256 KiB: a real file system that runs full."""
    return mount_small(tmp_path / "small")


def fill(folder):
    """Fills the file system of ``folder`` to the last byte with a file of its own."""
    with open(folder / "filler", "wb", buffering=0) as f:
        for size in (65536, 4096, 512, 1):
            try:
                while True:
                    f.write(b"x" * size)
            except OSError:
                pass


# ---- no partial file at a final path ------------------------------------------------------------


def test_a_full_file_system_leaves_no_truncated_file_and_the_next_run_tries_again(kit, library_run, small_fs):
    kit({"m_big": cell(boxes=60_000), "z_ok": cell()})
    first, _ = library_run(out=small_fs)

    gds, log = small_fs / "gds" / "pdk", small_fs / "log" / "pdk"
    assert first.exit_code == 0
    assert console_lines(first.stderr) == ["ERROR: [ pdk  ] m_big... FAILED.",
                                           f"INFO: [ pdk  ] z_ok... SUCCESS. -> {gds / 'z_ok.gds'}"]  # fmt: skip
    # Nothing half-written anywhere: the big cell's partial file went when its write failed, which
    # left room for the next cell.
    assert files_below(small_fs) == ["gds/pdk/ports/z_ok.json", "gds/pdk/z_ok.gds", "log/pdk/build_report.json",
                                     "log/pdk/m_big.log", "log/pdk/z_ok.log"]  # fmt: skip
    assert "errno=28" in (log / "m_big.log").read_text()
    written = mw.kdb.Layout()
    written.read(str(gds / "z_ok.gds"))  # whole: KLayout reads it
    assert written.cells() == 1
    summary = other_lines(first.stderr)
    assert summary[:2] == ["2 cells: 1 built, 1 failed, 0 skipped.", "Failed cells, why, and their logs:"]
    assert summary[2].startswith("  m_big: ") and summary[2].endswith(f" \u2014 {log / 'm_big.log'}")

    # Skip-existing is the default: the cell without a GDSII file is built again, and fails again;
    # with --fail-on-error the run says so in its status.
    again, _ = library_run("--fail-on-error", out=small_fs)
    assert again.exit_code == 1
    assert console_lines(again.stderr) == ["ERROR: [ pdk  ] m_big... FAILED."]
    assert other_lines(again.stderr)[0] == "2 cells: 0 built, 1 failed, 1 skipped."


def test_a_gdsii_writer_that_returns_on_a_full_disk_does_not_pass_for_a_build(kit, library_run, tmp_path,
                                                                             mount_small):
    # The GDSII files on a file system of their own, which runs full; the logs and the report elsewhere.
    out = tmp_path / "out"
    gds = mount_small(out / "gds") / "pdk"
    kit({"s": cell(boxes=10)})
    first, _ = library_run(out=out)
    assert first.exit_code == 0 and (gds / "s.gds").stat().st_size > 0
    fill(out / "gds")

    # KLayout's writer returns normally after writing 0 bytes here: the cell fails all the same, and
    # the earlier build's files, which no longer stand for it, go.
    again, _ = library_run("--no-skip-existing", out=out)
    assert console_lines(again.stderr) == ["ERROR: [ pdk  ] s... FAILED."]
    assert files_below(gds) == []
    log = (out / "log" / "pdk" / "s.log").read_text()
    assert "does not end with the end-of-library record (is the disk full?)" in log and log.endswith(REMOVED)
    entry = report_of(out / "log" / "pdk")["cells"][0]
    assert (entry["status"], entry["gds"], entry["ports"]) == ("failed", None, None)

    # Skip-existing finds nothing to skip: the cell is tried again, and fails again (the space the
    # removed files left is taken first).
    (out / "gds" / "filler").unlink()
    fill(out / "gds")
    third, _ = library_run("--fail-on-error", out=out)
    assert third.exit_code == 1 and console_lines(third.stderr) == ["ERROR: [ pdk  ] s... FAILED."]
    (out / "gds" / "filler").unlink()
    fourth, _ = library_run(out=out)
    assert fourth.exit_code == 0 and (gds / "s.gds").stat().st_size > 0


def test_ports_that_do_not_fit_leave_the_complete_gdsii_and_no_ports_file(kit, library, library_run, small_fs,
                                                                         monkeypatch):
    kit({"p_big": cell()})
    monkeypatch.setattr(library, "try_get_ports", lambda comp: ["x" * 1000] * 400)  # 400 kB of JSON
    result, _ = library_run(out=small_fs)

    assert console_lines(result.stderr) == ["ERROR: [ pdk  ] p_big... FAILED."]
    assert files_below(small_fs) == ["gds/pdk/p_big.gds", "log/pdk/build_report.json", "log/pdk/p_big.log"]
    assert "No space left on device" in (small_fs / "log" / "pdk" / "p_big.log").read_text()
    entry = report_of(small_fs / "log" / "pdk")["cells"][0]
    assert (entry["status"], entry["gds"], entry["ports"]) == ("failed", str(small_fs / "gds/pdk/p_big.gds"), None)
    assert entry["error"]["type"] == "OSError" and "No space left on device" in entry["error"]["message"]


class HalfWriter:
    """A component whose write puts some bytes in the file, then fails."""

    ports = None

    def write(self, path):
        with open(path, "wb") as f:
            f.write(b"\x00\x06\x00\x02\x02\x58 half a GDSII file")
        raise OSError("the writer gave up half-way")


def test_a_writer_that_fails_half_way_leaves_no_half_file_and_no_earlier_build(kit, library_run, tmp_path):
    kit({"w": cell()})
    library_run("--no-skip-existing", out=tmp_path)
    gds, ports = tmp_path / "gds" / "pdk" / "w.gds", tmp_path / "gds" / "pdk" / "ports" / "w.json"
    assert gds.is_file() and ports.is_file()

    kit({"w": HalfWriter})
    result, _ = library_run("--no-skip-existing", out=tmp_path)

    assert console_lines(result.stderr) == ["ERROR: [ pdk  ] w... FAILED."]
    # Neither half a file nor the earlier build's, which would pass for this one's: the cell failed.
    assert not gds.exists() and not ports.exists()
    assert not [f for f in files_below(tmp_path) if ".part." in f]
    assert (tmp_path / "log" / "pdk" / "w.log").read_text().endswith("OSError: the writer gave up half-way\n" + REMOVED)


REMOVED = ("REMOVED the GDSII and ports files of an earlier build: this build failed before its GDSII file was "
           "complete, so the cell is not built (a later run builds it again).\n")


@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize("command", ["assemble-circuits", "assemble-library"])
def test_a_cell_that_fails_now_does_not_keep_an_earlier_build(command, jobs, kit, make_project, cell_module, invoke,
                                                             tmp_path):
    broken = tmp_path / "broken"  # once it exists, the cell wg fails

    def wg():
        if broken.exists():
            raise ValueError("broken since the change")
        return lyk.KCell()

    if command == "assemble-library":
        kit({"ok": cell(), "wg": wg})
        run = [command, str(tmp_path / "out"), "--pdk", KIT, "--jobs", jobs]
        gds, log = tmp_path / "out" / "gds" / "pdk", tmp_path / "out" / "log" / "pdk"
        rebuild, skip = ["--no-skip-existing"], []  # the library command skips by default
    else:
        body = f'if os.path.exists({str(broken)!r}):\n    raise ValueError("broken since the change")'
        project = make_project({"cells.py": cell_module({"ok": "", "wg": body}, "import os")})
        run = [command, "mypics", "--pdk", "clitest", "--jobs", jobs]
        gds, log = project.gds, project.log
        rebuild, skip = [], ["--skip-existing"]
    assert invoke(*run, *rebuild).exit_code == 0
    assert (gds / "wg.gds").is_file() and (gds / "ports" / "wg.json").is_file()

    broken.touch()
    failed = invoke(*run, *rebuild)
    assert failed.exit_code == 0 and other_lines(failed.stderr)[0] == "2 cells: 1 built, 1 failed, 0 skipped."
    assert not (gds / "wg.gds").exists() and not (gds / "ports" / "wg.json").exists()
    assert (log / "wg.log").read_text().endswith("ValueError: broken since the change\n" + REMOVED)
    entry = {c["name"]: c for c in report_of(log)["cells"]}["wg"]
    assert (entry["status"], entry["gds"], entry["ports"]) == ("failed", None, None)

    # A run that skips what is built tries the cell again, and says that it failed.
    again = invoke(*run, *skip, "--fail-on-error")
    assert again.exit_code == 1
    assert other_lines(again.stderr)[0] == "2 cells: 0 built, 1 failed, 1 skipped."
    assert console_lines(again.stderr) == [f"ERROR: [{'python' if command == 'assemble-circuits' else ' pdk  '}] "
                                           "wg... FAILED."]  # fmt: skip


def test_a_failure_after_the_gdsii_removes_the_ports_file_of_the_earlier_build(kit, library, library_run, tmp_path,
                                                                             monkeypatch):
    kit({"c": cell(boxes=3)})
    library_run(out=tmp_path)
    ports = tmp_path / "gds" / "pdk" / "ports" / "c.json"
    assert ports.is_file()

    def no_ports(comp):
        raise RuntimeError("ports unavailable")

    monkeypatch.setattr(library, "try_get_ports", no_ports)
    library_run("--no-skip-existing", out=tmp_path)
    # The new GDSII file stays, as after any later failure; the old ports file described the old one.
    assert (tmp_path / "gds" / "pdk" / "c.gds").is_file() and not ports.exists()


# ---- interruptions ------------------------------------------------------------------------------


def test_an_interruption_after_the_gdsii_keeps_nothing_new_and_a_resumed_run_builds_the_cell(
    kit, library, library_run, tmp_path, monkeypatch
):
    kit({"a": cell(), "b": cell(boxes=5), "c": cell()})
    real = library.try_get_ports

    def interrupt_on_b(comp):
        if len(comp.shapes(comp.layer(1, 0))) == 5:
            raise KeyboardInterrupt
        return real(comp)

    monkeypatch.setattr(library, "try_get_ports", interrupt_on_b)
    result, _ = library_run(out=tmp_path)

    log = tmp_path / "log" / "pdk"
    assert result.exit_code == 130
    assert other_lines(result.stderr) == [
        f"Interrupted while building 'b': 1 of 3 cells built; build report: {log / 'build_report.json'}"
    ]
    # b's GDSII file was written (to its partial file) when the interruption came: it is gone.
    assert files_below(tmp_path) == ["gds/pdk/a.gds", "gds/pdk/ports/a.json", "log/pdk/a.log", "log/pdk/b.log",
                                     "log/pdk/build_report.json"]  # fmt: skip
    assert (log / "b.log").read_text() == "INTERRUPTED: KeyboardInterrupt" + INTERRUPTED
    report = report_of(log)
    assert (report["outcome"], report["exit_status"]) == ("interrupted", 130)
    assert [(c["name"], c["status"]) for c in report["cells"]] == [
        ("a", "built"), ("b", "interrupted"), ("c", "not_attempted")]  # fmt: skip

    monkeypatch.undo()
    resumed, _ = library_run(out=tmp_path)
    assert [line.split("...")[0] for line in console_lines(resumed.stderr)] == ["INFO: [ pdk  ] b",
                                                                               "INFO: [ pdk  ] c"]  # fmt: skip


@pytest.fixture
def slow_project(make_project, signals):
    """A project of cells a, b, c where b waits, once started, until the file SIGNAL_DIR/release exists;
    its PDK is "demo", for the commands run in processes of their own."""
    project = make_project({"cells.py": waiting_cells({"a": False, "b": True, "c": False})}, pdk="demo")
    return project, signals


def start_console(args, cwd, signals, **kwargs) -> subprocess.Popen:
    env = {**os.environ, "SIGNAL_DIR": str(signals), "PYTHONUNBUFFERED": "1"}
    env.pop("CI", None)
    env.update(kwargs.pop("env", {}))
    return subprocess.Popen([sys.executable, "-m", "photonyx", *args], cwd=cwd, env=env, text=True, **kwargs)


def wait_for(path, process, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.01)


@pytest.mark.parametrize("sent, said", [(signal.SIGINT, "KeyboardInterrupt"),
                                        (signal.SIGTERM, "KeyboardInterrupt: terminated (SIGTERM)")])  # fmt: skip
def test_ctrl_c_and_sigterm_stop_the_build_cleanly(slow_project, sent, said):
    project, signals = slow_project
    run = start_console(["assemble-circuits"], project.root, signals, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_for(signals / "b.started", run)
    run.send_signal(sent)
    out, err = run.communicate(timeout=60)

    assert run.returncode == 130, err
    log = project.log
    assert other_lines(err) == [
        f"Interrupted while building 'b': 1 of 3 cells built; build report: {log / 'build_report.json'}"
    ]
    assert (log / "b.log").read_text() == f"b started\nINTERRUPTED building b: {said}" + INTERRUPTED
    # The markers of the cells still to build stay, as they do for any error that ends the command.
    assert project.files() == ["build/gds/a.gds", "build/gds/ports/a.json", "build/log/a.log",
                               "build/log/b.busy.log", "build/log/b.log", "build/log/build_report.json",
                               "build/log/c.busy.log"]  # fmt: skip
    assert report_of(log)["outcome"] == "interrupted"


def test_a_second_run_on_the_same_tree_is_refused_at_once_and_changes_nothing(slow_project):
    project, signals = slow_project
    first = start_console(["assemble-circuits"], project.root, signals, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)  # fmt: skip
    wait_for(signals / "b.started", first)
    before = {p: p.stat().st_mtime_ns for p in (project.root / "build").rglob("*")}

    second = subprocess.run([sys.executable, "-m", "photonyx", "assemble-circuits"], cwd=project.root,
                            capture_output=True, text=True, timeout=120)  # fmt: skip
    assert second.returncode == 1
    lock = project.root / "build" / ".assemble.lock"
    assert second.stderr == (
        f"error: RuntimeError: build tree in use: another run (process {first.pid}) holds the lock {lock}; "
        "one run per build tree at a time, so this run changed nothing\n"
    )
    assert {p: p.stat().st_mtime_ns for p in (project.root / "build").rglob("*")} == before

    (signals / "release").touch()
    err = first.communicate(timeout=60)[1]
    assert first.returncode == 0, err
    assert not lock.exists()  # let go, and gone
    assert report_of(project.log)["totals"]["built"] == 3


def test_the_status_line_is_shown_on_a_terminal_and_nowhere_else(slow_project):
    project, signals = slow_project
    (signals / "release").touch()

    def stderr_of(env, terminal):
        if not terminal:
            run = start_console(["assemble-circuits"], project.root, signals, env=env, stderr=subprocess.PIPE,
                                stdout=subprocess.DEVNULL)  # fmt: skip
            return run.communicate(timeout=120)[1]
        primary, secondary = os.openpty()
        run = start_console(["assemble-circuits"], project.root, signals, env=env, stderr=secondary,
                            stdout=subprocess.DEVNULL)  # fmt: skip
        os.close(secondary)
        shown = read_terminal(primary)
        run.wait(timeout=120)
        os.close(primary)
        return shown.replace("\r\n", "\n")

    shown = stderr_of({"TERM": "xterm"}, terminal=True)
    # The cells done of all, the one being built, and from the first built cell on an estimate of
    # the time left.
    assert "\r[0/3] a\x1b[K\r\x1b[K" in shown
    for k, name in enumerate(["b", "c"], 1):
        assert re.search(rf"\r\[{k}/3\] {name} · ETA \d:\d\d\x1b\[K\r\x1b\[K", shown), shown
    # Drawn and cleared before each console line, which therefore stays whole.
    rest = re.sub(r"\r\[\d/3\] [abc][^\x1b]*\x1b\[K\r\x1b\[K", "", shown)
    assert len(console_lines(rest)) == 3 and "\r" not in rest and "\x1b" not in rest
    for env, terminal in [({"TERM": "xterm"}, False), ({"TERM": "xterm", "CI": "true"}, True),
                          ({"TERM": "dumb"}, True)]:  # fmt: skip
        text = stderr_of(env, terminal)
        assert len(console_lines(text)) == 3 and "\r" not in text and "\x1b" not in text, (env, terminal)
    # Never in a log.
    assert "\x1b" not in (project.log / "b.log").read_text()


# ---- cells that cannot be built where they belong ----------------------------------------------


def test_a_cell_defined_outside_the_project_is_refused_with_its_log_inside_the_tree(make_project, tmp_path,
                                                                                    invoke):
    elsewhere = tmp_path / "elsewhere" / "lib"
    elsewhere.mkdir(parents=True)
    (elsewhere / "a_lib.py").write_text(textwrap.dedent("""
        import layokit as lyk
        def a():
            return lyk.KCell()
        a.is_cell_factory = True
    """))
    project = make_project({"cells.py": textwrap.dedent(f"""
        import sys
        import layokit as lyk
        sys.path.insert(0, {str(elsewhere)!r})
        from a_lib import a
        a.__module__ = __name__  # re-exported as one of the project's own cells
        def b():
            return lyk.KCell()
        b.is_cell_factory = True
    """)})  # fmt: skip
    before = set(tmp_path.rglob("*"))
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")

    created = set(tmp_path.rglob("*")) - before
    build = project.root / "build"
    assert created and all(p == build or build in p.parents for p in created), sorted(created)
    assert console_lines(result.stderr) == ["ERROR: [python] a... FAILED.",
                                            f"INFO: [python] b... SUCCESS. -> {project.gds / 'b.gds'}"]  # fmt: skip
    log = (project.log / "a.log").read_text()
    assert log.startswith("ERROR building a.\n") and log.endswith(
        f"ValueError: cell 'a' is defined in {elsewhere / 'a_lib.py'}, outside the project folder {project.pics}, "
        "so its files would land outside the build tree; not built\n")  # fmt: skip
    assert report_of(project.log)["totals"]["failed"] == 1


LONG = "x" * 300


@pytest.mark.parametrize("command", ["assemble-circuits", "assemble-library"])
def test_a_nul_or_an_overlong_name_fails_that_cell_alone(command, kit, make_project, cell_module, invoke, tmp_path):
    names = ["a\x00b", LONG, "ok"]
    if command == "assemble-library":
        kit({name: cell() for name in names})
        result = invoke(command, str(tmp_path / "out"), "--pdk", KIT)
        kind, gds, log_dir = " pdk  ", tmp_path / "out" / "gds" / "pdk", tmp_path / "out" / "log" / "pdk"
    else:
        project = make_project({"cells.py": cell_module(dict.fromkeys(names, ""))})
        result = invoke(command, "mypics", "--pdk", "clitest")
        kind, gds, log_dir = "python", project.gds, project.log

    assert result.exit_code == 0
    assert sorted(console_lines(result.stderr)) == [f"ERROR: [{kind}] a\x00b... FAILED.",
                                                    f"ERROR: [{kind}] {LONG}... FAILED.",
                                                    f"INFO: [{kind}] ok... SUCCESS. -> {gds / 'ok.gds'}"]  # fmt: skip
    # Each refused cell has a log under a name the file system takes, and nothing else.
    logs = sorted(p.name for p in log_dir.iterdir() if p.suffix == ".log")
    assert logs[0] == "a%00b.log" and logs[1] == "ok.log" and re.fullmatch(r"x{229}~[0-9a-f]{16}\.log", logs[2])
    assert (log_dir / "a%00b.log").read_text().endswith(
        "ValueError: cell name 'a\\x00b' holds a NUL character, which no file name can; not built\n")
    assert (log_dir / logs[2]).read_text().endswith(
        f"ValueError: cell name '{LONG}' is too long for the file system: its files would get names over 255 "
        "bytes or paths over 4095 bytes; not built\n")  # fmt: skip
    assert sorted(p.name for p in gds.iterdir() if p.is_file()) == ["ok.gds"]


# ---- the summary, --fail-on-error and the build report ------------------------------------------


def test_the_report_records_every_cell_in_natural_order(kit, library_run, tmp_path):
    def fails():
        raise ValueError("bad\ngeometry")

    kit({"c10": cell(), "c1": cell(), "c9": fails, "c2": cell()})
    library_run(out=tmp_path)
    (tmp_path / "gds" / "pdk" / "c2.gds").unlink()
    result, _ = library_run("--on-error", "stop", out=tmp_path)  # c10 and c1 skipped, c9 stops, c2 not attempted

    gds, log = tmp_path / "gds" / "pdk", tmp_path / "log" / "pdk"
    report = report_of(log)
    assert set(report) == {"command", "arguments", "gds_dir", "log_dir", "started", "duration_seconds", "outcome",
                           "exit_status", "error", "totals", "cells"}  # fmt: skip
    assert (report["command"], report["outcome"], report["exit_status"], report["error"]) == (
        "assemble-library", "stopped", 1, None)  # fmt: skip
    assert report["arguments"] == {"path": str(tmp_path), "pdk": KIT, "on_error": "stop", "skip_existing": True,
                                   "fail_on_error": False, "jobs": 1, "skip_unchanged": False,
                                   "explain": False, "executor": "local", "scheduler": None, "retries": 1,
                                   "shard": None}  # fmt: skip
    assert (report["gds_dir"], report["log_dir"]) == (str(gds), str(log))
    assert datetime.fromisoformat(report["started"]).tzinfo is not None and report["duration_seconds"] >= 0
    assert report["totals"] == {"cells": 4, "built": 0, "failed": 1, "skipped": 2, "unchanged": 0, "interrupted": 0,
                                "not_attempted": 1}  # fmt: skip
    cells = {c["name"]: c for c in report["cells"]}
    assert [c["name"] for c in report["cells"]] == ["c1", "c2", "c9", "c10"]
    assert cells["c1"] == {"name": "c1", "status": "skipped", "gds": str(gds / "c1.gds"),
                           "ports": str(gds / "ports" / "c1.json"), "log": str(log / "c1.log"), "seconds": None,
                           "error": None}  # fmt: skip
    assert cells["c9"]["status"] == "failed" and cells["c9"]["seconds"] >= 0
    assert (cells["c9"]["gds"], cells["c9"]["log"]) == (None, str(log / "c9.log"))
    assert cells["c9"]["error"] == {"type": "ValueError", "message": "bad\ngeometry"}  # the lines as they are
    # Its GDSII file is gone, its ports and log of the earlier build are there: the report says so.
    assert cells["c2"] == {"name": "c2", "status": "not_attempted", "gds": None,
                           "ports": str(gds / "ports" / "c2.json"), "log": str(log / "c2.log"), "seconds": None,
                           "error": None}  # fmt: skip
    assert result.stdout == "" and other_lines(result.stderr)[-1] == "error: ValueError: bad geometry"


@pytest.mark.parametrize("command", ["assemble-circuits", "assemble-library"])
def test_fail_on_error_builds_everything_then_ends_with_status_1(command, kit, make_project, cell_module, invoke,
                                                                 tmp_path):
    failing = {f"c{i}" for i in range(1, 26, 2)}
    if command == "assemble-library":

        def fails():
            raise RuntimeError("no")

        kit({f"c{i}": fails if f"c{i}" in failing else cell() for i in range(1, 26)})
        run = [command, str(tmp_path / "out"), "--pdk", KIT, "--no-skip-existing"]
        log = tmp_path / "out" / "log" / "pdk"
    else:
        cells = {f"c{i}": 'raise RuntimeError("no")' if f"c{i}" in failing else "" for i in range(1, 26)}
        run, log = [command, "mypics", "--pdk", "clitest"], make_project({"cells.py": cell_module(cells)}).log

    without, with_flag = invoke(*run), invoke(*run, "--fail-on-error")
    assert (without.exit_code, with_flag.exit_code) == (0, 1)
    assert len(console_lines(with_flag.stderr)) == 25  # every cell was built or tried
    summary = other_lines(with_flag.stderr)
    # All 13 failed cells are listed (up to 20 would be), in natural order, then the report's path.
    assert summary[0] == "25 cells: 12 built, 13 failed, 0 skipped."
    assert summary[1:] == ["Failed cells, why, and their logs:",
                           *[f"  c{i}: RuntimeError: no \u2014 {log / f'c{i}.log'}" for i in range(1, 26, 2)],
                           f"Build report: {log / 'build_report.json'}"]  # fmt: skip
    assert report_of(log)["exit_status"] == 1


def test_the_summary_says_on_one_line_why_each_cell_failed(kit, library_run, tmp_path):
    def raising(error):
        def factory():
            raise error
        return factory

    def unreadable():
        return yaml.safe_load("key: [unclosed")

    kit({"key": raising(KeyError("PDK 'demo' has no cell 'tapr' (did you mean 'taper'?)")),
         "lines": raising(ValueError("first line\n\n   second line  \n")), "long": raising(RuntimeError("é" * 300)),
         "bare": raising(RuntimeError()), "yaml": unreadable})  # fmt: skip
    result, out = library_run()
    log = out / "log" / "pdk"
    reasons = {line.split(": ", 1)[0].strip(): line.split(": ", 1)[1] for line in other_lines(result.stderr)[2:7]}
    assert reasons == {
        "key": f"KeyError: PDK 'demo' has no cell 'tapr' (did you mean 'taper'?) \u2014 {log / 'key.log'}",
        "lines": f"ValueError: first line second line \u2014 {log / 'lines.log'}",
        # Cut to 200 characters; the log has it whole.
        "long": "RuntimeError: " + "é" * (200 - 3 - len("RuntimeError: ")) + f"... \u2014 {log / 'long.log'}",
        "bare": f"RuntimeError \u2014 {log / 'bare.log'}",
        "yaml": reasons["yaml"],
    }
    # The type as the log's traceback names it, with its module; the message's lines, here a quoted
    # snippet of the text, on one line.
    assert reasons["yaml"].startswith("yaml.parser.ParserError: while parsing a flow sequence in \"<unicode string>\", "
                                      "line 1, column 6: key: [unclosed ^ expected ',' or ']'")  # fmt: skip
    assert "é" * 300 in (log / "long.log").read_text()


def test_the_summary_lists_twenty_failed_cells_and_counts_the_rest(kit, library_run, tmp_path):
    def fails():
        raise RuntimeError("no")

    kit({f"f{i}": fails for i in range(23)})
    summary = other_lines(library_run(out=tmp_path)[0].stderr)
    assert summary[0] == "23 cells: 0 built, 23 failed, 0 skipped."
    assert [line.split(":")[0].strip() for line in summary[2:22]] == [f"f{i}" for i in range(20)]
    assert summary[22] == "  ... and 3 more: the build report lists them all"


# ---- a cell that asks to exit --------------------------------------------------------------------


def exits(code):
    def factory():
        sys.exit(code)

    return factory


@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize("code, status", [(0, 1), (None, 1), (3, 3), (256, 1), ("bye", 1)])
def test_a_cell_that_asks_to_exit_ends_the_run_never_as_a_success(code, status, jobs, kit, library_run, tmp_path):
    # With two workers, a cell or two may be started before "b"'s request comes in; nothing after.
    kit({"a": cell(), "b": exits(code), "c": cell(pause=0.5), **{f"d{i}": cell(pause=0.5) for i in range(4)}})
    result, out = library_run("--no-skip-existing", "-j", jobs, out=tmp_path)

    assert result.exit_code == status, result.stderr
    report = report_of(tmp_path / "log" / "pdk")
    assert (report["outcome"], report["exit_status"]) == ("exit_requested", status)
    assert report["error"] == {"type": "SystemExit", "message": "" if code is None else str(code), "cell": "b"}
    statuses = {c["name"]: c["status"] for c in report["cells"]}
    assert statuses["a"] == "built" and statuses["b"] == "interrupted"
    if jobs == "1":
        assert [statuses[n] for n in ["c", "d0", "d1", "d2", "d3"]] == ["not_attempted"] * 5
    else:
        assert statuses["d3"] == "not_attempted"
    built = report["totals"]["built"]
    said = "SystemExit" if code is None else f"SystemExit: {code}"
    assert other_lines(result.stderr)[-1] == (f"Exit requested by cell 'b' ({said}): {built} of 7 cells built; no cell "
                                              f"was started after it; exit status {status}")  # fmt: skip
    assert (tmp_path / "log" / "pdk" / "b.log").read_text() == f"INTERRUPTED: {said}{INTERRUPTED}"
    assert not (tmp_path / "gds" / "pdk" / "b.gds").exists()
    assert not [f for f in files_below(tmp_path) if ".part." in f or f.endswith(".lock")]


def test_a_circuit_cell_that_asks_to_exit_ends_the_run_with_status_1(make_project, cell_module, invoke):
    project = make_project({"cells.py": cell_module({"a": "", "b": "sys.exit(0)", "c": ""})})
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest", "--fail-on-error")

    assert result.exit_code == 1
    report = report_of(project.log)
    assert (report["outcome"], report["error"]["cell"]) == ("exit_requested", "b")
    assert [c["status"] for c in report["cells"]] == ["built", "interrupted", "not_attempted"]
    assert (project.log / "b.log").read_text() == f"INTERRUPTED building b: SystemExit: 0{INTERRUPTED}"
    assert not [f for f in files_below(project.log) if f.endswith(".busy.log")]


def test_a_cell_that_closes_the_standard_descriptors_leaves_the_console_to_the_run(make_project, cell_module,
                                                                                   run_photonyx):
    cells = cell_module({"a": "", "b": "import os\nos.close(1)\nos.close(2)", "c": ""})
    project = make_project({"cells.py": cells}, pdk="demo")
    result = run_photonyx(["assemble-circuits"], project.root)

    report = report_of(project.log)
    assert (report["outcome"], report["exit_status"], result.returncode) == ("completed", 0, 0), result.stderr
    assert [c["status"] for c in report["cells"]] == ["built"] * 3
    # The lines after the cell reached the console: its descriptors were put back.
    assert [line.split("] ")[1].split("...")[0] for line in console_lines(result.stderr)] == ["a", "b", "c"]
    assert other_lines(result.stderr)[0] == "3 cells: 3 built, 0 failed, 0 skipped."


@pytest.mark.parametrize("ending", ["stop", "interruption"])
def test_the_report_gives_the_files_on_disk_of_cells_a_run_ended_before_building(ending, kit, library_run, tmp_path):
    names = ["a", "b", "c", "d"]
    kit({n: cell() for n in names})
    first, _ = library_run("--no-skip-existing", out=tmp_path)
    assert first.exit_code == 0
    gds, log = tmp_path / "gds" / "pdk", tmp_path / "log" / "pdk"

    if ending == "stop":
        kit({"a": cell(), "b": cell(fail=ValueError("no")), "c": cell(), "d": cell()})
        result, _ = library_run("--no-skip-existing", "--on-error", "stop", out=tmp_path)
        assert result.exit_code == 1
        expected = {"a": "built", "b": "failed", "c": "not_attempted", "d": "not_attempted"}
    else:
        kit({"a": cell(), "b": cell(fail=KeyboardInterrupt()), "c": cell(), "d": cell()})
        result, _ = library_run("--no-skip-existing", out=tmp_path)
        assert result.exit_code != 0 and report_of(log)["outcome"] == "interrupted"
        expected = {"a": "built", "b": "interrupted", "c": "not_attempted", "d": "not_attempted"}

    cells = {c["name"]: c for c in report_of(log)["cells"]}
    assert {n: c["status"] for n, c in cells.items()} == expected
    for name in ["c", "d"] + (["b"] if ending == "interruption" else []):
        # The earlier build's files are in place, and the report says so.
        assert (cells[name]["gds"], cells[name]["ports"], cells[name]["log"]) == (
            str(gds / f"{name}.gds"), str(gds / "ports" / f"{name}.json"), str(log / f"{name}.log")), name
        assert (gds / f"{name}.gds").is_file()
