"""The check's reference reading, end to end through the installed photonyx.core.lvs: the native
reader (the default) against the host's PyYAML route (PHOTONYX_LVS_YAML=python, the fall-back).

Both must give the same report and the same records for the same file; the native reader's errors
are PyYAML's classes with marks that name the file, line and column.
"""
import errno
import random
import re

import klayout.db as kdb
import pytest
import yaml
from lvs_inputs import NC
from report_values import items_of

import layokit as lyk
from photonyx.core.lvs import optical_lvs

LENGTH = 10000  # dbu


@pytest.fixture
def cell():
    """top: wg a -- wg b joined (a,o2 = b,o1), a,o1 and b,o2 open; one splitter s on its own."""
    kcl = lyk.KCLayout("yaml-reader-test")
    wg = lyk.KCell("wg", kcl=kcl)
    wg.create_port("o1", kdb.Trans(2, False, 0, 0), width=500, layer=(1, 0))
    wg.create_port("o2", kdb.Trans(0, False, LENGTH, 0), width=500, layer=(1, 0))
    splitter = lyk.KCell("splitter", kcl=kcl)
    for name, trans in [("o1", kdb.Trans(2, False, 0, 0)), ("o2", kdb.Trans(0, False, LENGTH, 2000)),
                        ("o3", kdb.Trans(0, False, LENGTH, -2000))]:
        splitter.create_port(name, trans, width=500, layer=(1, 0))
    top = lyk.KCell("top", kcl=kcl)
    top.create_inst(wg, kdb.DCplxTrans(1, 0, False, 0, 0), name="a")
    top.create_inst(wg, kdb.DCplxTrans(1, 0, False, LENGTH / 1000, 0), name="b")
    top.create_inst(splitter, kdb.DCplxTrans(1, 0, False, 0, 50), name="s")
    return top


def run(monkeypatch, tmp_path, reader, cell, path):
    """optical_lvs with the given reader: (items as (category, values), the records it compared),
    or the error's class and message (the native reader's "<path>:<line>:<column>: " left out)."""
    monkeypatch.setenv("PHOTONYX_LVS_YAML", reader)
    dump = tmp_path / ("records-%s.yml" % reader)
    monkeypatch.setenv("PHOTONYX_LVS_DUMP", str(dump))
    try:
        db = optical_lvs(cell, path)
    except Exception as e:
        return type(e).__name__, re.sub(r"^.*?:\d+:\d+: ", "", str(e))
    return items_of(db, value=str), dump.read_text(encoding="utf-8")


MATCHING = ("instances:\n  a: {component: wg}\n  b:\n    component: wg\n  s: {component: splitter}\n"
            "nets:\n  - {p1: 'a,o2', p2: \"b,o1\"}\n  - p2: NC\n    p1: a,o1\n  - {x: 'b,o2', y: NC}\n"
            "  - {p1: 's,o1', p2: NC}\n  - {p1: 's,o2', p2: NC}\n  - {p1: 's,o3', p2: NC}\nports: []\n").replace("NC", NC).encode()

REFERENCES = {
    "matching": MATCHING,
    "mismatching": b"instances: {a: {component: wg}, c: {component: wg}}\nnets:\n  - {p1: 'a,o2', p2: 'c,o1'}\n",
    "anchors and merges": (b"base: &base {component: wg, settings: {length: 10.0, w: 0.5}}\ninstances:\n"
                           b"  a: *base\n  b: {<<: *base, settings: {length: 2_0}}\n  s: {component: splitter, extra: [yes, ~, 0x1F, 1:30]}\n"
                           b"nets: [{p1: 'a,o2', p2: 'b,o1'}, {p1: 'a,o1', p2: " + NC.encode() + b"}]\n"),
    "odd scalars": (b"instances:\n  c: {component: 2001-12-14}\n  a: {component: !!binary YWJj}\n  b: {component: !!set {x, y}}\n"
                    b"nets: [{p1: 'a,o2', p2: 'b,o1'}]\nextra: {1: a, 1.0: b, true: c, .nan: d, !!float nan: e}\n"),
    "utf-16": "instances: {a: {component: wg}}\nnets: [{p1: 'a,o1', p2: 'a,o2'}]\nnote: \u00e9\u65e5\n".encode("utf-16"),
    "non-ascii and escapes": ("instances: {\u00e9: {component: wg}, a: {component: \"w\\u0067\"}}\n"
                              "nets: [{p1: \"\\u00e9,o1\", p2: \"a,o1\"}]\nnote: \"\\u00e9\"\n").encode(),
}


@pytest.mark.parametrize("name", REFERENCES)
def test_native_and_python_readers_give_the_same_report(name, cell, tmp_path, monkeypatch):
    path = tmp_path / "ref.yml"
    path.write_bytes(REFERENCES[name])
    native = run(monkeypatch, tmp_path, "native", cell, str(path))
    python = run(monkeypatch, tmp_path, "python", cell, str(path))
    assert native == python
    if name == "matching":
        assert native[0] == []
    if name == "mismatching":
        assert {category for category, _ in native[0]} == {"Unknown Instances", "Missing Instances",
                                                           "Missing Connections", "Unknown Connections"}


def test_lone_surrogate_escapes_read_natively_where_the_c_loader_refuses(cell, tmp_path, monkeypatch):
    path = tmp_path / "ref.yml"
    path.write_bytes(b"instances: {a: {component: wg}}\nnets: [{p1: 'a,o1', p2: 'a,o2'}]\nnote: \"\\ud800\"\n")
    monkeypatch.setenv("PHOTONYX_LVS_YAML", "native")
    assert optical_lvs(cell, str(path)).num_items() > 0
    monkeypatch.setenv("PHOTONYX_LVS_YAML", "python")
    with pytest.raises(yaml.scanner.ScannerError, match="invalid Unicode character escape"):
        optical_lvs(cell, str(path))


def test_generated_references_give_the_same_report(cell, tmp_path, monkeypatch):
    rng = random.Random(5)
    names = ["a", "b", "s", "c", "d"]
    ports = ["a,o1", "a,o2", "b,o1", "b,o2", "s,o1", "s,o2", "s,o3", "c,o1", NC]
    reports = 0
    for k in range(20):
        lines = ["instances:"] + ["  %s: {component: %s}" % (n, rng.choice(["wg", "splitter", "x"]))
                                  for n in rng.sample(names, rng.randint(1, 5))]
        lines.append("nets:" if rng.random() < 0.9 else "nets: []")
        for _ in range(rng.randint(1, 6) if lines[-1] == "nets:" else 0):
            p1, p2 = rng.sample(ports, 2)
            lines.append(rng.choice(["  - {p1: '%s', p2: '%s'}", "  - p1: %s\n    p2: %s", '  - {q: "%s", r: \'%s\'}']) % (p1, p2))
        path = tmp_path / ("gen%d.yml" % k)
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
        native = run(monkeypatch, tmp_path, "native", cell, str(path))
        assert native == run(monkeypatch, tmp_path, "python", cell, str(path))
        reports += isinstance(native[0], list)
    assert reports >= 10  # most of them are netlists, not errors


@pytest.mark.parametrize("text, error, line, column", [
    ("instances: [a\nnets: {", yaml.parser.ParserError, 2, 5),
    ("instances: {}\nnets: []\n---\nx: 1\n", yaml.composer.ComposerError, 3, 1),
    ("instances: {}\nnets: *nowhere\n", yaml.composer.ComposerError, 2, 7),
    ("instances: !!python/object:object {}\nnets: []\n", yaml.constructor.ConstructorError, 1, 12),
    ("instances: {}\nnets: [\"\\q\"]\n", yaml.scanner.ScannerError, 2, 9),
], ids=["parser", "second document", "undefined alias", "python tag", "bad escape"])
def test_yaml_errors_are_pyyamls_classes_with_file_line_and_column(text, error, line, column, cell, tmp_path, monkeypatch):
    path = tmp_path / "bad ref.yml"
    path.write_text(text, encoding="utf-8")
    monkeypatch.delenv("PHOTONYX_LVS_YAML", raising=False)
    with pytest.raises(error) as caught:
        optical_lvs(cell, str(path))
    mark = caught.value.problem_mark
    assert (mark.name, mark.line + 1, mark.column + 1) == (str(path), line, column)
    assert 'in "%s", line %d, column %d' % (path, line, column) in str(caught.value)
    # The PyYAML route raises the same class at the same place.
    monkeypatch.setenv("PHOTONYX_LVS_YAML", "python")
    with pytest.raises(error) as by_pyyaml:
        optical_lvs(cell, str(path))
    assert (by_pyyaml.value.problem_mark.line, by_pyyaml.value.problem_mark.column) == (mark.line, mark.column)


def test_reader_errors_name_the_position(cell, tmp_path, monkeypatch):
    path = tmp_path / "ref.yml"
    path.write_bytes(b"instances: {}\nnets: [\x01]\n")
    monkeypatch.delenv("PHOTONYX_LVS_YAML", raising=False)
    with pytest.raises(yaml.reader.ReaderError) as caught:
        optical_lvs(cell, str(path))
    assert (caught.value.name, caught.value.position, caught.value.character) == (str(path), 21, 1)
    assert str(caught.value) == 'unacceptable character #x0001: special characters are not allowed\n  in "%s", position 21' % path


@pytest.mark.parametrize("text, error, line, column", [
    ("- a\n", TypeError, 1, 1),
    ("nets: []\n", KeyError, 1, 1),
    ("# x\ninstances: [a]\nnets: []\n", TypeError, 2, 12),
    ("instances: {}\nnets:\n  - {p1: a, p2: b}\n  - [a, b]\n", TypeError, 4, 5),
    ("instances: {}\nnets:\n  - {p1: 'a,o1'}\n", IndexError, 3, 5),
    ("instances: {}\nnets:\n  - {p1: 'a,o1', p2: 3}\n", TypeError, 3, 5),
])
def test_normalisation_errors_name_the_node(text, error, line, column, cell, tmp_path, monkeypatch):
    path = tmp_path / "ref.yml"
    path.write_text(text, encoding="utf-8")
    monkeypatch.delenv("PHOTONYX_LVS_YAML", raising=False)
    with pytest.raises(error) as caught:
        optical_lvs(cell, str(path))
    assert "%s:%d:%d: " % (path, line, column) in str(caught.value)


def test_open_errors_are_oserrors_with_errno_and_filename(cell, tmp_path, monkeypatch):
    monkeypatch.delenv("PHOTONYX_LVS_YAML", raising=False)
    missing = str(tmp_path / "n\u00f6 such.yml")
    with pytest.raises(FileNotFoundError) as caught:
        optical_lvs(cell, missing)
    assert (caught.value.errno, caught.value.filename) == (errno.ENOENT, missing)
    assert str(caught.value) == "[Errno 2] No such file or directory: %r" % missing
    with pytest.raises(IsADirectoryError) as caught:
        optical_lvs(cell, str(tmp_path))
    assert (caught.value.errno, caught.value.filename) == (errno.EISDIR, str(tmp_path))


def test_an_unknown_reader_setting_is_refused(cell, tmp_path, monkeypatch):
    path = tmp_path / "ref.yml"
    path.write_text("instances: {}\nnets: []\n", encoding="utf-8")
    monkeypatch.setenv("PHOTONYX_LVS_YAML", "pyyaml")
    with pytest.raises(ValueError, match="PHOTONYX_LVS_YAML"):
        optical_lvs(cell, str(path))
    for value in ["", "native", "python"]:
        monkeypatch.setenv("PHOTONYX_LVS_YAML", value)
        assert optical_lvs(cell, str(path)).num_items() > 0
