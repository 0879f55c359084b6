"""Cells of a batch run built on a Dask cluster (``--executor dask``).

Two halves, one per side of the cluster:

- ``connect`` and ``Cluster`` run in the command's process. The command's executor (C++) hands each
  cell to ``Cluster.submit`` and takes ends from ``Cluster.next_done``; the run keeps its console,
  summary, report and lock.
- ``run_cell`` is the task a worker runs: it sets the worker process up once (the project's folder,
  the photonyx version, the PDK activated), then builds the cell with the command module's own code
  (``_build_on_worker``), which writes the files into the shared build tree as a local build does.

A worker that dies while building makes the scheduler run its task again elsewhere. The task
counts its own attempts in claim files (one per attempt, in a hidden folder of the run's log
folder, which every worker sees): a later attempt first looks for a complete build of this run,
which the dead worker may have put in place before it died (the rename is the commit point), and
builds only if there is none and ``retries`` allows another attempt.

Nothing here imports ``photonyx.settings`` before the worker has moved to the project's folder:
the settings are read from the working directory when that module is imported.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import importlib
import os
import queue
import threading
import time
from typing import Any

MISSING = (
    "--executor dask needs Dask's distributed scheduler, which is not installed: "
    "pip install 'photonyx[dask]'"
)
# How long Ctrl-C waits for the cells being built before it gives them up.
STOP_GRACE_SECONDS = 10.0
# How long one look at the scheduler waits, so that an interruption is seen promptly.
_POLL_SECONDS = 0.2


def _distributed() -> Any:
    try:
        return importlib.import_module("distributed")
    except ImportError:
        raise RuntimeError(MISSING) from None


def connect(address: str, retries: int) -> Cluster:
    """The cluster at ``address``, reached now: a scheduler that cannot be reached is one
    ConnectionError naming it, before the run writes anything."""
    distributed = _distributed()
    try:
        client = distributed.Client(address, timeout=5, set_as_default=False)
    except (OSError, TimeoutError) as error:
        raise ConnectionError(f"cannot reach the Dask scheduler at {address}: {_one_line(error)}") from None
    return Cluster(client, retries)


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__


class Cluster:
    """The command process's side: the client, the cells sent and not yet ended."""

    def __init__(self, client: Any, retries: int) -> None:
        self._client = client
        self._retries = retries
        self._job: dict[str, Any] = {}
        self._futures: dict[Any, int] = {}  # future -> cell index
        self._ended: list[tuple[Any, ...]] = []
        self._finished: queue.SimpleQueue[Any] = queue.SimpleQueue()  # futures whose task ended
        self._stop_deadline: float | None = None
        self._token = f"{os.getpid()}-{time.time_ns()}"

    def workers(self) -> int:
        """How many worker processes the scheduler has now (at least one, for the run's pacing)."""
        return max(1, len(self._client.scheduler_info(n_workers=-1).get("workers", {})))

    def prepare(self, module: str, pdk: Any, project: str, log_dir: str) -> None:
        """What every task of the run needs to set its worker up: the command module, the PDK to
        activate, the project's folder, where the claims go."""
        import photonyx

        claims = os.path.join(log_dir, f".dask-claims-{self._token}")
        os.makedirs(claims, exist_ok=True)
        self._job = {
            "module": module,
            "pdk": pdk,
            "project": project,
            "cwd": os.getcwd(),
            "version": photonyx.__version__,
            "claims": claims,
            "retries": self._retries,
            # A build of this run is one whose files are no older than this (less a margin for a
            # file system whose clock lags the process's by a tick).
            "started_ns": time.time_ns() - 50_000_000,
        }

    def submit(self, index: int, spec: tuple[Any, ...]) -> None:
        future = self._client.submit(
            run_cell, self._job, index, spec, key=f"photonyx-cell-{self._token}-{index}", pure=False, retries=0
        )
        self._futures[future] = index
        # Called on the client's own thread when the task ends.
        future.add_done_callback(self._finished.put)

    def next_done(self) -> tuple[Any, ...] | None:
        """The next ended cell as (index, what, ...), waiting for it; None when none is out.

        ``what`` is "result" (the worker's encoded result, then the worker's name and an earlier
        worker that ended while building it, or ""), "committed" (a dead worker had built it:
        ports kept, the dead worker), "lost" (the reason), "escaped" (type, message) or
        "interrupted" (the reason)."""
        while True:
            if self._ended:
                return self._ended.pop(0)
            if not self._futures:
                return None
            if self._stop_deadline is not None and time.monotonic() >= self._stop_deadline:
                for future, index in list(self._futures.items()):
                    future.cancel()
                    del self._futures[future]
                    self._ended.append(
                        (index, "interrupted", f"still running on its worker {STOP_GRACE_SECONDS:g} s after Ctrl-C")
                    )
                continue
            try:
                future = self._finished.get(timeout=_POLL_SECONDS)
            except queue.Empty:
                continue
            if future in self._futures:  # not one given up on already
                self._ended.append(self._take(future))

    def _take(self, future: Any) -> tuple[Any, ...]:
        index = self._futures.pop(future)
        if future.cancelled():
            return (index, "interrupted", "cancelled before it started")
        try:
            return (index, *future.result())
        except (asyncio.CancelledError, concurrent.futures.CancelledError):
            return (index, "lost", "the scheduler cancelled it")
        except Exception as error:
            killed = getattr(_distributed(), "KilledWorker", ())
            if isinstance(error, killed):
                return (index, "lost", f"the scheduler gave it up: its workers kept dying ({_one_line(error)})")
            return (index, "escaped", type(error).__name__, _one_line(error))

    def stop(self) -> None:
        """Ctrl-C: no task starts building from now on; those not begun are cancelled, those being
        built get STOP_GRACE_SECONDS to end."""
        if self._stop_deadline is not None:
            return
        self._stop_deadline = time.monotonic() + STOP_GRACE_SECONDS
        claims = self._job.get("claims")
        if claims:
            with contextlib.suppress(OSError), open(os.path.join(claims, "stop"), "w"):
                pass
        for future, index in list(self._futures.items()):
            if claims and not _claims_of(claims, index) and future.cancel() is not False:
                del self._futures[future]
                self._ended.append((index, "interrupted", "cancelled before it started"))

    def close(self) -> None:
        """Ends the run's use of the cluster: the claims go, the client lets the scheduler go."""
        claims = self._job.get("claims")
        if claims:
            with contextlib.suppress(OSError):
                for name in os.listdir(claims):
                    os.unlink(os.path.join(claims, name))
                os.rmdir(claims)
        with contextlib.suppress(Exception):
            self._client.close(timeout=5)


# --- the worker's side --------------------------------------------------------------------------


class _WorkerSetUp:
    def __init__(self, key: tuple[Any, ...], module: Any, factories: Any) -> None:
        self.key = key
        self.module = module
        self.factories = factories  # the activated PDK's cells (for commands that call factories)


_set_up: _WorkerSetUp | None = None
# The standard streams are redirected for the whole process while a cell builds: one cell at a
# time per worker process, whatever its thread count.
_one_cell = threading.Lock()


class _Refused(Exception):
    """This worker cannot serve the run (its project folder, its photonyx); the message names it."""



def _worker_name() -> str:
    try:
        worker = importlib.import_module("distributed").get_worker()
        return f"{worker.address} (pid {os.getpid()})"
    except Exception:
        return f"pid {os.getpid()}"


def _set_up_worker(job: dict[str, Any]) -> _WorkerSetUp:
    """The worker process set up for the run of ``job``: once per run, since a project's sources
    may change between runs; checked on every task, which costs two looks at the file system."""
    global _set_up
    import photonyx

    if photonyx.__version__ != job["version"]:
        raise _Refused(
            f"worker {_worker_name()} runs photonyx {photonyx.__version__}, this run photonyx {job['version']}: "
            "workers need the same Python environment"
        )
    if not os.path.isdir(job["project"]) or not os.path.isdir(job["claims"]):
        raise _Refused(
            f"worker {_worker_name()} does not see the project folder {job['project']} and its build tree: "
            "workers need the same project path on a shared file system"
        )
    key = (job["module"], job["claims"], job["pdk"])
    if _set_up is not None and _set_up.key == key:
        return _set_up
    os.chdir(job["cwd"] if os.path.isdir(job["cwd"]) else job["project"])
    _forget_cells()
    _enter_project(job["project"])
    module = importlib.import_module(job["module"])
    if hasattr(module, "cli_environment"):
        with module.cli_environment(False, False, job["pdk"]) as kit:
            factories = kit.cells
    else:
        kit = module.import_pdk(job["pdk"])
        kit.activate()
        factories = None
    _set_up = _WorkerSetUp(key, module, factories)
    return _set_up


def _forget_cells() -> None:
    """A fresh layout for the run, as a local run starts with: the cells an earlier run built here
    would stand for this run's (the layout keeps each factory's cell by name), though their sources
    may have changed, or belong to another project with cells of the same names."""
    import layokit as lyk

    # Newest first, so that a parent goes before the children it places.
    for cell in reversed(list(lyk.kcl)):
        lyk.kcl.delete_cell(cell)


def _enter_project(project: str) -> None:
    """The host's settings as the project gives them, as when the host starts in its folder: read
    once per process, they may name another project that this worker served before."""
    settings = importlib.import_module("photonyx.settings")
    try:
        loaded = settings.load_settings(project)
    except Exception:
        return  # a library build outside a project: the PDK is named, no project is needed
    settings.SETTINGS.name = loaded.name
    settings.SETTINGS.pdk.name = loaded.pdk.name
    settings.SETTINGS.project_dir = loaded.project_dir
    settings.SETTINGS.error = None


def _claims_of(claims: str, index: int) -> list[str]:
    prefix = f"{index}."
    try:
        return sorted((n for n in os.listdir(claims) if n.startswith(prefix)), key=lambda n: int(n[len(prefix) :]))
    except OSError:
        return []


def _claim(claims: str, index: int) -> tuple[int, list[str]]:
    """This attempt's number (1 for the first), and who held the earlier ones."""
    attempt = 1
    while True:
        path = os.path.join(claims, f"{index}.{attempt}")
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            attempt += 1
            continue
        with os.fdopen(fd, "w") as out:
            out.write(_worker_name())
        break
    earlier = []
    for n in range(1, attempt):
        try:
            with open(os.path.join(claims, f"{index}.{n}")) as held:
                earlier.append(held.read() or "a worker")
        except OSError:
            earlier.append("a worker")
    return attempt, earlier


def run_cell(job: dict[str, Any], index: int, spec: tuple[Any, ...]) -> tuple[Any, ...]:
    """The task: build cell ``index`` (its ``spec`` as the command's executor made it) here."""
    with _one_cell:
        try:
            set_up = _set_up_worker(job)
        except _Refused as error:
            return ("escaped", "RuntimeError", str(error))
        claims = job["claims"]
        if os.path.exists(os.path.join(claims, "stop")):
            return ("interrupted", "the run was interrupted before the cell started")
        attempt, earlier = _claim(claims, index)
        died = earlier[-1] if earlier else ""
        if earlier:
            committed = set_up.module._committed_on_worker(spec, job["started_ns"])
            if committed is not None:
                _note_retry(spec, f"RETRIED: worker {died} ended after it had built this cell; not built again.")
                return ("committed", committed, died)
            if attempt > job["retries"] + 1:
                tries = len(earlier)
                return (
                    "lost",
                    f"its worker {died} ended while building it"
                    + (f" ({tries} attempts, the last on that worker)" if tries > 1 else "")
                    + "; not retried again",
                )
        factory = None
        if set_up.factories is not None:
            if spec[0] not in set_up.factories:
                return (
                    "escaped",
                    "RuntimeError",
                    f"worker {_worker_name()} finds no cell {spec[0]!r} in the project: "
                    "workers need the same project sources on a shared file system",
                )
            factory = set_up.factories[spec[0]]
        encoded = set_up.module._build_on_worker(index, spec, factory, bool(earlier))
        if died:
            again = _worker_name()
            _note_retry(spec, f"RETRIED: worker {died} ended while building this cell; built again on {again}.")
        return ("result", encoded, _worker_name(), died)


def _note_retry(spec: tuple[Any, ...], line: str) -> None:
    # The log says why the cell was built twice; what the dead worker wrote is gone with its build.
    with contextlib.suppress(OSError), open(spec[5], "a", encoding="utf-8", errors="surrogateescape") as log:
        log.write(line + "\n")
