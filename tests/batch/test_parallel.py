"""Parallel batch builds (--jobs): the files of a serial build, the policies, workers that die, Ctrl-C."""

from __future__ import annotations

import faulthandler
import os
import re
import signal
import subprocess
import sys
import time

import pytest
from batch_cells import KIT, cell, open_pipes, scribble, waiting_cells
from batch_output import files_below, other_lines, report_of, same_layout
from batch_output import messages as console_lines

import layokit as lyk
import maskwright as mw


def without_times(report: dict) -> dict:
    """The report apart from its times and the number of jobs, which the two builds differ in."""
    report = dict(report, started=None, duration_seconds=None, arguments=dict(report["arguments"], jobs=None))
    report["cells"] = [dict(cell, seconds=None) for cell in report["cells"]]
    return report



# ---- the same results as a serial build ---------------------------------------------------------


def compare_builds(parallel_root, serial_root, parallel_run, serial_run, log_dir: str):
    assert (parallel_run.exit_code, serial_run.exit_code) == (0, 0)
    names = files_below(serial_root)
    assert files_below(parallel_root) == names and any(n.endswith(".gds") for n in names)
    for name in names:
        a, b = parallel_root / name, serial_root / name
        if name.endswith(".gds"):
            assert same_layout(a, b), name
        elif not name.endswith("build_report.json"):
            assert a.read_bytes() == b.read_bytes(), name
    # Console lines in the order the cells were done: the same lines, each whole.
    assert sorted(console_lines(parallel_run.stderr)) == sorted(console_lines(serial_run.stderr))
    assert other_lines(parallel_run.stderr) == other_lines(serial_run.stderr)
    assert without_times(report_of(parallel_root / log_dir)) == without_times(report_of(serial_root / log_dir))


def test_a_parallel_circuit_build_gives_the_files_of_a_serial_one(demo_project, invoke):
    # In parallel first, so that its workers find no cell that this process built already.
    parallel = invoke("assemble-circuits", "demo_pics", "--pdk", "demo", "--jobs", "3")
    build, serial_copy = demo_project.root / "build", demo_project.root / "build-parallel"
    build.rename(serial_copy)
    serial = invoke("assemble-circuits", "demo_pics", "--pdk", "demo")

    kinds = {line.split("] ")[0] for line in console_lines(serial.stderr)}
    assert kinds == {"INFO: [python", "INFO: [picyml"}  # Python cells and template cells
    compare_builds(serial_copy, build, parallel, serial, "log")


def test_a_parallel_library_build_gives_the_files_of_a_serial_one(kit, library_run, demo_project, tmp_path):
    from maskwright.read.from_yaml_template import cell_from_yaml_template

    demo = mw.pdks.get_pdk("demo")
    template = demo_project.pics / "mzi_demo.pic.yml"
    kit({**demo.cells, "mzi_template": cell_from_yaml_template(str(template), "mzi_template"),
         "fails": cell("not today", RuntimeError("no such layer"), pid=True)})  # fmt: skip
    parallel, out = library_run("--no-skip-existing", "-j", "4")
    out.rename(tmp_path / "out-parallel")
    serial, _ = library_run("--no-skip-existing")

    lines = console_lines(serial.stderr)
    assert len(lines) == len(demo.cells) + 2 and "ERROR: [ pdk  ] fails... FAILED." in lines
    # The failed cell's log holds a traceback, with the same frames in both builds, and the process
    # id the cell printed, which differs: compared apart from that line.
    for build in (out, tmp_path / "out-parallel"):
        log = build / "log" / "pdk" / "fails.log"
        log.write_text(re.sub(r"not today \d+", "not today PID", log.read_text()))
    for run in (parallel, serial):
        assert run.exit_code == 0
    compare_builds(tmp_path / "out-parallel", out, parallel, serial, "log/pdk")


# ---- policies, dying workers, interruptions -----------------------------------------------------


def segfault():
    """Crashes the process as a fault in a native extension would. pytest's faulthandler, which a
    forked worker keeps, would print the crash and its traceback into a run where it is expected."""
    faulthandler.disable()
    os.kill(os.getpid(), signal.SIGSEGV)


def test_stop_hands_out_no_cell_after_the_first_failure_and_lets_running_ones_finish(kit, library_run):
    kit({"c0": cell(fail=ValueError("bad geometry"), pid=True), **{f"c{i}": cell(pause=0.3, pid=True)
                                                                   for i in range(1, 12)}})
    result, out = library_run("--no-skip-existing", "--on-error", "stop", "-j", "2")

    assert result.exit_code == 1 and result.stdout == ""
    assert other_lines(result.stderr)[-1] == "error: ValueError: bad geometry"
    statuses = {c["name"]: c["status"] for c in report_of(out / "log" / "pdk")["cells"]}
    # c1 was building alongside c0 when c0 failed: it finished; nothing was handed out after.
    assert statuses == {"c0": "failed", "c1": "built", **{f"c{i}": "not_attempted" for i in range(2, 12)}}
    assert sorted(console_lines(result.stderr)) == [
        "ERROR: [ pdk  ] c0... FAILED.", f"INFO: [ pdk  ] c1... SUCCESS. -> {out / 'gds' / 'pdk' / 'c1.gds'}"]


@pytest.mark.parametrize("command", ["assemble-library", "assemble-circuits"])
def test_a_worker_that_dies_fails_only_its_cell(command, kit, library_run, make_project, cell_module, invoke):
    crash = "import faulthandler, os, signal\nprint('about to crash')\nfaulthandler.disable()\n" \
            "os.kill(os.getpid(), signal.SIGSEGV)"
    leave = "import os\nos._exit(3)"
    if command == "assemble-library":
        kit({"a": cell(pid=True), "crash": cell(then=segfault, pid=True),
             "leave": cell(then=lambda: os._exit(3), pid=True), **{f"z{i}": cell(pid=True) for i in range(6)}})
        result, out = library_run("--no-skip-existing", "-j", "2")
        log, header = out / "log" / "pdk", "ERROR\n"
    else:
        project = make_project({"cells.py": cell_module({"a": "", "crash": crash, "leave": leave,
                                                         **{f"z{i}": "" for i in range(6)}})})  # fmt: skip
        result = invoke(command, "mypics", "--pdk", "clitest", "--jobs", "2")
        log = project.log
        header = {"crash": "ERROR building crash.\n", "leave": "ERROR building leave.\n"}

    assert result.exit_code == 0
    lines = console_lines(result.stderr)
    # Every other cell was built, by the workers that took the dead ones' places.
    assert sorted(line.split("... ")[1][:7] for line in lines) == ["FAILED.", "FAILED."] + ["SUCCESS"] * 7
    for name, how in [("crash", r"killed by signal 11 \(SIGSEGV: Segmentation fault\)"),
                      ("leave", r"it ended with exit status 3 before it reported the cell's outcome")]:  # fmt: skip
        text = (log / f"{name}.log").read_text()
        start = header if isinstance(header, str) else header[name]
        assert re.fullmatch(re.escape(start) + rf"the worker process \(pid \d+\) building this cell died: {how}\n",
                            text.split("about to crash\n")[-1]), text  # fmt: skip
    cells = {c["name"]: c for c in report_of(log)["cells"]}
    assert cells["crash"]["status"] == "failed" and cells["crash"]["error"]["type"] == "WorkerDied"
    assert not [f for f in files_below(log.parent.parent) if ".part." in f or f.endswith(".busy.log")]


def test_cells_with_the_same_files_are_never_built_at_once(kit, library_run, tmp_path):
    diary = tmp_path / "diary"

    def noted(name):
        def factory():
            with open(diary, "a") as f:
                f.write(f"start {name}\n")
            time.sleep(0.2)
            with open(diary, "a") as f:
                f.write(f"end {name}\n")
            return lyk.KCell()

        return factory

    # "a" and "./a" name the same files; "b" does not and is built alongside.
    kit({"a": noted("a"), "./a": noted("./a"), "b": noted("b")})
    result, out = library_run("--no-skip-existing", "-j", "3")

    assert result.exit_code == 0 and len(console_lines(result.stderr)) == 3
    steps = [line for line in diary.read_text().splitlines() if not line.endswith(" b")]
    assert steps == ["start a", "end a", "start ./a", "end ./a"]
    assert diary.read_text().index("start b") < diary.read_text().index("end a")


def test_more_jobs_than_cells_and_jobs_0(kit, library_run):
    kit({n: cell("pid", pid=True) for n in ["a", "b", "c"]})
    result, out = library_run("--no-skip-existing", "-j", "8")
    pids = {int((out / "log" / "pdk" / f"{n}.log").read_text().split()[1]) for n in ["a", "b", "c"]}
    assert result.exit_code == 0 and os.getpid() not in pids and 1 <= len(pids) <= 3

    result, out = library_run("--no-skip-existing", "--jobs", "0")  # one per usable core
    assert result.exit_code == 0 and report_of(out / "log" / "pdk")["arguments"]["jobs"] == 0
    pids = {int((out / "log" / "pdk" / f"{n}.log").read_text().split()[1]) for n in ["a", "b", "c"]}
    assert (os.getpid() in pids) == (len(os.sched_getaffinity(0)) == 1)


def test_jobs_must_be_a_count(kit, library, library_run, tmp_path):
    kit({"a": cell(pid=True)})
    result, _ = library_run("--no-skip-existing", "-j", "-2")
    assert result.exit_code == 2
    text = " ".join(result.stderr.replace("│", " ").split())  # the usage message, unwrapped
    assert "Invalid value for '--jobs' / '-j': must be 0 (one worker per usable core) or more, not -2" in text
    for huge in ["99999999999999999999", "-99999999999999999999"]:
        result, _ = library_run("--no-skip-existing", "-j", huge)
        text = " ".join(result.stderr.replace("│", " ").split())
        assert result.exit_code == 2, result.stderr
        assert f"Invalid value for '--jobs' / '-j': must be 0 (one worker per usable core) or more, and a count " \
               f"of processes, not {huge}" in text  # fmt: skip
    with pytest.raises(TypeError, match="'jobs' must be an integer \\(int\\), not str"):
        library.assemble_library(str(tmp_path), KIT, jobs="2")
    assert not (tmp_path / "log").exists()


@pytest.mark.parametrize("how", ["Ctrl-C to the process group", "SIGTERM to the command alone"])
def test_an_interruption_stops_every_worker_and_keeps_nothing_partial(how, make_project, signals):
    cells = waiting_cells({"a": False, "b": True, "c": True, "d": False}, pid=True)
    project = make_project({"cells.py": cells}, pdk="demo")
    env = {**os.environ, "SIGNAL_DIR": str(signals)}
    env.pop("CI", None)
    # Two workers: a is built, then b and c wait, and d is never handed out.
    run = subprocess.Popen([sys.executable, "-m", "photonyx", "assemble-circuits", "-j", "2"], cwd=project.root,
                           env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           start_new_session=True)  # fmt: skip
    deadline = time.monotonic() + 60
    while not ((signals / "b.started").exists() and (signals / "c.started").exists()):
        assert run.poll() is None and time.monotonic() < deadline, run.communicate()
        time.sleep(0.01)
    if how.startswith("Ctrl-C"):
        os.killpg(run.pid, signal.SIGINT)  # what a terminal does: every process of the job gets it
    else:
        run.send_signal(signal.SIGTERM)  # what a scheduler does: only the command gets it
    out, err = run.communicate(timeout=60)

    assert run.returncode == 130, err
    with pytest.raises(ProcessLookupError):  # no worker outlived the command
        os.killpg(run.pid, 0)
    said = "KeyboardInterrupt" if how.startswith("Ctrl-C") else "KeyboardInterrupt: terminated (SIGTERM)"
    kept = re.escape("; no GDSII or ports file of this build was kept (a later run builds the cell again).\n")
    for name in ["b", "c"]:
        text = (project.log / f"{name}.log").read_text()
        assert re.fullmatch(rf"{name} started in \d+\nINTERRUPTED building {name}: {re.escape(said)}{kept}", text), text
    built = files_below(project.gds)
    assert "b.gds" not in built and "c.gds" not in built and not [f for f in built if ".part." in f]
    report = report_of(project.log)
    assert report["outcome"] == "interrupted"
    statuses = {c["name"]: c["status"] for c in report["cells"]}
    assert (statuses["b"], statuses["c"], statuses["d"]) == ("interrupted", "interrupted", "not_attempted")
    assert other_lines(err)[-1].startswith("Interrupted while building ") and "'b'" in err and "'c'" in err



@pytest.mark.parametrize("command", ["assemble-library", "assemble-circuits"])
def test_a_cell_writing_into_the_workers_pipes_fails_only_its_cell(command, kit, library_run, make_project,
                                                                   cell_module, invoke):
    if command == "assemble-library":
        known = open_pipes()
        kit({"a": cell(pid=True), "scribble": cell("scribbling", then=lambda: scribble(known)),
             **{f"z{i}": cell(pid=True) for i in range(4)}})  # fmt: skip
        result, out = library_run("--no-skip-existing", "-j", "2")
        log, root = out / "log" / "pdk", out
    else:
        # The module is imported before the workers are forked: the pipes it knows are not theirs.
        cells = cell_module({"a": "", "scribble": "scribble(KNOWN)", **{f"z{i}": "" for i in range(4)}},
                            header="from batch_cells import open_pipes, scribble\nKNOWN = open_pipes()")
        project = make_project({"cells.py": cells})
        result = invoke(command, "mypics", "--pdk", "clitest", "--jobs", "2")
        log, root = project.log, project.log.parent

    assert result.exit_code == 0, result.stderr
    lines = console_lines(result.stderr)
    assert sorted(line.split("... ")[1][:7] for line in lines) == ["FAILED."] + ["SUCCESS"] * 5
    cells = {c["name"]: c for c in report_of(log)["cells"]}
    assert cells["scribble"]["status"] == "failed" and cells["scribble"]["error"]["type"] == "WorkerDied"
    assert "not its cell's result" in cells["scribble"]["error"]["message"]
    assert all(c["status"] == "built" for name, c in cells.items() if name != "scribble")
    assert "not its cell's result" in (log / "scribble.log").read_text()
    assert not [f for f in files_below(root) if ".part." in f or f.endswith((".busy.log", ".lock"))]
