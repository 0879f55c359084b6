"""Batch builds on a Dask cluster (--executor dask): a real LocalCluster of two worker processes on
the loopback interface, which the commands reach as any scheduler."""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from batch_output import files_below, other_lines, report_of, same_layout, success
from batch_output import messages as console_lines

import maskwright as mw

distributed = pytest.importorskip("distributed")



@pytest.fixture(scope="module")
def scheduler():
    """The address of a LocalCluster with two single-threaded worker processes, on 127.0.0.1 only."""
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        # Its HTTP server (metrics) on a free loopback port too; no dashboard.
        dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False},
        silence_logs=50,
    )  # fmt: skip
    try:
        yield cluster.scheduler_address
    finally:
        cluster.close()


def workers_of(address: str) -> list[str]:
    """The addresses of the cluster's workers now."""
    with distributed.Client(address, set_as_default=False) as client:
        return sorted(client.scheduler_info(n_workers=-1)["workers"])


def wait_for_workers(address: str, count: int = 2, timeout: float = 60) -> None:
    end = time.monotonic() + timeout
    while len(workers_of(address)) < count:
        assert time.monotonic() < end, "the cluster did not get its workers back"
        time.sleep(0.2)


def without_times(report: dict) -> dict:
    """The report apart from its times and how its cells were built, which two builds differ in."""
    arguments = dict(report["arguments"], jobs=None, executor=None, scheduler=None, retries=None)
    report = dict(report, started=None, duration_seconds=None, arguments=arguments)
    report["cells"] = [dict(cell, seconds=None) for cell in report["cells"]]
    return report



def assert_same_builds(dask_root: Path, serial_root: Path, dask_run, serial_run, log_dir: str) -> None:
    assert (dask_run.exit_code, serial_run.exit_code) == (0, 0), dask_run.stderr
    names = files_below(serial_root)
    assert files_below(dask_root) == names and any(n.endswith(".gds") for n in names)
    for name in names:
        a, b = dask_root / name, serial_root / name
        if name.endswith(".gds"):
            assert same_layout(a, b), name
        elif not name.endswith("build_report.json"):
            assert a.read_bytes() == b.read_bytes(), name
    assert sorted(console_lines(dask_run.stderr)) == sorted(console_lines(serial_run.stderr))
    assert other_lines(dask_run.stderr) == other_lines(serial_run.stderr)
    assert without_times(report_of(dask_root / log_dir)) == without_times(report_of(serial_root / log_dir))


def counting_cell(count_file: Path, then: str = "") -> str:
    """The body of a cell factory that notes each call in ``count_file`` (one line per call), then
    runs ``then`` and draws a small cell."""
    return (
        f"import os\nwith open({str(count_file)!r}, 'a') as f:\n    f.write(str(os.getpid()) + '\\n')\n{then}\n"
    )


def calls(count_file: Path) -> int:
    return len(count_file.read_text().splitlines()) if count_file.exists() else 0


# ---- the same files as a serial build -----------------------------------------------------------


def test_a_dask_circuit_build_gives_the_files_of_a_serial_one(demo_project, invoke, scheduler):
    on_dask = invoke("assemble-circuits", "demo_pics", "--pdk", "demo", "--executor", "dask", "--scheduler", scheduler)
    build, dask_copy = demo_project.root / "build", demo_project.root / "build-dask"
    build.rename(dask_copy)
    serial = invoke("assemble-circuits", "demo_pics", "--pdk", "demo")

    assert {line.split("] ")[0] for line in console_lines(serial.stderr)} == {"INFO: [python", "INFO: [picyml"}
    assert_same_builds(dask_copy, build, on_dask, serial, "log")
    assert report_of(dask_copy / "log")["arguments"] | {"path": None} == {
        "path": None, "pdk": "demo", "on_error": "continue", "skip_existing": False, "fail_on_error": False,
        "jobs": 1, "skip_unchanged": False, "explain": False, "executor": "dask", "scheduler": scheduler,
        "retries": 1, "shard": None}  # fmt: skip


def test_a_dask_library_build_gives_the_files_of_a_serial_one(invoke, demo_project, tmp_path, scheduler, monkeypatch):
    # The scheduler from the environment, as a CI job would give it.
    monkeypatch.setenv("PHOTONYX_DASK_SCHEDULER", scheduler)
    out = tmp_path / "out"
    on_dask = invoke("assemble-library", str(out), "--pdk", "demo", "--executor", "dask")
    out.rename(tmp_path / "out-dask")
    serial = invoke("assemble-library", str(out), "--pdk", "demo")

    assert len(console_lines(serial.stderr)) == len(mw.pdks.get_pdk("demo").cells)
    assert_same_builds(tmp_path / "out-dask", out, on_dask, serial, "log/pdk")


def test_verify_on_dask_finds_what_a_local_run_finds(demo_project, invoke, scheduler):
    import photonyx.core.cli.verify  # noqa: F401 - registers the command

    times = ("seconds", "duration_seconds", "started")

    def timeless(value):
        if isinstance(value, dict):
            return {k: None if k in times else timeless(v) for k, v in value.items()}
        if isinstance(value, list):
            return [timeless(v) for v in value]
        return value

    on_dask = invoke("verify", "--executor", "dask", "--scheduler", scheduler)
    build, dask_copy = demo_project.root / "build", demo_project.root / "build-dask"
    build.rename(dask_copy)
    local = invoke("verify")

    assert on_dask.exit_code == local.exit_code == 1  # the demo's gap_link has mismatches
    assert sorted(console_lines(on_dask.stderr)) == sorted(console_lines(local.stderr))
    names = files_below(build / "lvs")
    assert files_below(dask_copy / "lvs") == names and "gap_link.lyrdb" in names
    for name in names:
        a, b = dask_copy / "lvs" / name, build / "lvs" / name
        if name.endswith(".json"):
            assert timeless(json.loads(a.read_text())) == timeless(json.loads(b.read_text())), name
        elif name.endswith(".gds"):
            assert same_layout(a, b), name
        else:
            assert a.read_bytes() == b.read_bytes(), name


# ---- failures -------------------------------------------------------------------------------------


def test_a_cell_that_raises_fails_and_is_not_built_again(make_project, cell_module, invoke, scheduler, tmp_path):
    count = tmp_path / "raising.calls"
    project = make_project(
        {"cells.py": cell_module({"ok": "", "raising": counting_cell(count, "raise RuntimeError('no such layer')")})},
        pdk="demo",
    )
    result = invoke("assemble-circuits", "mypics", "--pdk", "demo", "--executor", "dask", "--scheduler", scheduler)

    assert result.exit_code == 0
    assert sorted(console_lines(result.stderr)) == [
        "ERROR: [python] raising... FAILED.", f"INFO: [python] ok... SUCCESS. -> {project.root / 'build/gds/ok.gds'}"]
    assert calls(count) == 1
    cells = {c["name"]: c for c in report_of(project.root / "build" / "log")["cells"]}
    assert cells["raising"]["status"] == "failed"
    assert cells["raising"]["error"] == {"type": "RuntimeError", "message": "no such layer"}
    assert "RuntimeError: no such layer" in (project.root / "build/log/raising.log").read_text()


def test_a_cell_that_calls_sys_exit_on_a_worker_ends_the_run_with_its_code(make_project, cell_module, invoke,
                                                                          scheduler):
    project = make_project({"cells.py": cell_module({"exiter": "import sys\nsys.exit(3)"})}, pdk="demo")
    result = invoke("assemble-circuits", "mypics", "--pdk", "demo", "--executor", "dask", "--scheduler", scheduler)

    assert result.exit_code == 3, result.stderr
    report = report_of(project.root / "build" / "log")
    assert (report["outcome"], report["exit_status"], report["error"]["cell"]) == ("exit_requested", 3, "exiter")
    assert not (project.root / "build" / "gds" / "exiter.gds").exists()


def kill_when_started(pid_file: Path, timeout: float = 60) -> threading.Thread:
    """Kills (SIGKILL) the process whose id appears in ``pid_file``, once it appears."""

    def kill():
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            text = pid_file.read_text() if pid_file.exists() else ""
            if text.endswith("\n"):
                os.kill(int(text), signal.SIGKILL)
                return
            time.sleep(0.02)

    thread = threading.Thread(target=kill, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("retries", [1, 0])
def test_a_worker_killed_during_a_cell_costs_only_that_cell(
    retries, make_project, cell_module, invoke, scheduler, tmp_path
):
    wait_for_workers(scheduler)
    pid_file, count = tmp_path / "victim.pid", tmp_path / "victim.calls"
    # The first build of the cell says where it runs and waits to be killed; a second one builds.
    victim = counting_cell(count, f"""
if not os.path.exists({str(pid_file)!r}):
    with open({str(pid_file)!r}, 'w') as f:
        f.write(str(os.getpid()) + '\\n')
    import time
    time.sleep(60)
""")  # fmt: skip
    others = {f"z{i}": counting_cell(tmp_path / f"z{i}.calls") for i in range(4)}
    project = make_project({"cells.py": cell_module({"victim": victim, **others})}, pdk="demo")
    killer = kill_when_started(pid_file)
    result = invoke("assemble-circuits", "mypics", "--pdk", "demo", "--executor", "dask", "--scheduler", scheduler,
                    "--retries", str(retries))  # fmt: skip
    killer.join(1)

    killed_pid = int(pid_file.read_text())
    build = project.root / "build"
    # Nothing partial, no file twice: exactly the files of the cells that were built.
    built = ["victim", "z0", "z1", "z2", "z3"] if retries else ["z0", "z1", "z2", "z3"]
    expected = [f"gds/{n}.gds" for n in built] + [f"gds/ports/{n}.json" for n in built]
    expected += ["log/build_report.json"] + [f"log/{n}.log" for n in ["victim", "z0", "z1", "z2", "z3"]]
    assert files_below(build) == sorted(expected)
    assert [calls(tmp_path / f"z{i}.calls") for i in range(4)] == [1, 1, 1, 1]
    assert calls(count) == (2 if retries else 1)
    log = (build / "log" / "victim.log").read_text()
    cells = {c["name"]: c for c in report_of(build / "log")["cells"]}
    assert result.exit_code == 0
    if retries:
        assert cells["victim"]["status"] == "built"
        assert log.startswith(success("victim") + "RETRIED: worker tcp://127.0.0.1:")
        assert f"(pid {killed_pid}) ended while building this cell; built again on tcp://127.0.0.1:" in log
        assert "ERROR: [python] victim... FAILED." not in console_lines(result.stderr)
    else:
        assert cells["victim"]["status"] == "failed"
        assert cells["victim"]["error"]["type"] == "WorkerDied"
        message = cells["victim"]["error"]["message"]
        assert message.startswith("its worker tcp://127.0.0.1:")
        assert f"(pid {killed_pid}) ended while building it; not retried again" in message
        assert log == f"ERROR building victim.\n{message}\n"
        assert "ERROR: [python] victim... FAILED." in console_lines(result.stderr)


def test_a_retry_takes_a_complete_build_of_the_run_as_it_is(make_project, cell_module, invoke, scheduler, tmp_path):
    """A worker that died after it had put the cell's files in place: the task that the scheduler
    runs again finds the build complete and does not build again."""
    from photonyx.core.cli import dask_cells

    count = tmp_path / "done.calls"
    project = make_project({"cells.py": cell_module({"done": counting_cell(count)})}, pdk="demo")
    assert invoke("assemble-circuits", "mypics", "--pdk", "demo").exit_code == 0
    build = project.root / "build"
    before = {n: (build / n).read_bytes() for n in files_below(build)}

    cluster = dask_cells.connect(scheduler, 1)
    try:
        cluster.prepare("photonyx.core.cli.assemble_circuits", "demo", str(project.root), str(build / "log"))
        cluster._job["started_ns"] = 0  # the serial build above stands for this run's
        claims = Path(cluster._job["claims"])
        (claims / "0.1").write_text("tcp://127.0.0.1:1 (pid 1)")
        cells = build / "gds"
        spec = ("done", "python", "", str(cells / "done.gds"), str(cells / "ports/done.json"),
                str(build / "log/done.log"))  # fmt: skip
        cluster.submit(0, spec)
        assert cluster.next_done() == (0, "committed", True, "tcp://127.0.0.1:1 (pid 1)")
        assert cluster.next_done() is None
    finally:
        cluster.close()
    assert calls(count) == 1
    assert not claims.exists()
    after = {n: (build / n).read_bytes() for n in files_below(build)}
    note = b"RETRIED: worker tcp://127.0.0.1:1 (pid 1) ended after it had built this cell; not built again.\n"
    assert after == dict(before, **{"log/done.log": before["log/done.log"] + note})


# ---- the cluster out of reach, Dask missing, Ctrl-C ----------------------------------------------


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_an_unreachable_scheduler_is_one_line_and_writes_nothing(demo_project, command_line):
    address = f"tcp://127.0.0.1:{closed_port()}"
    for args in (["assemble-circuits", "demo_pics"], ["assemble-library", "build"]):
        status, out, err = command_line(*args, "--pdk", "demo", "--executor", "dask", "--scheduler", address)
        assert (status, out) == (1, "")
        assert err.splitlines() == [f"error: ConnectionError: cannot reach the Dask scheduler at {address}: "
                                    f"Timed out trying to connect to {address} after 5 s"]  # fmt: skip
        assert not (demo_project.root / "build").exists()


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--executor", "dask"], "Invalid value for '--scheduler': --executor dask needs the scheduler's address: "
                                 "--scheduler ADDRESS or PHOTONYX_DASK_SCHEDULER"),
        (["--executor", "cloud"], "Invalid value for '--executor': must be 'local' or 'dask', not 'cloud'"),
        (["--executor", "dask", "--scheduler", "tcp://127.0.0.1:1", "-j", "2"],
         "Invalid value for '--jobs' / '-j': --jobs is for local builds; the Dask cluster has its own workers"),
        (["--executor", "dask", "--scheduler", "tcp://127.0.0.1:1", "--retries", "-1"],
         "Invalid value for '--retries': must be 0 or more, not -1"),
    ],
)  # fmt: skip
def test_refused_executor_options(args, message, demo_project, command_line, monkeypatch):
    monkeypatch.delenv("PHOTONYX_DASK_SCHEDULER", raising=False)
    status, _, err = command_line("assemble-circuits", "demo_pics", "--pdk", "demo", *args)
    assert status == 2 and err.splitlines()[-1] == f"Error: {message}"
    assert not (demo_project.root / "build").exists()


def run_console(args: list[str], cwd: Path, env: dict[str, str] | None = None, **popen) -> subprocess.Popen:
    environ = {k: v for k, v in os.environ.items() if k != "PHOTONYX_TRACEBACK"}
    return subprocess.Popen([sys.executable, "-m", "photonyx", *args], cwd=cwd, env={**environ, **(env or {})},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)  # fmt: skip


def test_without_dask_the_error_names_the_extra(demo_project, tmp_path):
    # An environment where Dask's scheduler cannot be imported: a package of that name that fails.
    planted = tmp_path / "planted" / "distributed"
    planted.mkdir(parents=True)
    (planted / "__init__.py").write_text("raise ImportError('No module named distributed')\n")
    env = {"PYTHONPATH": os.pathsep.join([str(planted.parent), os.environ.get("PYTHONPATH", "")])}
    proc = run_console(["assemble-circuits", "demo_pics", "--pdk", "demo", "--executor", "dask", "--scheduler",
                        "tcp://127.0.0.1:1"], demo_project.root, env)  # fmt: skip
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out) == (1, "")
    assert err.splitlines() == [
        "error: RuntimeError: --executor dask needs Dask's distributed scheduler, which is not installed: "
        "pip install 'photonyx[dask]'"]  # fmt: skip
    assert not (demo_project.root / "build").exists()


def test_ctrl_c_cancels_the_cells_not_begun_and_leaves_nothing_partial(make_project, cell_module, scheduler, tmp_path):
    wait_for_workers(scheduler)
    started = tmp_path / "started"
    started.mkdir()
    # Every cell notes that it began, then takes a second and a half.
    body = f"import os, time\nopen(os.path.join({str(started)!r}, str(os.getpid())), 'a').close()\ntime.sleep(1.5)"
    project = make_project({"cells.py": cell_module({f"c{i:02}": body for i in range(12)})}, pdk="demo")
    proc = run_console(["assemble-circuits", "mypics", "--pdk", "demo", "--executor", "dask", "--scheduler",
                        scheduler], project.root, start_new_session=True)  # fmt: skip
    end = time.monotonic() + 60
    while len(list(started.iterdir())) < 2:
        assert time.monotonic() < end and proc.poll() is None, proc.stderr.read() if proc.stderr else ""
        time.sleep(0.02)
    interrupted_at = time.monotonic()
    os.killpg(proc.pid, signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    took = time.monotonic() - interrupted_at

    assert proc.returncode == 130, err
    assert took < 12  # the running cells end within the grace
    build = project.root / "build"
    report = report_of(build / "log")
    statuses = {c["name"]: c["status"] for c in report["cells"]}
    assert report["outcome"] == "interrupted"
    built = sorted(n for n, s in statuses.items() if s == "built")
    # The two cells being built finished within the grace; none began after Ctrl-C.
    assert 2 <= len(built) <= 4 and set(statuses.values()) <= {"built", "interrupted", "not_attempted"}
    assert statuses["c11"] != "built"
    names = files_below(build)
    assert not [n for n in names if "partial" in n or Path(n).name.startswith(".")], names
    assert sorted(n for n in names if n.endswith(".gds")) == [f"gds/{n}.gds" for n in built]
    assert err.splitlines()[-1].startswith("Interrupted")
    # Give the cluster its workers' cells back before the next test.
    time.sleep(1.6)


def test_the_report_of_a_dask_run_is_json_of_the_usual_form(demo_project, invoke, scheduler):
    result = invoke("assemble-circuits", "demo_pics", "--pdk", "demo", "--executor", "dask", "--scheduler", scheduler,
                    "--retries", "3")  # fmt: skip
    report = json.loads((demo_project.root / "build" / "log" / "build_report.json").read_text())
    assert result.exit_code == 0 and report["outcome"] == "completed" and report["arguments"]["retries"] == 3
    statuses = [(c["name"], c["status"], c["error"]) for c in report["cells"]]
    assert report["totals"]["built"] == report["totals"]["cells"] == 6, statuses
