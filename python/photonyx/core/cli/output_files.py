"""How a command puts a file it was asked to write where the user pointed it.

A regular file, or a path where nothing is yet, is replaced whole: the content goes to a hidden
sibling first (``.NAME.PID.part.SUFFIX``), which is flushed, synced and checked complete before it is
renamed over the path, and the folder is synced after the rename, so that neither a crash nor a full
disk leaves half a file where the earlier one was. Anything else at the path (a device such as
``/dev/null``, a FIFO, a symbolic link) is not ours to replace: it is opened and written through, and
a write that fails there (``/dev/full``) is an error like any other. ``/dev/stdout`` and
``/dev/stderr`` (and their ``/dev/fd`` and ``/proc/self/fd`` names) are the process's own streams.

    write_text("report.json", text)                  # whole, or through a link / device / FIFO
    write_with("cell.gds", layout_writer, ends_gdsii)   # a library writes the file; checked, then placed

A check that finds the file incomplete (a library that returns normally after a failed write) is an
OSError naming the path; the file that was there is kept.
"""

from __future__ import annotations

import errno
import os
import shutil
import stat
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import IO

__all__ = ["ends_gdsii", "ends_report_database", "is_standard_stream", "replaceable", "write_text", "write_with"]

_STREAM_NAMES = {
    **{f"{root}/{n}": n for root in ("/dev/fd", "/proc/self/fd") for n in (1, 2)},
    "/dev/stdout": 1,
    "/dev/stderr": 2,
}

# GDSII's last record: ENDLIB, a header of 4 bytes (length 4, record 0x04, no data).
_ENDLIB = b"\x00\x04\x04\x00"
_RDB_END = b"</report-database>"


def is_standard_stream(path: str | os.PathLike[str]) -> int | None:
    """1 or 2 when ``path`` names the process's standard output or error, else None."""
    return _STREAM_NAMES.get(os.path.normpath(os.path.abspath(os.fspath(path))))


def replaceable(path: str | os.PathLike[str]) -> bool:
    """Whether ``path`` may be replaced whole: nothing is there, or a regular file (not a link to one)."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return True
    return stat.S_ISREG(mode)


def _stream(number: int) -> IO[str]:
    return sys.stdout if number == 1 else sys.stderr


def _sync_folder(folder: Path) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _partial_path(out: Path) -> Path:
    # The suffix stays last: libraries choose the format by it.
    return out.with_name(f".{out.stem}.{os.getpid()}.part{out.suffix}")


def _place(partial: Path, out: Path, complete: Callable[[Path], str | None] | None) -> None:
    """Syncs the partial file, checks it, renames it over ``out`` and syncs the folder."""
    fd = os.open(partial, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    fault = complete(partial) if complete is not None else None
    if fault is not None:
        raise OSError(errno.EIO, f"{out} was not written completely ({fault}); the file there before is kept")
    os.replace(partial, out)
    _sync_folder(out.parent)


def _clear(partial: Path) -> None:
    """Takes away whatever an earlier run left at the partial path (a link included, not its target)."""
    try:
        os.unlink(partial)
    except FileNotFoundError:
        pass


def write_text(path: str | os.PathLike[str], text: str) -> None:
    """Writes ``text`` (UTF-8) to ``path``, folders made: whole for a regular file or a new path,
    through anything else (see the module's text)."""
    data = text.encode("utf-8")
    stream = is_standard_stream(path)
    if stream is not None:
        out_stream = _stream(stream)
        out_stream.write(text)
        out_stream.flush()
        return
    out = Path(path)
    if not replaceable(out):
        with open(out, "wb") as f:
            f.write(data)
        return
    out.parent.mkdir(parents=True, exist_ok=True)
    partial = _partial_path(out)
    _clear(partial)
    try:
        fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666)
        with os.fdopen(fd, "wb") as f:
            f.write(data)

        def complete(p: Path) -> str | None:
            size = os.stat(p).st_size
            return None if size == len(data) else f"{size} of {len(data)} bytes"

        _place(partial, out, complete)
    finally:
        _clear(partial)


def write_with(path: str | os.PathLike[str], write: Callable[[str], object],
               complete: Callable[[Path], str | None]) -> None:
    """Lets ``write(file_path)`` (a library's writer) write the file for ``path``, folders made, and
    puts it in place only when ``complete(file)`` finds nothing wrong (it returns None, or what is
    wrong). For a path that may not be replaced whole, the library writes a private temporary file,
    which is then checked and copied through to ``path``."""
    out = Path(path)
    if not replaceable(out):
        with tempfile.TemporaryDirectory(prefix="photonyx-") as folder:
            private = Path(folder) / f"file{out.suffix}"
            write(os.fspath(private))
            fault = complete(private)
            if fault is not None:
                raise OSError(errno.EIO, f"{out} was not written completely ({fault})")
            with open(private, "rb") as source, open(out, "wb") as target:
                shutil.copyfileobj(source, target)
        return
    out.parent.mkdir(parents=True, exist_ok=True)
    partial = _partial_path(out)
    _clear(partial)
    try:
        write(os.fspath(partial))
        _place(partial, out, complete)
    finally:
        _clear(partial)


def _tail(path: Path, size: int) -> tuple[int, bytes]:
    with open(path, "rb") as f:
        length = os.fstat(f.fileno()).st_size
        f.seek(max(0, length - size))
        return length, f.read()


def ends_gdsii(path: Path) -> str | None:
    """None when the file ends with GDSII's end-of-library record, or with it and zeros up to a
    whole number of 2048-byte blocks (the padding some writers add), else what is wrong."""
    length, tail = _tail(path, 4096)
    if length == 0:
        return "0 bytes"
    if tail.endswith(_ENDLIB):
        return None
    # ENDLIB's own last byte is a zero, which stripping the padding takes too; padding fills a
    # whole block, so a file cut one byte short of ENDLIB is not taken for a padded one.
    if length % 2048 == 0 and (tail.rstrip(b"\x00") + b"\x00").endswith(_ENDLIB):
        return None
    return f"{length} bytes without GDSII's end-of-library record"


def ends_report_database(path: Path) -> str | None:
    """None when the file ends with the report database's closing element, else what is wrong."""
    length, tail = _tail(path, 256)
    if tail.rstrip().endswith(_RDB_END):
        return None
    return f"{length} bytes without the closing </report-database>"
