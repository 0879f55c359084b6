"""Every typed error of the C++ core as a Python caller meets it: one row per error type, raised through
the installed modules by something a user can hand them, with the exception the host facade turns it
into and its exact message.

The core raises only its own errors (src/core/common/errors.hpp: TypeError, ValueError, KeyError,
IndexError, RuntimeError, OverflowError; src/core/yaml/errors.hpp: YamlError of five kinds, FileError)
and src/host/errors.cpp maps each once: to Python's exception of the same name, to PyYAML's error class
of the same kind, or to the OSError subclass of the errno, as open() raises it.
"""

from __future__ import annotations

import base64
import ctypes
import os
import pickle
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest
import yaml

import layokit as lyk

from photonyx.core.cli.assemble_library import assemble_library
from photonyx.core.lvs import optical_lvs
from photonyx.core.lvs_checks import full_optical_lvs

BIG = (512 << 20) + 1  # a byte more than the YAML reader reads from one file
SEXAGESIMAL_175 = "1" + ":0" * 173 + ":0.5"  # a real number one place longer than a float holds


@dataclass
class Place:
    """Where a row's trigger works: its folder, a cell to check, and what the trigger made that the
    message names (``path``: the file handed over; ``holder`` and ``lock``: the run holding a tree)."""

    folder: Path
    cell: lyk.KCell
    path: str = ""
    holder: int = 0
    lock: str = ""

    def reference(self, content: str | bytes) -> str:
        path = self.folder / "ref.yml"
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        self.path = str(path)
        return self.path


def check(text: str | bytes, full: bool = False):
    """A trigger: the check (full_optical_lvs with ``full``) against a reference file of this text."""
    return lambda place: (full_optical_lvs if full else optical_lvs)(place.cell, place.reference(text))


def check_path(make):
    """A trigger: optical_lvs against the path that ``make(folder)`` prepares."""

    def run(place):
        place.path = str(make(place.folder))
        optical_lvs(place.cell, place.path)

    return run


def too_large(folder: Path) -> Path:
    path = folder / "huge.yml"
    path.touch()
    os.truncate(path, BIG)  # sparse: it takes no room
    return path


def a_file_below_a_file(folder: Path) -> Path:
    (folder / "plain").write_text("instances: {}\n")
    return folder / "plain" / "ref.yml"


def a_symlink_loop(folder: Path) -> Path:
    (folder / "loop.yml").symlink_to("loop.yml")
    return folder / "loop.yml"


# A check in a process of its own that sends back what it raised. As root it runs without the
# capabilities that pass over file permissions (the bounding set, before the interpreter starts);
# without them a file its owner may not read is refused to root as to anyone.
UNREADABLE = """
import base64, pickle, sys
import layokit as lyk
from photonyx.core.lvs import optical_lvs
try:
    optical_lvs(lyk.KCell("top", kcl=lyk.KCLayout("unreadable")), sys.argv[1])
except Exception as e:
    print(base64.b64encode(pickle.dumps(e)).decode())
"""
PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 24, 1, 2


def _without_file_permission_override():
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
        if libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def unreadable(place):
    path = place.folder / "ref.yml"
    path.write_text("instances: {}\nnets: []\n")
    path.chmod(0)
    place.path = str(path)
    run = subprocess.run([sys.executable, "-c", UNREADABLE, place.path], capture_output=True, text=True, timeout=120,
                         preexec_fn=_without_file_permission_override if os.geteuid() == 0 else None)  # fmt: skip
    assert run.returncode == 0 and run.stdout, run.stderr
    raise pickle.loads(base64.b64decode(run.stdout))


# A library build that holds its build tree until the file RELEASE exists, its one cell started.
HOLDER = """
import os, sys, time
import layokit as lyk
import maskwright as mw
from photonyx.__main__ import main

def hold():
    open(sys.argv[2], "w").close()
    while not os.path.exists(sys.argv[3]):
        time.sleep(0.01)
    return lyk.KCell()

mw.pdks.register(mw.Pdk("holder", {"hold": hold}))
sys.exit(main(["assemble-library", sys.argv[1], "--pdk", "holder"]))
"""


def a_held_build_tree(place):
    out, held, release = place.folder / "out", place.folder / "held", place.folder / "release"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(out), str(held), str(release)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)  # fmt: skip
    try:
        deadline = time.monotonic() + 60
        while not held.exists():
            assert holder.poll() is None, holder.communicate()
            assert time.monotonic() < deadline, "the holding run never started its cell"
            time.sleep(0.01)
        place.holder, place.lock = holder.pid, str(out / ".assemble.lock")
        assemble_library(str(out), "demo")
    finally:
        release.touch()
        _, err = holder.communicate(timeout=60)
        assert holder.returncode == 0, err  # a real run, which ended as it should


# (row, trigger, Python exception, its message; {path}, {holder} and {lock} are what the trigger made)
ROWS = [
    ("TypeError", check("instances: {}\nnets: 3\n"), TypeError,
     "{path}:2:7: reference netlist: 'nets' must be a sequence of nets, each a mapping of two endpoint texts, "
     "got an integer 3"),
    ("ValueError", check_path(too_large), ValueError,
     "{path!r} holds more than 536870912 bytes, the most the YAML reader reads from one file"),
    ("KeyError", check("nets: []\n", full=True), KeyError, "{path}:1:1: reference netlist has no 'instances' entry"),
    ("IndexError", check("instances: {}\nnets:\n  - {p1: 'a,o1'}\n"), IndexError,
     "{path}:3:5: reference netlist: nets[0] = {{'p1': 'a,o1'}} holds 1 value; a net needs two endpoint values"),
    ("RuntimeError", a_held_build_tree, RuntimeError,
     "build tree in use: another run (process {holder}) holds the lock {lock}; one run per build tree at a time, "
     "so this run changed nothing"),
    ("OverflowError", check(f"instances: {{}}\nnets: []\nx: {SEXAGESIMAL_175}\n"), OverflowError,
     "{path}:3:4: int too large to convert to float: the sexagesimal number '1" + ":0" * 27 + ":... has 175 places, "
     "and a real number holds at most 174"),
    ("YamlError, Reader", check(b"instances: {}\nnets: []\nx: \xff\n"), yaml.reader.ReaderError,
     'unacceptable character #x00ff: invalid start byte\n  in "{path}", position 26'),
    ("YamlError, Scanner", check("instances: {}\nnets: []\nx: @\n"), yaml.scanner.ScannerError,
     'while scanning for the next token\nfound character that cannot start any token\n  in "{path}", line 3, '
     "column 4"),
    ("YamlError, Parser", check("instances: {}\nnets: []\n- x\n"), yaml.parser.ParserError,
     'while parsing a block mapping\n  in "{path}", line 1, column 1\ndid not find expected key\n  in "{path}", '
     "line 3, column 1"),
    ("YamlError, Composer", check("instances: {}\nnets: [*nowhere]\n"), yaml.composer.ComposerError,
     'found undefined alias \'nowhere\'\n  in "{path}", line 2, column 8'),
    ("YamlError, Constructor", check("instances: {}\nnets: []\nx: !!int abc\n", full=True),
     yaml.constructor.ConstructorError, 'invalid literal for int() with base 10: \'abc\'\n  in "{path}", line 3, '
     "column 4"),
    ("FileError, ENOENT", check_path(lambda folder: folder / "absent.yml"), FileNotFoundError,
     "[Errno 2] No such file or directory: {path!r}"),
    ("FileError, EISDIR", check_path(lambda folder: folder), IsADirectoryError, "[Errno 21] Is a directory: {path!r}"),
    ("FileError, ENOTDIR", check_path(a_file_below_a_file), NotADirectoryError, "[Errno 20] Not a directory: {path!r}"),
    ("FileError, EACCES", unreadable, PermissionError, "[Errno 13] Permission denied: {path!r}"),
    ("FileError, ELOOP", check_path(a_symlink_loop), OSError, "[Errno 40] Too many levels of symbolic links: {path!r}"),
]  # fmt: skip


@pytest.mark.parametrize("row, trigger, error, message", ROWS, ids=[row[0] for row in ROWS])
def test_each_core_error_reaches_python_as_its_exception_with_its_message(row, trigger, error, message, tmp_path):
    place = Place(tmp_path, lyk.KCell("top", kcl=lyk.KCLayout("error-table")))
    with pytest.raises(Exception) as caught:
        trigger(place)
    assert type(caught.value) is error, caught.value
    expected = message.format(**vars(place))
    if error is KeyError:  # its str() is the repr of its one argument, the message
        assert caught.value.args == (expected,)
    else:
        assert str(caught.value) == expected
