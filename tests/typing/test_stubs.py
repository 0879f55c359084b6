"""The native modules' type stubs as a type checker and an editor see them: installed with the
modules, describing the native functions as functions, and strict enough that mypy refuses wrong
calls. tests/typing/user_script.py is the user's side: it type-checks and it runs."""

from __future__ import annotations

import ast
import importlib
import inspect
import re
import subprocess
import sys
import typing
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
USER_SCRIPT = HERE / "user_script.py"

NATIVE_MODULES = ["photonyx.core.lvs", "photonyx.core.lvs_checks", "photonyx.core.cli.assemble_circuits",
                  "photonyx.core.cli.assemble_library", "photonyx.core.cli.verify"]


def _stub_of(module_name: str) -> Path:
    module = importlib.import_module(module_name)
    binary = Path(module.__file__)
    return binary.with_name(module_name.rpartition(".")[2] + ".pyi")


def _own_functions(module) -> dict:
    """The module's own public callables (not the host's names it binds)."""
    return {name: value for name, value in vars(module).items()
            if not name.startswith("_") and callable(value) and not isinstance(value, type)
            and getattr(value, "__module__", None) == module.__name__}


@pytest.mark.parametrize("module_name", NATIVE_MODULES)
def test_each_module_has_a_stub_that_declares_its_functions_as_called(module_name):
    module = importlib.import_module(module_name)
    tree = ast.parse(_stub_of(module_name).read_text(encoding="utf-8"))
    declared = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    functions = _own_functions(module)
    assert functions and set(functions) <= set(declared)
    for name, function in functions.items():
        assert ast.get_docstring(declared[name]), name
        try:
            runtime = inspect.signature(function).parameters.values()
        except ValueError:  # a plain nanobind function: the stub is nanobind's own
            continue
        stub = declared[name].args
        assert [a.arg for a in stub.args] == [p.name for p in runtime], name
        with_default = [p.name for p in runtime if p.default is not inspect.Parameter.empty]
        assert [a.arg for a in stub.args[len(stub.args) - len(stub.defaults):]] == with_default, name


# What each batch command module's stub declares: its own functions, none of the host's names it binds.
OWN_NAMES = {
    "photonyx.core.cli.assemble_circuits": {"assemble_circuits", "get_yaml_cells", "get_python_cells"},
    "photonyx.core.cli.assemble_library": {"assemble_library"},
}


@pytest.mark.parametrize("module_name", sorted(OWN_NAMES))
def test_a_command_modules_stub_declares_its_own_names_only(module_name):
    tree = ast.parse(_stub_of(module_name).read_text(encoding="utf-8"))
    declared = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    declared |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    reexported = [alias.name for node in tree.body if isinstance(node, ast.ImportFrom) for alias in node.names
                  if alias.asname is not None]  # fmt: skip
    assert (declared, reexported) == (OWN_NAMES[module_name], [])


def test_the_library_command_is_declared_as_never_returning():
    import photonyx.core.cli.assemble_circuits as circuits
    import photonyx.core.cli.assemble_library as library

    assert inspect.signature(library.assemble_library).return_annotation is typing.NoReturn
    assert inspect.signature(circuits.assemble_circuits).return_annotation is None
    stub = ast.parse(_stub_of("photonyx.core.cli.assemble_library").read_text(encoding="utf-8"))
    (function,) = [node for node in stub.body if isinstance(node, ast.FunctionDef)]
    assert ast.unparse(function.returns) == "NoReturn"


def test_the_packages_are_marked_typed():
    for package in ("photonyx", "maskwright", "layokit"):
        root = Path(importlib.import_module(package).__file__).parent
        assert (root / "py.typed").is_file(), package


# A wrong call per line, and the error mypy must give for it.
WRONG_CALLS = [
    ("optical_lvs(cell, 3)",
     'Argument 2 to "optical_lvs" has incompatible type "int"; expected "str | PathLike[str]"'),
    ('optical_lvs(cell, b"ref.yml")',
     'Argument 2 to "optical_lvs" has incompatible type "bytes"; expected "str | PathLike[str]"'),
    ('optical_lvs("mzi_demo", "ref.yml")', 'Argument 1 to "optical_lvs" has incompatible type "str"; expected "KCell"'),
    ("optical_lvs(cell)", 'Missing positional argument "ref" in call to "optical_lvs"'),
    ('optical_lvs(cell, "ref.yml", rdb="report")',
     'Argument "rdb" to "optical_lvs" has incompatible type "str"; expected "ReportDatabase | None"'),
    ('optical_lvs(cell, reference="ref.yml")', 'Unexpected keyword argument "reference" for "optical_lvs"'),
    ('count: int = optical_lvs(cell, "ref.yml")',
     'Incompatible types in assignment (expression has type "ReportDatabase", variable has type "int")'),
    ('full_optical_lvs(cell, "ref.yml", tolerance="0.01")',
     'Argument "tolerance" to "full_optical_lvs" has incompatible type "str"; expected "float"'),
    ('full_optical_lvs(cell, "ref.yml", extra_checks="no")',
     'Argument "extra_checks" to "full_optical_lvs" has incompatible type "str"; expected "bool"'),
    ('full_optical_lvs(cell, "ref.yml", None, 0.01, True, "names", None, 1e-9, 0.0, None, "more")',
     'Too many arguments for "full_optical_lvs"'),
    ('full_optical_lvs(cell, "ref.yml", severity=["near_misses"])',
     'Argument "severity" to "full_optical_lvs" has incompatible type "list[str]"; expected'
     ' "Mapping[str, str] | None"'),
    ('assemble_library("build", pdk=3)',
     'Argument "pdk" to "assemble_library" has incompatible type "int"; expected "str | None"'),
    ('assemble_circuits(skip_existing="yes")',
     'Argument "skip_existing" to "assemble_circuits" has incompatible type "str"; expected "bool"'),
    ('assemble_library("build", "demo", "stop", True, False, 1, False, False, "local", None, 1, None, "extra")',
     'Too many arguments for "assemble_library"'),
    ('assemble_library("build", "demo", "stop", True, False, 1, False, False, "cloud")',
     'Argument 9 to "assemble_library" has incompatible type "Literal[\'cloud\']"; '
     'expected "Literal[\'local\', \'dask\']"'),
    ('assemble_circuits(on_error="stpo")', 'Argument "on_error" to "assemble_circuits" has incompatible type '
                                           '"Literal[\'stpo\']"; expected "Literal[\'continue\', \'stop\']"'),
    ('assemble_library(on_error="Stop")', 'Argument "on_error" to "assemble_library" has incompatible type '
                                          '"Literal[\'Stop\']"; expected "Literal[\'continue\', \'stop\']"'),
    ('get_yaml_cells(3)', 'Argument 1 to "get_yaml_cells" has incompatible type "int"; expected "str | PathLike[str]"'),
    ('mw.get_component("mzi_demo").nope', '"KCell" has no attribute "nope"'),
]

WRONG_HEADER = """\
from pathlib import Path

import layokit as lyk

import maskwright as mw

from photonyx.core.cli.assemble_circuits import assemble_circuits, get_yaml_cells
from photonyx.core.cli.assemble_library import assemble_library
from photonyx.core.lvs import optical_lvs
from photonyx.core.lvs_checks import full_optical_lvs
"""


def test_mypy_passes_the_user_script_and_refuses_each_wrong_call(tmp_path):
    wrong = tmp_path / "wrong_calls.py"
    # Each call in a function of its own: after a call of a function that never returns (the library
    # command), mypy checks nothing more in that function.
    first = WRONG_HEADER.count("\n") + 2
    wrong.write_text(WRONG_HEADER + "".join(f"def wrong_{i}(cell: lyk.KCell) -> None:\n    {call}\n"
                                            for i, (call, _) in enumerate(WRONG_CALLS)), encoding="utf-8")
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file=", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", "--hide-error-context", "--no-pretty", str(USER_SCRIPT), str(wrong)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    errors: dict[tuple[str, int], list[str]] = {}
    for line in run.stdout.splitlines():
        found = re.match(r"(.+?):(\d+): error: (.*?)(?:  \[[a-z-]+\])?$", line)
        if found:
            errors.setdefault((Path(found[1]).name, int(found[2])), []).append(found[3])
    assert run.returncode == 1, run.stdout + run.stderr
    assert errors == {("wrong_calls.py", first + 2 * i): [message] for i, (_, message) in enumerate(WRONG_CALLS)}, \
        run.stdout


def test_the_user_script_runs_on_the_demo_project(demo_project):
    sys.path.insert(0, str(HERE))
    try:
        import user_script
    finally:
        sys.path.remove(str(HERE))
    templates, status = user_script.build("demo_pics", demo_project / "build" / "library")
    assert (templates, status) == (len(list((demo_project / "demo_pics").rglob("*.pic.yml"))), 0)
    assert (demo_project / "build" / "gds" / "mzi_demo.gds").is_file()
    assert (demo_project / "build" / "library" / "gds" / "pdk" / "mzi_demo.gds").is_file()
    assert user_script.mismatches("mzi_demo", demo_project / "references" / "mzi_demo_mismatch.yml") == 6
    assert user_script.mismatches("mzi_demo", demo_project / "references" / "mzi_demo.yml") == 0
    references = demo_project / "references"
    assert user_script.findings("mzi_demo", references / "mzi_demo.yml") == {}
    assert user_script.findings("mzi_demo", references / "mzi_demo_wrong_component.yml") == {
        "Component Mismatches": 1, "Port Mismatches": 1}
    assert user_script.findings("gap_link", references / "gap_link.yml", tolerance=0.0) == {
        "Missing Connections": 1, "Unknown Connections": 2, "Width Mismatches": 1, "Open Ports": 2}
