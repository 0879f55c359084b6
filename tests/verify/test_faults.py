"""photonyx verify when things go wrong for real: a worker that dies, Ctrl-C and SIGTERM with
workers and without, references that are links to nothing or FIFOs."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import time

import pytest
from verify_projects import cell_lines, chain_module, chain_reference, report_of, statuses, summary

CRASH = """
import faulthandler, os, signal
print("about to crash", flush=True)
faulthandler.disable()  # pytest's, which a forked worker keeps, would print the expected crash
os.kill(os.getpid(), signal.SIGSEGV)
"""

# Says it started (a file in SIGNAL_DIR), then waits until SIGNAL_DIR/release exists.
WAIT = """
import os, time
print("{name} started", flush=True)
open(os.path.join(os.environ["SIGNAL_DIR"], "{name}.started"), "w").close()
while not os.path.exists(os.path.join(os.environ["SIGNAL_DIR"], "release")):
    time.sleep(0.01)
return chain(2)
"""


def no_partial_files(folder) -> bool:
    return not [p for p in folder.rglob("*") if ".part." in p.name]


def test_a_worker_that_dies_fails_only_its_cell(verify_project, verify):
    cells = {"a": 2, "crash": CRASH + "return chain(2)", **{f"z{i}": 3 for i in range(5)}}
    project = verify_project({"pics/cells.py": chain_module(cells),
                              **{f"references/{name}.yml": chain_reference(2 if name in ("a", "crash") else 3)
                                 for name in cells}})  # fmt: skip
    result = verify("--jobs", "2")

    assert result.exit_code == 1
    lines = cell_lines(result.stderr)
    how = r"the worker process \(pid \d+\) building this cell died: killed by signal 11 \(SIGSEGV: Segmentation fault\)"
    assert re.fullmatch(rf"ERROR: ERROR: WorkerDied: {how}", lines.pop("crash")), result.stderr
    # Every other cell was checked, by the workers that took the dead one's place.
    assert lines == {name: "INFO: CLEAN." for name in cells if name != "crash"}
    report = report_of(project.root)
    crashed = next(c for c in report["cells"] if c["name"] == "crash")
    assert (crashed["status"], crashed["error"]["type"], crashed["report"]) == ("error", "WorkerDied", None)
    lvs = project / "build" / "lvs"
    # What the cell printed died with the worker; its log says how the worker ended.
    assert re.fullmatch(rf"ERROR checking crash\.\n{how}\n", (lvs / "crash.log").read_text())
    assert not (lvs / "crash.lyrdb").exists() and no_partial_files(lvs)


@pytest.mark.parametrize("how", ["Ctrl-C with --jobs 2", "SIGTERM to the command alone, --jobs 2", "Ctrl-C, serial"])
def test_an_interruption_stops_every_worker_and_keeps_nothing_new_of_the_cells_it_caught(how, verify_project,
                                                                                        tmp_path):
    parallel = "jobs 2" in how
    waiting = ["b", "c"] if parallel else ["b"]
    cells = {"a": 2, **{name: WAIT.format(name=name) for name in waiting}, "d": 2}
    project = verify_project({"pics/cells.py": chain_module(cells),
                              **{f"references/{name}.yml": chain_reference(2) for name in cells}})
    # An earlier check of b left its files: the interrupted check must not leave new ones instead.
    lvs = project / "build" / "lvs"
    lvs.mkdir(parents=True)
    (lvs / "b.lyrdb").write_text("the earlier report")
    signals = tmp_path / "signals"
    signals.mkdir()
    env = {**os.environ, "SIGNAL_DIR": str(signals)}
    env.pop("CI", None)
    run = subprocess.Popen([sys.executable, "-m", "photonyx", "verify", *(["-j", "2"] if parallel else [])],
                           cwd=project.root, env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           start_new_session=True)  # fmt: skip
    deadline = time.monotonic() + 60
    while not all((signals / f"{name}.started").exists() for name in waiting):
        assert run.poll() is None and time.monotonic() < deadline, run.communicate()
        time.sleep(0.01)
    if how.startswith("SIGTERM"):
        run.send_signal(signal.SIGTERM)  # what a scheduler does: only the command gets it
    else:
        os.killpg(run.pid, signal.SIGINT)  # what a terminal does: every process of the job gets it
    out, err = run.communicate(timeout=60)

    assert run.returncode == 130, err
    with pytest.raises(ProcessLookupError):  # no worker outlived the command
        os.killpg(run.pid, 0)
    # After a Ctrl-C to the job the run also sends its workers SIGTERM, which a worker may see first.
    said = {"KeyboardInterrupt: terminated (SIGTERM)"}
    if how.startswith("Ctrl-C"):
        said = {"KeyboardInterrupt"} if not parallel else said | {"KeyboardInterrupt"}
    for name in waiting:
        log = (lvs / f"{name}.log").read_text()
        head, _, rest = log.partition(": ")
        interruption, _, tail = rest.partition("; ")
        assert head == f"{name} started\nINTERRUPTED checking {name}" and interruption in said, log
        assert tail == "no report or layout of this check was kept (a later run checks the cell again).\n"
        assert not (lvs / f"{name}.gds").exists()
    assert (lvs / "b.lyrdb").read_text() == "the earlier report" and no_partial_files(lvs)
    report = report_of(project.root)
    assert (report["outcome"], report["exit_status"]) == ("interrupted", 130)
    assert report["error"]["type"] == "KeyboardInterrupt"
    assert statuses(report) == {"a": "clean", **{name: "interrupted" for name in waiting}, "d": "not_checked"}
    assert cell_lines(err) == {"a": "INFO: CLEAN."}
    shown = ", ".join(repr(name) for name in waiting)
    assert summary(err) == [f"Interrupted while checking {shown}: 1 of {len(cells)} cells checked; verify report: "
                            f"{lvs / 'verify_report.json'}"]
    # The next run checks the interrupted cells again.
    (signals / "release").touch()
    again = subprocess.run([sys.executable, "-m", "photonyx", "verify", "--skip-unchanged"], cwd=project.root,
                           env=env, capture_output=True, text=True, timeout=120)
    assert again.returncode == 0
    assert cell_lines(again.stderr) == {"a": "INFO: UNCHANGED: CLEAN.", **{n: "INFO: CLEAN." for n in waiting},
                                        "d": "INFO: CLEAN."}


def test_a_reference_that_leads_nowhere_or_never_ends_is_an_error_not_a_wait(verify_project, verify, tmp_path):
    project = verify_project({"pics/cells.py": chain_module({"linked": 2, "piped": 2, "fine": 2}),
                              "references/fine.yml": chain_reference(2)})
    (project / "references" / "linked.yml").symlink_to(tmp_path / "gone.yml")
    os.mkfifo(project / "references" / "piped.yml")
    started = time.monotonic()
    result = verify()

    assert time.monotonic() - started < 60
    lines = cell_lines(result.stderr)
    assert result.exit_code == 1 and lines["fine"] == "INFO: CLEAN."
    gone = project / "references" / "linked.yml"  # the link's own path, as open() names it
    assert lines["linked"] == f"ERROR: ERROR: FileNotFoundError: [Errno 2] No such file or directory: '{gone}'"
    assert lines["piped"] == (f"ERROR: ERROR: ValueError: the reference {project / 'references/piped.yml'} is not a "
                              "regular file, so it is not read")
