"""The test suite holds on machines it does not control: a broken PDK package installed beside it, or a
shell that started it with SIGINT ignored (a background job). Each case runs a part of the suite in a
fresh pytest under that condition.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import uuid
from pathlib import Path

TESTS = Path(__file__).resolve().parent


def pytest_run(args: list[str], env: dict[str, str], shell_prefix: str = "") -> subprocess.CompletedProcess:
    """A fresh pytest of the installed package on `args`, from tests/ as scripts/test.sh runs it; with
    `shell_prefix`, started by bash after that command (e.g. "trap '' INT;")."""
    argv = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args]
    if shell_prefix:
        argv = ["bash", "-c", shell_prefix + ' exec "$@"', "bash", *argv]
    return subprocess.run(argv, cwd=TESTS, env=env, capture_output=True, text=True, timeout=600)


def broken_pdk_package(site: Path) -> None:
    """An installed distribution that declares a PDK whose module does not exist."""
    info = site / "broken_pdk-1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: broken_pdk\nVersion: 1.0\n")
    (info / "entry_points.txt").write_text("[photonyx.pdks]\nbroken = broken_pdk_absent:PDK\n")


def test_a_broken_pdk_package_fails_only_what_loads_it(tmp_path):
    site = tmp_path / "site"
    broken_pdk_package(site)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(site), os.environ.get("PYTHONPATH")]))}
    # The package is there for every process of the suite: loading its PDK fails.
    probe = subprocess.run([sys.executable, "-c", "import maskwright.pdks as p\ntry:\n    p.get_pdk('broken')\n"
                            "except ImportError as e:\n    print('refused:', e)\n"], env=env, capture_output=True,
                           text=True, timeout=60)  # fmt: skip
    assert probe.stdout.startswith("refused: cannot load PDK 'broken'"), probe.stdout + probe.stderr
    done = pytest_run(["layout/test_demo_pdk.py", "app/test_settings.py", "pdks/test_entry_points.py"], env)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]
    assert " passed" in done.stdout and " error" not in done.stdout, done.stdout[-2000:]


def processes_with(mark: str) -> list[int]:
    """The processes whose environment holds `mark` (every one that a run started, left running)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            environ = (entry / "environ").read_bytes()
        except OSError:  # gone meanwhile, or not ours to read
            continue
        if mark.encode() in environ.split(b"\0"):
            found.append(int(entry.name))
    return found


def test_the_ctrl_c_tests_hold_when_the_shell_ignores_sigint():
    mark = f"PHOTONYX_SUITE_RUN={uuid.uuid4().hex}"
    env = {**os.environ, mark.split("=")[0]: mark.split("=")[1]}
    done = pytest_run(["-k", "ctrl_c or interruption_stops_every_worker", "lvs/test_hostile.py",
                       "batch/test_build_trust.py", "batch/test_parallel.py"], env, shell_prefix="trap '' INT;")
    left = processes_with(mark)
    for pid in left:  # started by this run: never leave them to the machine
        os.kill(pid, signal.SIGKILL)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]
    assert "6 passed" in done.stdout, done.stdout[-2000:]
    assert not left, f"the run left {len(left)} processes running"
