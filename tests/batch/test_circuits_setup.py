"""Loading of the circuit command module, its registration, and the checks before any cell is built."""

from __future__ import annotations

import inspect
import json
import os

import pytest
from batch_output import console_lines, other_lines
from projects import write_pyproject

MODULE_NAMES = [
    "SETTINGS", "s", "find_tessel_project_dir", "cli_environment", "get_active_pdk", "get_custom_cell_names",
    "get_cell_path", "get_yaml_paths", "get_yaml_cell_name", "import_python_modules", "_get_cells", "get_module",
    "maybe_open", "maybe", "try_get_ports", "app", "logger", "mw", "cell_from_yaml_template",
    "assemble_circuits", "_validate_assemble_circuits_args", "_iter_cells", "get_yaml_cells", "get_python_cells",
]  # fmt: skip


@pytest.fixture
def project_dir(tmp_path):
    write_pyproject(tmp_path, "mypics", "demo")
    (tmp_path / "mypics").mkdir()
    return tmp_path


def test_loading_binds_the_host_names_and_fixes_the_defaults_once(project_dir, run_python):
    run = run_python(
        f"""
        import inspect
        import photonyx.settings as settings
        import photonyx.core.shared as shared
        import photonyx.core.cli.assemble_circuits as m
        from photonyx.core.cli.app import app
        missing = [n for n in {MODULE_NAMES!r} if not hasattr(m, n)]
        assert not missing, missing
        assert m.SETTINGS is m.s is settings.SETTINGS and m._get_cells is shared.get_cells
        settings.SETTINGS.name, settings.SETTINGS.pdk.name = "other", "other_pdk"
        params = inspect.signature(m.assemble_circuits).parameters
        print({{n: p.default for n, p in params.items()}})
        print([c.callback is m.assemble_circuits for c in app.registered_commands])
        """,
        project_dir,
    )
    assert run.returncode == 0, run.stderr
    defaults, registered = run.stdout.splitlines()
    assert defaults == (
        "{'path': 'mypics', 'pdk': 'demo', 'on_error': 'continue', 'skip_existing': False, 'fail_on_error': False, "
        "'jobs': 1, 'skip_unchanged': False, 'explain': False, 'executor': 'local', 'scheduler': None, 'retries': 1, "
        "'shard': None}"
    )
    assert registered == "[True]"


@pytest.mark.parametrize(
    "prepare, error",
    [
        ("settings.SETTINGS.pdk.name = 42", "TypeError: photonyx.core.cli.assemble_circuits: the default PDK name "
                                            "SETTINGS.pdk.name must be a text or None, not int"),
        ("del shared.get_cell_path", "ImportError: cannot import name 'get_cell_path' from 'photonyx.core.shared'"),
        ("import maskwright.read.from_yaml_template as t; del t.cell_from_yaml_template",
         "ImportError: cannot import name 'cell_from_yaml_template' from 'maskwright.read.from_yaml_template'"),
    ],
)  # fmt: skip
def test_loading_fails_on_a_bad_pdk_default_or_a_missing_host_name(project_dir, prepare, error, run_python):
    run = run_python(
        f"""
        import traceback
        import photonyx.settings as settings
        import photonyx.core.shared as shared
        from photonyx.core.cli.app import app
        {prepare}
        try:
            import photonyx.core.cli.assemble_circuits
        except Exception as e:
            print(f"{{type(e).__name__}}: {{e}}")
        print(len(app.registered_commands))
        """,
        project_dir,
    )
    assert run.stdout.splitlines() == [error, "0"], run.stderr


def test_an_absent_pdk_default_loads_and_the_command_then_asks_for_one(tmp_path, command_line, circuits, settings,
                                                                       monkeypatch, make_project):
    # The test process started outside any project: the settings name no PDK, so the default is None.
    assert inspect.signature(circuits.assemble_circuits).parameters["pdk"].default is None
    entered = []
    monkeypatch.setattr(circuits, "cli_environment", lambda *a: entered.append(a))
    with pytest.raises(TypeError, match="assemble_circuits: 'pdk' must be a text \\(str\\), not NoneType"):
        circuits.assemble_circuits(str(tmp_path))
    with pytest.raises(TypeError, match="'on_error' must be a text \\(str\\), not int"):
        circuits.assemble_circuits(str(tmp_path), "demo", 3)
    # At the command line, in a project that names no PDK: the usage error says what to give.
    project = make_project({"cells.py": ""}, pdk=None)
    settings.pdk.name = None
    status, out, err = command_line("assemble-circuits", "mypics")
    assert (status, out) == (2, "")
    assert err.splitlines()[-1] == (f"Error: Invalid value for '--pdk': the project in {project.root} names no PDK in "
                                    "its settings: name the PDK to build with --pdk NAME")
    assert entered == []  # rejected before the environment is entered


def test_the_command_binds_its_arguments_like_a_python_function(circuits):
    with pytest.raises(TypeError,
                       match=r"assemble_circuits\(\) takes from 0 to 12 positional arguments but 13 were given"):
        circuits.assemble_circuits("a", "b", "c", False, False, 1, False, False, "local", None, 1, None, "k")
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        circuits.assemble_circuits(colour="red")
    assert circuits.assemble_circuits.__name__ == "assemble_circuits"
    parameters = inspect.signature(circuits.assemble_circuits).parameters
    assert list(parameters) == ["path", "pdk", "on_error", "skip_existing", "fail_on_error", "jobs",
                                "skip_unchanged", "explain", "executor", "scheduler", "retries", "shard"]


def test_help_explains_the_argument_and_options(invoke):
    result = invoke("assemble-circuits", "--help")
    assert result.exit_code == 0
    text = " ".join(result.stdout.replace("│", " ").split())  # unwrapped, without the panels' borders
    for expected in ["[OPTIONS] [path]", "--pdk", "--on-error", "[default: continue]", "--skip-existing",
                     "'continue' with the next cell, or 'stop' the command", "GDSII file already exists",
                     "--fail-on-error", "then end with exit status 1 if any cell failed", "--jobs -j <int>",
                     "[default: 1]", "0: one per usable core"]:  # fmt: skip
        assert expected in text, expected
    assert "--no-skip-existing" not in text


# ---- _validate_assemble_circuits_args ------------------------------------------------------------


@pytest.mark.parametrize(
    "on_error, expected", [(" Stop ", "stop"), ("CONTINUE", "continue"), ("\tcontinue\n", "continue")]
)
def test_policy_is_trimmed_and_lower_cased(circuits, tmp_path, on_error, expected):
    assert circuits._validate_assemble_circuits_args(str(tmp_path), on_error) == (str(tmp_path), expected)


def test_an_unknown_policy_is_refused_before_the_path_is_looked_at(circuits):
    with pytest.raises(ValueError, match="""on_error must be "continue" or "stop", got 'abort'"""):
        circuits._validate_assemble_circuits_args("/no/such/path", " Abort ")


@pytest.mark.parametrize("path", ["", "no_such_dir", "mypics"])
def test_a_path_missing_from_the_working_directory_is_refused(circuits, settings, tmp_path, monkeypatch, path):
    settings.name = "mypics"
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^Path does not exist.$"):
        circuits._validate_assemble_circuits_args(path, "continue")


def test_the_project_name_means_the_project_folder_wherever_the_command_runs(circuits, settings, tmp_path, monkeypatch):
    root = tmp_path / "root"
    (root / "deep" / "mypics").mkdir(parents=True)  # an entry named like the project, not the project
    write_pyproject(root, "mypics")
    settings.name = "mypics"
    monkeypatch.chdir(root / "deep")
    assert circuits._validate_assemble_circuits_args("mypics", "stop") == (str(root / "mypics"), "stop")


def test_a_file_means_its_folder_and_a_directory_is_made_absolute(circuits, tmp_path, monkeypatch):
    (tmp_path / "p" / "q").mkdir(parents=True)
    (tmp_path / "p" / "cell.py").write_text("")
    monkeypatch.chdir(tmp_path / "p" / "q")
    validate = circuits._validate_assemble_circuits_args
    assert validate("../cell.py", "continue")[0] == str(tmp_path / "p")
    assert validate("./../q/.", "continue")[0] == str(tmp_path / "p" / "q")


def test_validation_names_a_parameter_of_the_wrong_kind(circuits):
    with pytest.raises(TypeError, match="'path' must be a text"):
        circuits._validate_assemble_circuits_args(None, "continue")
    with pytest.raises(TypeError, match="'on_error' must be a text"):
        circuits._validate_assemble_circuits_args(".", 1)


def test_out_dir_is_beside_the_folder_of_a_given_file(make_project, cell_module, invoke):
    project = make_project({"cells.py": cell_module({"a": ""})})
    invoke("assemble-circuits", os.path.join("mypics", "cells.py"), "--pdk", "clitest")
    assert (project.root / "build" / "gds" / "a.gds").is_file()


def test_an_error_absorbed_by_the_environment_ends_the_command_clearly(circuits, tmp_path, monkeypatch):
    import contextlib

    @contextlib.contextmanager
    def absorbing(*args):
        with contextlib.suppress(ValueError):
            yield

    monkeypatch.setattr(circuits, "cli_environment", absorbing)
    with pytest.raises(RuntimeError, match="set-up did not complete"):
        circuits.assemble_circuits("/no/such/path", "demo")


# ---- what PATH names -----------------------------------------------------------------------------


@pytest.fixture
def nested_project(make_project, cell_module):
    """A project whose cells sit at three depths: top (mypics/), inner (mypics/sub/) and deep
    (mypics/sub/deeper/)."""
    return make_project({"top.py": cell_module({"top": ""}), "sub/inner.py": cell_module({"inner": ""}),
                         "sub/deeper/d.py": cell_module({"deep": ""})})  # fmt: skip


ALL_BUILT = ["build/gds/ports/top.json", "build/gds/sub/deeper/deep.gds", "build/gds/sub/deeper/ports/deep.json",
             "build/gds/sub/inner.gds", "build/gds/sub/ports/inner.json", "build/gds/top.gds",
             "build/log/build_report.json", "build/log/sub/deeper/deep.log", "build/log/sub/inner.log",
             "build/log/top.log"]  # fmt: skip


@pytest.mark.parametrize("path", [".", "the root", "mypics", "the cell folder", "a file of it"])
def test_the_project_or_its_cell_folder_builds_the_project_into_its_own_tree(path, nested_project, invoke, tmp_path):
    project = nested_project
    given = {"the root": str(project.root), "the cell folder": str(project.pics),
             "a file of it": str(project.pics / "top.py")}.get(path, path)  # fmt: skip
    result = invoke("assemble-circuits", given, "--pdk", "clitest")

    assert result.exit_code == 0, result.stderr
    assert project.files() == ALL_BUILT
    assert sorted(p.name for p in tmp_path.iterdir()) == ["proj"]  # nothing beside the project


@pytest.mark.parametrize("how", ["as PATH", "from inside, as '.'"])
def test_a_folder_below_the_cell_folder_builds_its_cells_into_the_projects_tree(how, nested_project, invoke,
                                                                                  monkeypatch):
    project = nested_project
    if how == "as PATH":
        result = invoke("assemble-circuits", "mypics/sub", "--pdk", "clitest")
    else:
        monkeypatch.chdir(project.pics / "sub")
        result = invoke("assemble-circuits", ".", "--pdk", "clitest")

    assert result.exit_code == 0, result.stderr
    assert [line.split("] ")[1].split("...")[0] for line in console_lines(result.stderr)] == ["deep", "inner"]
    assert project.files() == [f for f in ALL_BUILT if "top" not in f]
    report = json.loads((project.log / "build_report.json").read_text())
    assert [c["name"] for c in report["cells"]] == ["deep", "inner"]


def test_from_a_folder_inside_the_project_its_name_builds_the_project(nested_project, invoke, monkeypatch):
    # The name is the default PATH of a process started in the project (this one started elsewhere:
    # the console script's test below runs the default).
    monkeypatch.chdir(nested_project.pics / "sub" / "deeper")
    result = invoke("assemble-circuits", "mypics", "--pdk", "clitest")
    assert result.exit_code == 0, result.stderr
    assert nested_project.files() == ALL_BUILT


def test_the_console_script_builds_the_project_from_any_folder_of_it(demo_project, run_photonyx):
    filters = demo_project.pics / "filters"
    whole = run_photonyx(["assemble-circuits"], filters)
    assert whole.returncode == 0, whole.stderr
    built = {line.split("] ")[1].split("...")[0] for line in console_lines(whole.stderr)}
    assert {"mzi_demo", "lattice_filter", "loopback_gc"} <= built

    only = run_photonyx(["assemble-circuits", ".", "--skip-existing"], filters)
    assert only.returncode == 0, only.stderr
    assert other_lines(only.stderr)[0] == "2 cells: 0 built, 0 failed, 2 skipped."
    assert not (filters / "build").exists() and not (demo_project.root.parent / "build").exists()


@pytest.mark.parametrize("where, said", [
    ("elsewhere", "{given!r} is outside the project {root}, which the command found from the working directory {cwd}"),
    ("inside, not cells", "{given!r} is in the project {root} but not in its cell folder {cells}"),
    ("missing", "{given!r} does not exist (a relative PATH is taken from {cwd})"),
])  # fmt: skip
def test_a_path_that_names_no_part_of_the_project_is_a_usage_error(where, said, nested_project, command_line,
                                                                   tmp_path, monkeypatch):
    project = nested_project
    (tmp_path / "elsewhere").mkdir()
    (project.root / "references").mkdir()
    given = {"elsewhere": str(tmp_path / "elsewhere"), "inside, not cells": "references",
             "missing": "mypics/no_such_folder"}[where]  # fmt: skip
    status, out, err = command_line("assemble-circuits", given, "--pdk", "clitest")

    assert (status, out) == (2, "")
    expected = said.format(given=given, root=project.root, cells=project.pics, cwd=project.root)
    if where == "inside, not cells":
        expected = expected.replace(repr(given), f"{given!r} ({project.root / 'references'})")
    assert err.splitlines()[-1].startswith(f"Error: Invalid value for 'path': {expected}"), err
    assert not (project.root / "build").exists()


def test_from_python_a_missing_path_keeps_its_value_error_and_one_outside_is_refused(nested_project, circuits,
                                                                                    tmp_path):
    with pytest.raises(ValueError, match="^Path does not exist.$"):
        circuits.assemble_circuits("mypics/no_such_folder", "clitest")
    import typer

    with pytest.raises(typer.BadParameter, match="is outside the project"):
        circuits.assemble_circuits(str(tmp_path), "clitest")
