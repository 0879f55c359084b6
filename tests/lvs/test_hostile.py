"""Hostile references through optical_lvs: files made to break the reader, the comparison or the
report, and paths that are no regular file. Each must end in a clear Python error or the correct
report, soon; nothing else (no hang, no crash, no memory exhausted, no partial report).

The in-process rows run under a watchdog that ends the test run with a traceback after a generous
time, so that a hang fails instead of stalling; the rows that would eat the machine's memory if they
regressed (/dev/zero) or need a signal (a FIFO) run the check in a child process, with a memory
limit or a timeout.
"""

from __future__ import annotations

import faulthandler
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import yaml
from lvs_inputs import NC
from report_values import items_of

from photonyx.core.lvs import optical_lvs

GOOD = (
    "instances:\n  a: {component: wg}\n  b: {component: wg}\n"
    f"nets:\n  - {{p1: 'a,o2', p2: 'b,o1'}}\n  - {{p1: {NC}, p2: 'a,o1'}}\n  - {{p1: {NC}, p2: 'b,o2'}}\n"
)
"""The reference of the `cell` fixture: nothing differs."""

HANG_LIMIT_S = 120
"""Far beyond any row's time (each takes well under 10 s): only a hang gets there."""


@pytest.fixture
def cell(parts):
    """top: wg a -- wg b, a,o2 on b,o1."""
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    parts.place(top, parts.wg, parts.length_um, name="b")
    return top


@pytest.fixture
def watchdog():
    faulthandler.dump_traceback_later(HANG_LIMIT_S, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def nested(depth: int) -> str:
    return "[" * depth + "]" * depth


def laughs(levels: int, width: int) -> str:
    """An alias bomb: each level an anchored list of `width` aliases of the level below."""
    lines = ["l0: &l0 [" + ", ".join(["lol"] * width) + "]"]
    for i in range(1, levels):
        lines.append(f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * width) + "]")
    return "x:\n" + "".join(f"  {line}\n" for line in lines)


def many_keys(n: int) -> str:
    return "x:\n" + "".join(f"  k{i}: {i}\n" for i in range(n))


def with_x(x: str) -> str:
    """GOOD with one more top-level entry, which the layout does not have: it changes no item."""
    return GOOD + x


# (row, the reference's text, the outcome): an error as (class, pattern of its message), or None for
# "the report is that of GOOD" (nothing differs).
ERROR_ROWS = [
    ("sexagesimal-175-places", with_x("x: 1" + ":0" * 173 + ":0.5\n"),
     (OverflowError, r"ref\.yml:\d+:4: int too large to convert to float")),
    ("sexagesimal-8000-places-16KB", with_x("x: " + ":".join(["1"] * 8000) + ".5\n"),
     (OverflowError, r"int too large to convert to float")),
    ("nesting-10^5", with_x("x: " + nested(100_000) + "\n"),
     (yaml.composer.ComposerError, r"deeper than 1000 levels")),
    ("alias-bomb-10^9", laughs(9, 10), (yaml.constructor.ConstructorError, r"aliases expand the document")),
    ("hexadecimal-integer-1MB", with_x("x: 0x" + "F" * 1_000_000 + "\n"),
     (yaml.constructor.ConstructorError, r"Exceeds the limit \(4300 digits\)")),
    ("decimal-integer-10^6-digits", with_x("x: " + "7" * 1_000_000 + "\n"),
     (yaml.constructor.ConstructorError, r"value has 1000000 digits")),
]
RESULT_ROWS = [
    ("nesting-1000", with_x("x: " + nested(999) + "\n")),
    ("nesting-1000-in-ports", GOOD + "ports: " + nested(999) + "\n"),
    ("aliases-10^5-values", with_x(laughs(3, 46).replace("x:\n", "y:\n"))),
    ("anchors-nested-400x400", with_x("x: " + "".join(f"&a{k} [" + "x, " * 400 for k in range(400)) + "end"
                                      + "]" * 400 + "\n")),
    ("keys-10^6", with_x(many_keys(1_000_000))),
    ("duplicate-instance-10^6", GOOD.replace("instances:\n", "instances:\n" + "  a: {component: wg}\n" * 1_000_000)),
    ("scalar-100MB", with_x("x: " + "x" * 100_000_000 + "\n")),
    ("flow-sequence-10^6-one-line", with_x("x: [" + ", ".join(["1"] * 1_000_000) + "]\n")),
]


@pytest.mark.parametrize("row, text, outcome", ERROR_ROWS, ids=[r[0] for r in ERROR_ROWS])
def test_hostile_references_give_a_clear_error(row, text, outcome, cell, write_reference, watchdog):
    ref = write_reference(text, "ref.yml")
    error, pattern = outcome
    with pytest.raises(error) as caught:
        optical_lvs(cell, ref)
    assert re.search(pattern, str(caught.value)), str(caught.value)[:500]


@pytest.mark.parametrize("row, text", RESULT_ROWS, ids=[r[0] for r in RESULT_ROWS])
def test_hostile_references_give_the_correct_report(row, text, cell, write_reference, watchdog):
    assert items_of(optical_lvs(cell, write_reference(GOOD)), value=str) == []
    assert items_of(optical_lvs(cell, write_reference(text)), value=str) == []


def test_a_path_with_a_nul_is_refused_before_anything_is_read(cell, write_reference, tmp_path):
    good = write_reference(GOOD, "good.yml")
    for ref in (good + "\0anything", str(tmp_path / "a\0b.yml")):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            optical_lvs(cell, ref)
        with pytest.raises(ValueError, match="^embedded null byte$"):
            open(ref)  # the same as the platform's open()


def test_texts_the_report_database_cannot_store_are_escaped(cell, write_reference, tmp_path):
    # A lone surrogate is valid YAML ("\ud800") and a valid str, but no UTF-8: KLayout refuses it.
    text = GOOD.replace("  b: {component: wg}\n", '  b: {component: wg}\n  "\\ud800": {component: wg}\n')
    text += '  - {p1: "\\ud800,o1", p2: "b,o9"}\n'  # GOOD ends with its nets
    found = items_of(optical_lvs(cell, write_reference(text)))
    # Every item is there, each text with the escape where the surrogate was.
    assert [category for category, _ in found] == ["Missing Instances", "Missing Connections"]
    assert found[0][1] == ["Cannot find Instance '\\ud800' in the layout"]
    assert "ERROR: Could not find instances and ports for b,o9 and \\ud800,o1" in found[1][1]

    # A file name that is no UTF-8 reaches Python as a lone surrogate (os.fsdecode).
    raw = os.path.join(os.fsencode(str(tmp_path)), b"ref-\xff.yml")
    with open(raw, "w", encoding="utf-8") as f:
        f.write(GOOD)
    db = optical_lvs(cell, os.fsdecode(raw))
    assert items_of(db, value=str) == []
    assert "ref-\\udcff.yml" in db.description


# ---- in a child process: signals, and reads that must stop before memory runs out ---------------

CHILD = textwrap.dedent("""
    import sys
    import klayout.db as kdb
    import layokit as lyk
    from photonyx.core.lvs import optical_lvs

    kcl = lyk.KCLayout("hostile")
    wg = lyk.KCell("wg", kcl=kcl)
    wg.create_port("o1", kdb.Trans(2, False, 0, 0), width=500, layer=(1, 0))
    wg.create_port("o2", kdb.Trans(0, False, 10000, 0), width=500, layer=(1, 0))
    top = lyk.KCell("top", kcl=kcl)
    top.create_inst(wg, kdb.DCplxTrans(1, 0, False, 0, 0), name="a")
    print("checking", flush=True)
    try:
        optical_lvs(top, sys.argv[1])
    except Exception as e:
        print("error", type(e).__name__, getattr(e, "position", ""), flush=True)
        sys.exit(3)
    print("done", flush=True)
""")


@pytest.fixture
def child(tmp_path):
    """child(ref, **popen_arguments): a process that checks a one-instance cell against `ref` and prints
    "checking", then "done" or "error <class> <position>"; a file, so that tracebacks show its lines."""
    script = tmp_path / "check.py"
    script.write_text(CHILD, encoding="utf-8")

    def start(ref: str, **kwargs) -> subprocess.Popen:
        return subprocess.Popen([sys.executable, str(script), ref], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, **kwargs)

    return start


def limit_memory():
    # Far more than the check needs, far less than the machine has: a read that never stops fails
    # with MemoryError here instead of taking the machine's memory.
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


@pytest.mark.not_sanitized("it lowers the address-space limit to 4 GiB, which AddressSanitizer's shadow memory "
                            "alone exceeds")
@pytest.mark.parametrize("path, position", [("/dev/zero", "0"), (sys.executable, "")])
def test_a_device_or_binary_file_stops_at_its_first_bad_byte(path, position, child):
    # /dev/zero has no end; its first byte is a character YAML does not accept. The interpreter's
    # binary has an undecodable byte in its first few kilobytes.
    proc = child(path, preexec_fn=limit_memory)
    out, err = proc.communicate(timeout=HANG_LIMIT_S)
    assert proc.returncode == 3, err[-2000:]
    assert out.splitlines()[-1].startswith(f"error ReaderError {position}"), out


def interrupted(proc: subprocess.Popen) -> str:
    """Sends a Ctrl-C to the child blocked in its read and returns its standard error."""
    assert proc.stdout.readline() == "checking\n"
    time.sleep(1.5)  # the extraction is done in a few tens of milliseconds: the read is waiting now
    proc.send_signal(signal.SIGINT)
    try:
        _, err = proc.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the check ignored the Ctrl-C while it waited for the reference")
    return err


def test_ctrl_c_interrupts_the_read_of_a_fifo_whose_writer_stays_open(tmp_path, child):
    fifo = str(tmp_path / "ref.fifo")
    os.mkfifo(fifo)
    proc = child(fifo)
    with open(fifo, "w") as writer:  # returns once the child opened the FIFO for reading
        writer.write("instances:\n")
        writer.flush()
        err = interrupted(proc)
    assert proc.returncode == -signal.SIGINT and "KeyboardInterrupt" in err, err[-2000:]
    assert "optical_lvs(top, sys.argv[1])" in err


def test_ctrl_c_interrupts_the_wait_for_a_fifo_writer(tmp_path, child):
    fifo = str(tmp_path / "ref.fifo")
    os.mkfifo(fifo)
    proc = child(fifo)
    err = interrupted(proc)
    assert proc.returncode == -signal.SIGINT and "KeyboardInterrupt" in err, err[-2000:]
    assert "optical_lvs(top, sys.argv[1])" in err


def test_a_fifo_is_read_to_its_end(tmp_path, child):
    fifo = str(tmp_path / "ref.fifo")
    os.mkfifo(fifo)
    proc = child(fifo)
    with open(fifo, "w") as writer:
        writer.write(f"instances:\n  a: {{component: wg}}\nnets:\n  - {{p1: {NC}, p2: 'a,o1'}}\n"
                     f"  - {{p1: {NC}, p2: 'a,o2'}}\n")
    out, err = proc.communicate(timeout=HANG_LIMIT_S)
    assert proc.returncode == 0 and out.splitlines()[-1] == "done", err[-2000:]
