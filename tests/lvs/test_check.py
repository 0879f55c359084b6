"""optical_lvs as the host calls it: the call rules, the report database, the order of the steps,
loading the module, and reading the reference netlist file."""

from __future__ import annotations

import inspect
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import klayout.rdb as rdb
import pytest
import yaml
from lvs_inputs import NC, Recorder

import photonyx.core.lvs as lvs_module
from photonyx.core.lvs import optical_lvs


class Watched:
    """A real cell that records which of its attributes were asked for, in order."""

    def __init__(self, cell):
        self._cell = cell
        self.asked = []

    def __getattr__(self, name):
        self.asked.append(name)
        return getattr(self._cell, name)


REF_KINDS = "optical_lvs(): ref must be the path of the reference netlist file, a text (str) or an os.PathLike"


class BytesPath:
    def __fspath__(self):
        return b"x.yml"


class BrokenPath:
    def __fspath__(self):
        raise OSError("no path today")


@pytest.fixture
def cell(parts):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="a")
    return top


@pytest.fixture
def ref(write_reference):
    return write_reference({"instances": {"a": {"component": "wg"}},
                            "nets": [{"p1": NC, "p2": "a,o1"}, {"p1": NC, "p2": "a,o2"}]})


def test_the_module_binds_optical_lvs_only():
    assert [n for n in vars(lvs_module) if not n.startswith("__")] == ["optical_lvs"]


def test_signature_and_documentation():
    signature = inspect.signature(optical_lvs)
    assert str(signature) == ("(cell: layokit.kcell.KCell, ref: str | os.PathLike[str],"
                              " rdb: klayout.rdbcore.ReportDatabase | None = None) -> klayout.rdbcore.ReportDatabase")
    assert (optical_lvs.__name__, optical_lvs.__module__) == ("optical_lvs", "photonyx.core.lvs")
    assert repr(optical_lvs) == "<function photonyx.core.lvs.optical_lvs>"
    assert "reference netlist" in optical_lvs.__doc__ and "PHOTONYX_LVS_PROFILE" in optical_lvs.__doc__


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "optical_lvs() missing 2 required positional arguments: 'cell' and 'ref'"),
    ((Recorder(),), {}, "optical_lvs() missing 1 required positional argument: 'ref'"),
    ((), {"ref": "x.yml", "rdb": None}, "optical_lvs() missing 1 required positional argument: 'cell'"),
    ((Recorder(), "x.yml", None, 4), {}, "optical_lvs() takes from 2 to 3 positional arguments but 4 were given"),
    ((Recorder(), "x.yml"), {"cell": Recorder()}, "optical_lvs() got multiple values for argument 'cell'"),
    ((Recorder(), "x.yml"), {"reference": "y.yml"}, "optical_lvs() got an unexpected keyword argument 'reference'"),
    ((Recorder(), 3), {}, f"{REF_KINDS}, not int"),
    ((Recorder(), None), {}, f"{REF_KINDS}, not NoneType"),
    ((Recorder(), b"x.yml"), {}, f"{REF_KINDS}, not bytes"),
    ((Recorder(), BytesPath()), {}, f"{REF_KINDS}, not BytesPath whose path is bytes"),
], ids=["nothing", "no ref", "no cell", "four", "cell twice", "unknown name", "ref a number", "ref None", "ref bytes",
        "ref a path object of bytes"])
def test_a_call_that_cannot_run_is_refused_before_anything_is_read(args, kwargs, message):
    recorders = [a for a in (*args, *kwargs.values()) if isinstance(a, Recorder)]
    with pytest.raises(TypeError) as caught:
        optical_lvs(*args, **kwargs)
    assert str(caught.value) == message
    assert all(r.asked == [] for r in recorders)


def test_a_path_object_is_read_as_its_text(cell, ref):
    class OwnPath:
        def __fspath__(self):
            return ref

    by_text = optical_lvs(cell, ref)
    for given in (Path(ref), OwnPath()):
        db = optical_lvs(cell, given)
        assert db.num_items() == by_text.num_items() == 0
        assert db.description == by_text.description and ref in db.description


def test_an_error_of_the_path_object_passes_before_anything_is_read():
    recorder = Recorder()
    with pytest.raises(OSError, match="no path today"):
        optical_lvs(recorder, BrokenPath())
    assert recorder.asked == []


@pytest.mark.parametrize("absent", [None, 0, "", False], ids=repr)
def test_without_a_database_a_new_one_is_named_after_the_cell(absent, cell, ref):
    first = optical_lvs(cell, ref, absent)
    second = optical_lvs(cell=cell, ref=ref)
    assert isinstance(first, rdb.ReportDatabase) and first is not second
    assert first.name() == second.name() == "LVS Diff - top"
    assert first.num_items() == second.num_items() == 0


def test_a_missing_reference_fails_only_after_the_layout_was_extracted(cell, tmp_path):
    watched = Watched(cell)
    missing = str(tmp_path / "no such file.yml")
    with pytest.raises(FileNotFoundError) as caught:
        optical_lvs(watched, missing)
    assert caught.value.filename == missing
    assert watched.asked[:2] == ["name", "l2n"] and "insts" in watched.asked


# ---- the reference netlist file -----------------------------------------------------------------

BAD_REFERENCES = {
    "not YAML": ("instances: [a\nnets: {", yaml.YAMLError, None),
    "two documents": ("instances: {}\nnets: []\n---\ninstances: {}\n", yaml.YAMLError, None),
    "an empty file": ("", TypeError, "an empty document loads as None"),
    "not a mapping": ("- a\n- b\n", TypeError, "must be a mapping"),
    "no instances": ("nets: []\n", KeyError, "has no 'instances' entry"),
    "no nets": ("instances: {}\n", KeyError, "has no 'nets' entry"),
    "instances not a mapping": ("instances: [a]\nnets: []\n", TypeError, "'instances' must be"),
    "a net not a mapping": ("instances: {}\nnets: [[a, b]]\n", TypeError, "nets[0] must be"),
    "a net with one value": ("instances: {}\nnets: [{p1: 'a,o1'}]\n", IndexError, "nets[0]"),
    "a number beside a text in a net": ("instances: {}\nnets: [{p1: 'a,o1', p2: 3}]\n", TypeError, "cannot"),
    "instance names of different kinds": ("instances: {1: {}, b: {}}\nnets: []\n", TypeError, "cannot be sorted"),
    "a Python object tag": ("instances: !!python/object:object {}\nnets: []\n", yaml.YAMLError, None),
}


@pytest.mark.parametrize("case", BAD_REFERENCES, ids=list(BAD_REFERENCES))
def test_a_reference_that_is_no_netlist_fails_and_the_file_is_closed(case, cell, write_reference,
                                                                     open_descriptors_of):
    text, error, fragment = BAD_REFERENCES[case]
    path = write_reference(text)
    with pytest.raises(error) as caught:
        optical_lvs(cell, path)
    if fragment is not None:
        assert fragment in str(caught.value)
    assert open_descriptors_of(path) == []


def test_a_directory_as_reference_is_the_open_error(cell, tmp_path):
    with pytest.raises(IsADirectoryError):
        optical_lvs(cell, str(tmp_path))


def test_the_reference_is_closed_after_a_good_read(cell, ref, open_descriptors_of):
    optical_lvs(cell, ref)
    assert open_descriptors_of(ref) == []


def test_a_utf16_reference_with_byte_order_mark_is_read(cell, write_reference):
    text = ("instances: {a: {component: wg}}\n"
            "nets: [{p1: ERROR_NO_CONNECTION, p2: 'a,o1'}, {p1: ERROR_NO_CONNECTION, p2: 'a,o2'}]\n")
    assert optical_lvs(cell, write_reference(text.encode("utf-16"))).num_items() == 0


def test_yaml_values_become_tree_values(cell, write_reference, records):
    text = textwrap.dedent("""\
        instances:
          a: {component: wg}
        nets: [{p1: ERROR_NO_CONNECTION, p2: 'a,o1'}, {p1: ERROR_NO_CONNECTION, p2: 'a,o2'}]
        extra:
          flags: [true, no, null, ~]
          numbers: [1, -7, 123456789012345678901234567890, 1.5, .inf, 0x1f]
          when: [2024-01-31, 2024-01-31 12:30:00+01:00]
          blob: !!binary AAEC
          tags: !!set {b: null, a: null}
          empty: !!set {}
          keys: {1: int, 2.5: float, false: bool, "1": text, null: none}
        """)
    _, reference, db = records(cell, write_reference(text))
    assert db.num_items() == 0
    assert reference["extra"] == {
        "flags": [True, False, None, None],
        "numbers": [1, -7, 123456789012345678901234567890, 1.5, float("inf"), 31],
        "when": ["2024-01-31", "2024-01-31 12:30:00+01:00"],
        "blob": "b'\\x00\\x01\\x02'",
        "tags": "{'a', 'b'}",
        "empty": "set()",
        "keys": {1: "int", 2.5: "float", False: "bool", "1": "text", None: "none"},
    }
    assert [type(k) for k in reference["extra"]["keys"]] == [int, float, bool, str, type(None)]
    assert [type(n) for n in reference["extra"]["numbers"]] == [int, int, int, float, float, int]
    assert [type(v) for v in reference["extra"]["flags"]] == [bool, bool, type(None), type(None)]


def test_a_non_ascii_reference_is_read_whatever_the_platform_encoding(parts, write_reference):
    top = parts.top()
    parts.place(top, parts.wg, 0, name="bögen_Δ")
    path = write_reference({"instances": {"bögen_Δ": {"component": "wg"}},
                            "nets": [{"p1": NC, "p2": "bögen_Δ,o1"}, {"p1": NC, "p2": "bögen_Δ,o2"}]})
    assert optical_lvs(top, path).num_items() == 0
    # In an ASCII locale a text read of the file would fail; the check reads bytes.
    code = textwrap.dedent(f"""
        import json, locale, sys
        import klayout.db as kdb
        import layokit as lyk
        from photonyx.core.lvs import optical_lvs
        kcl = lyk.KCLayout("x")
        wg = lyk.KCell("wg", kcl=kcl)
        wg.create_port("o1", kdb.Trans(2, False, 0, 0), width=500, layer=(1, 0))
        wg.create_port("o2", kdb.Trans(0, False, 10000, 0), width=500, layer=(1, 0))
        top = lyk.KCell("top", kcl=kcl)
        top.create_inst(wg, name="b\\u00f6gen_\\u0394")
        try:
            open({path!r}).read()
            text_read = "ok"
        except UnicodeDecodeError:
            text_read = "UnicodeDecodeError"
        db = optical_lvs(top, {path!r})
        print(json.dumps([locale.getpreferredencoding(False), text_read, db.num_items()]))
        """)
    env = {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0", "PATH": "/usr/bin:/bin"}
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    encoding, text_read, items = json.loads(run.stdout)
    assert "utf" not in encoding.lower().replace("-", "")
    assert (text_read, items) == ("UnicodeDecodeError", 0)


# ---- loading -------------------------------------------------------------------------------------

@pytest.mark.parametrize("missing", ["maskwright", "layokit", "yaml"])
def test_loading_fails_without_the_layout_library_or_the_yaml_reader(missing, tmp_path):
    code = textwrap.dedent(f"""
        import sys
        sys.modules[{missing!r}] = None  # import {missing} now fails
        try:
            import photonyx.core.lvs
        except ImportError as e:
            print("failed", e.name)
        else:
            print("loaded")
        """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert run.stdout.split() == ["failed", missing], run.stderr


@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "collector off"])
def test_the_garbage_collector_is_left_as_it_was(enabled, cell, ref, write_reference):
    import gc

    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        optical_lvs(cell, ref)
        assert gc.isenabled() is enabled
        with pytest.raises(yaml.YAMLError):
            optical_lvs(cell, write_reference("instances: [a\n"))
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()
