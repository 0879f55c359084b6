"""The library batch build, end to end: `photonyx assemble-library` on real PDK objects and folders."""

from __future__ import annotations

import contextlib
import inspect
import json
import os
import subprocess
import sys
import warnings

import pytest
from batch_cells import KIT, cell
from batch_output import console_lines, messages, other_lines, success
from projects import write_pyproject

import maskwright as mw

# ---- loading and registration --------------------------------------------------------------------


def test_loading_binds_the_host_names_and_fixes_the_pdk_default_once(tmp_path, run_python):
    write_pyproject(tmp_path, "p", "demo")
    run = run_python(
        """
        import inspect
        import photonyx.settings as settings
        import photonyx.core.cli.assemble_library as m
        from photonyx.core.cli.app import app
        names = ["SETTINGS", "s", "find_tessel_project_dir", "import_pdk", "maybe_open", "try_get_ports", "app",
                 "logger", "mw", "assemble_library", "_validate_assemble_library_args", "_iter_cells"]
        assert not [n for n in names if not hasattr(m, n)]
        settings.SETTINGS.pdk.name = "changed"
        sig = inspect.signature(m.assemble_library)
        print({n: p.default for n, p in sig.parameters.items()}, sig.return_annotation)
        print([c.callback is m.assemble_library for c in app.registered_commands])
        """,
        tmp_path,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "{'path': 'build', 'pdk': 'demo', 'on_error': 'continue', 'skip_existing': True, 'fail_on_error': False, "
        # It always ends by raising typer.Exit.
        "'jobs': 1, 'skip_unchanged': False, 'explain': False, 'executor': 'local', 'scheduler': None, 'retries': 1, "
        "'shard': None} typing.NoReturn",
        "[True]",
    ]


def test_loading_fails_with_a_type_error_on_a_pdk_default_that_is_not_text(tmp_path, run_python):
    run = run_python(
        """
        import photonyx.settings as settings
        from photonyx.core.cli.app import app
        settings.SETTINGS.pdk.name = ["demo"]
        try:
            import photonyx.core.cli.assemble_library
        except TypeError as e:
            print(e)
        print(len(app.registered_commands))
        """,
        tmp_path,
    )
    assert run.stdout.splitlines() == [
        "photonyx.core.cli.assemble_library: the default PDK name SETTINGS.pdk.name must be a text or None, not list",
        "0",
    ], run.stderr


def test_help_explains_the_argument_and_options(invoke, library, monkeypatch):
    monkeypatch.setenv("COLUMNS", "100")  # wide enough that no option's name is cut
    result = invoke("assemble-library", "--help")
    text = " ".join(result.stdout.replace("│", " ").split())
    for expected in ["[OPTIONS] [path]", "[default: build]", "--pdk", "--on-error", "[default: continue]",
                     "--skip-existing --no-skip-existing", "[default: skip-existing]", "Exit status: 0"]:  # fmt: skip
        assert expected in text, expected


def test_an_absent_pdk_is_refused_before_any_step(library, tmp_path, monkeypatch):
    # The test process started outside any project, so the settings name no PDK.
    assert inspect.signature(library.assemble_library).parameters["pdk"].default is None
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="assemble_library: 'pdk' must be a text \\(str\\), not NoneType"):
        library.assemble_library("out")
    with pytest.raises(TypeError, match="'on_error' must be a text"):
        library.assemble_library("out", "demo", None)
    assert list(tmp_path.iterdir()) == []


# ---- _validate_assemble_library_args ---------------------------------------------------------------


@pytest.fixture
def inside_project(tmp_path, monkeypatch):
    """A project at tmp/proj with the working directory two levels below it."""
    root = tmp_path / "proj"
    (root / "a" / "b").mkdir(parents=True)
    write_pyproject(root)
    monkeypatch.chdir(root / "a" / "b")
    return root


@pytest.mark.parametrize(
    "path, where",
    [("", "proj/build"), ("build", "proj/build"), ("Build", "proj/a/b/Build"), ("./build", "proj/a/b/build"),
     ("build/", "proj/a/b/build"), ("x/../y//z/.", "proj/a/b/y/z"), ("../../../deep/er/out", "deep/er/out")],
)  # fmt: skip
def test_build_path_resolution(library, inside_project, path, where):
    result = library._validate_assemble_library_args(path, "demo", "continue")
    expected = str(inside_project.parent / where)
    assert result == (expected, "demo", "continue")
    assert os.path.isdir(expected)  # created, with its parents


@pytest.mark.parametrize("pdk, on_error, expected", [
    (" DeMo ", " STOP", ("DeMo", "stop")),  # trimmed only: the host finds the PDK in any case
    ("demo", "Continue\n", ("demo", "continue")),
])
def test_pdk_and_policy_are_normalised(library, tmp_path, pdk, on_error, expected):
    assert library._validate_assemble_library_args(str(tmp_path), pdk, on_error)[1:] == expected


def test_refusals_create_nothing(library, tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(ValueError, match="""on_error must be "continue" or "stop", got 'later'"""):
        library._validate_assemble_library_args(str(tmp_path / "new" / "dir"), "demo", " Later")
    with pytest.raises(ValueError, match="^Given build path is not a directory$"):
        library._validate_assemble_library_args(str(tmp_path / "file"), "demo", "stop")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]


@pytest.mark.parametrize("args, name", [
    ((1, "d", "stop"), "path"),
    (("b", None, "stop"), "pdk"),
    (("b", "d", b"stop"), "on_error"),
])
def test_validation_names_a_parameter_of_the_wrong_kind(library, args, name):
    with pytest.raises(TypeError, match=f"'{name}' must be a text"):
        library._validate_assemble_library_args(*args)


# ---- set-up ----------------------------------------------------------------------------------------


def test_warnings_are_ignored_during_set_up_and_restored_on_every_path(library, kit, library_run, monkeypatch):
    kit({"a": cell()})
    real_import = library.import_pdk

    def noisy_import(name):
        warnings.warn("kit is drawn on a coarse grid", UserWarning, stacklevel=1)
        return real_import(name)

    filters = list(warnings.filters)
    monkeypatch.setattr(library, "import_pdk", noisy_import)
    result, _ = library_run()  # the test settings turn warnings into errors: this one must not surface
    assert result.exit_code == 0 and warnings.filters == filters

    def failing_import(name):
        warnings.warn("about to fail", UserWarning, stacklevel=1)
        raise LookupError("no such kit")

    monkeypatch.setattr(library, "import_pdk", failing_import)
    with pytest.raises(LookupError):
        library_run()
    assert warnings.filters == filters
    with pytest.raises(UserWarning):  # and warnings outside the command are as they were
        warnings.warn("after", UserWarning, stacklevel=1)


def test_directories_exist_after_a_failed_pdk_import(library, tmp_path):
    out = tmp_path / "out"
    with pytest.raises(KeyError, match="unknown PDK 'No_Such_Kit'"):  # trimmed, its case kept
        library.assemble_library(str(out), "No_Such_Kit ")
    assert all((out / d).is_dir() for d in ["gds/pdk", "gds/pdk/ports", "log/pdk"])


def test_an_empty_pdk_ends_with_status_0_and_no_line(kit, library_run):
    kit({})
    result, out = library_run()
    assert (result.exit_code, result.stdout, result.stderr) == (0, "", "")
    assert json.loads((out / "log" / "pdk" / "build_report.json").read_text())["totals"]["cells"] == 0


# ---- the build loop --------------------------------------------------------------------------------


def test_cells_are_built_in_the_pdks_order_into_their_files(kit, library_run, streams_kept):
    from photonyx.core.netlist import try_get_ports

    demo = mw.pdks.get_pdk("demo")
    kit({"zeta": cell("from zeta"), "mmi": demo.cells["mmi1x2"], "alpha": cell()})
    result, out = library_run()

    assert result.exit_code == 0 and result.stdout == ""
    gds = out / "gds" / "pdk"
    assert messages(result.stderr) == [
        f"INFO: [ pdk  ] zeta... SUCCESS. -> {gds / 'zeta.gds'}",
        f"INFO: [ pdk  ] mmi... SUCCESS. -> {gds / 'mmi.gds'}",
        f"INFO: [ pdk  ] alpha... SUCCESS. -> {gds / 'alpha.gds'}",
    ]
    assert (out / "log" / "pdk" / "zeta.log").read_text() == "from zeta\n" + success("zeta") + "\n"
    ports = (gds / "ports" / "mmi.json").read_text()
    assert ports == json.dumps(try_get_ports(demo.cells["mmi1x2"]())) and len(json.loads(ports)) == 3
    assert (gds / "ports" / "alpha.json").read_text() == "[]"
    assert all((gds / f"{n}.gds").stat().st_size > 0 for n in ["zeta", "mmi", "alpha"])


def test_under_continue_failures_are_logged_and_the_status_is_0(kit, library_run):
    kit({"a": cell("early", RuntimeError("boom")), "b": cell(fail=ValueError("bad")), "c": cell()})
    result, out = library_run("--on-error", " CONTINUE ")

    assert result.exit_code == 0
    assert messages(result.stderr) == [
        "ERROR: [ pdk  ] a... FAILED.",
        "ERROR: [ pdk  ] b... FAILED.",
        f"INFO: [ pdk  ] c... SUCCESS. -> {out / 'gds' / 'pdk' / 'c.gds'}",
    ]
    log = (out / "log" / "pdk" / "a.log").read_text()
    assert log.startswith("early\nERROR\nTraceback (most recent call last):\n")
    assert "raise fail" in log and log.endswith("RuntimeError: boom\n")
    assert not (out / "gds" / "pdk" / "a.gds").exists()


def test_every_cell_failing_under_continue_still_ends_with_status_0(kit, library_run):
    kit({n: cell(fail=RuntimeError(n)) for n in ["x", "y", "z"]})
    result, _ = library_run()
    assert result.exit_code == 0
    assert messages(result.stderr) == [f"ERROR: [ pdk  ] {n}... FAILED." for n in ["x", "y", "z"]]


def test_under_stop_the_first_failure_ends_with_status_1(kit, library_run):
    kit({"a": cell(), "b": cell("b prints", OSError("disk on fire")), "c": cell()})
    result, out = library_run("--on-error", "stop")

    assert result.exit_code == 1
    assert result.stdout == ""
    assert messages(result.stderr) == [f"INFO: [ pdk  ] a... SUCCESS. -> {out / 'gds' / 'pdk' / 'a.gds'}",
                                       "ERROR: [ pdk  ] b... FAILED."]  # fmt: skip
    assert other_lines(result.stderr) == [
        "3 cells: 1 built, 1 failed, 0 skipped, 1 not attempted.",
        "Failed cells, why, and their logs:",
        f"  b: OSError: disk on fire \u2014 {out / 'log' / 'pdk' / 'b.log'}",
        f"Build report: {out / 'log' / 'pdk' / 'build_report.json'}",
        "error: OSError: disk on fire",
    ]
    assert (out / "log" / "pdk" / "b.log").read_text().startswith("b prints\nERROR\n")
    assert not (out / "log" / "pdk" / "c.log").exists() and not (out / "gds" / "pdk" / "c.gds").exists()


def test_skip_existing_is_the_default_and_no_skip_existing_rebuilds(kit, library_run):
    kit({"a": cell("built"), "b": cell()})
    library_run()
    out = library_run()[1]
    (out / "log" / "pdk" / "a.log").unlink()
    (out / "gds" / "pdk" / "ports" / "a.json").unlink()

    skipped, _ = library_run()
    assert (skipped.exit_code, console_lines(skipped.stderr)) == (0, [])
    assert other_lines(skipped.stderr)[0] == "2 cells: 0 built, 0 failed, 2 skipped."
    assert not (out / "log" / "pdk" / "a.log").exists() and not (out / "gds" / "pdk" / "ports" / "a.json").exists()

    rebuilt, _ = library_run("--no-skip-existing")
    assert len(console_lines(rebuilt.stderr)) == 2
    assert (out / "log" / "pdk" / "a.log").read_text() == "built\n" + success("a") + "\n"
    assert (out / "gds" / "pdk" / "ports" / "a.json").read_text() == "[]"


def test_a_cell_that_failed_after_writing_its_gdsii_is_skipped_later(library, kit, library_run, monkeypatch):
    kit({"a": cell()})

    def no_ports(comp):
        raise RuntimeError("ports unavailable")

    monkeypatch.setattr(library, "try_get_ports", no_ports)
    first, out = library_run()
    assert messages(first.stderr) == ["ERROR: [ pdk  ] a... FAILED."] and (out / "gds" / "pdk" / "a.gds").exists()
    monkeypatch.undo()
    second, _ = library_run()
    assert console_lines(second.stderr) == [] and "ports unavailable" in (out / "log" / "pdk" / "a.log").read_text()


def test_names_with_separators_make_subdirectories(kit, library_run):
    kit({"grp/sub/x": cell()})
    result, out = library_run()
    assert result.exit_code == 0
    for path in ["gds/pdk/grp/sub/x.gds", "gds/pdk/ports/grp/sub/x.json", "log/pdk/grp/sub/x.log"]:
        assert (out / path).is_file(), path


@pytest.mark.parametrize("policy, status", [("continue", 0), ("stop", 1)])
def test_a_name_that_would_leave_the_build_directory_is_not_built(kit, library_run, tmp_path, policy, status):
    ran = []
    kit({"../../escape": lambda: ran.append(1), "/abs/cell": cell(), "ok": cell()})
    result, out = library_run("--on-error", policy)

    assert result.exit_code == status and ran == []
    outside = [p for p in tmp_path.rglob("*") if p != out and out not in p.parents]
    assert outside == []
    log = (out / "log" / "pdk" / "..%2F..%2Fescape.log").read_text()
    assert log == (
        "ERROR\nValueError: cell name '../../escape' would put files outside the build directory "
        "(it is absolute or has a '..' segment); not built\n"
    )
    if policy == "continue":
        assert messages(result.stderr) == [
            "ERROR: [ pdk  ] ../../escape... FAILED.",
            "ERROR: [ pdk  ] /abs/cell... FAILED.",
            f"INFO: [ pdk  ] ok... SUCCESS. -> {out / 'gds' / 'pdk' / 'ok.gds'}",
        ]
        assert (out / "log" / "pdk" / "%2Fabs%2Fcell.log").is_file()
    else:
        assert result.stdout == "" and not (out / "gds" / "pdk" / "ok.gds").exists()
        assert messages(result.stderr) == ["ERROR: [ pdk  ] ../../escape... FAILED."]


def test_an_interruption_passes_with_the_streams_restored_and_the_log_closed(library, kit, tmp_path, streams_kept):
    kit({"a": cell(), "b": cell("b started", KeyboardInterrupt()), "c": cell()})
    out, err = sys.stdout, sys.stderr
    with pytest.raises(KeyboardInterrupt):
        library.assemble_library(str(tmp_path), KIT)
    assert (sys.stdout, sys.stderr) == (out, err)
    # The log says the cell was interrupted; the next run builds it again.
    assert (tmp_path / "log" / "pdk" / "b.log").read_text() == (
        "b started\nINTERRUPTED: KeyboardInterrupt; no GDSII or ports file of this build was kept "
        "(a later run builds the cell again).\n"
    )
    assert not (tmp_path / "log" / "pdk" / "c.log").exists() and not (tmp_path / "gds" / "pdk" / "b.gds").exists()


def test_a_cell_with_neither_failure_nor_component_ends_with_status_2(library, kit, library_run, monkeypatch):
    # A log guard that absorbs an interruption leaves the cell with nothing recorded.
    real_open = library.maybe_open

    @contextlib.contextmanager
    def absorbing_open(path, mode):
        with contextlib.suppress(KeyboardInterrupt), real_open(path, mode) as f:
            yield f

    kit({"a": cell(), "b": cell(fail=KeyboardInterrupt()), "c": cell()})
    monkeypatch.setattr(library, "maybe_open", absorbing_open)
    result, out = library_run()
    assert result.exit_code == 2
    assert [m.split("...")[1] for m in messages(result.stderr)] == [
        f" SUCCESS. -> {out / 'gds' / 'pdk' / 'a.gds'}", " FAILED."]
    assert not (out / "log" / "pdk" / "c.log").exists()


# ---- the demo PDK and the console script ---------------------------------------------------------


def test_console_script_builds_the_demo_pdk_into_the_projects_build_folder(demo_project, run_python):
    script = os.path.join(os.path.dirname(sys.executable), "photonyx")
    run = subprocess.run([script, "assemble-library"], cwd=demo_project.root / "demo_pics", capture_output=True,
                         text=True, timeout=300)  # fmt: skip
    assert run.returncode == 0, run.stderr
    gds = demo_project.root / "build" / "gds" / "pdk"
    listing = run_python("import maskwright as mw; print(*mw.pdks.get_pdk('demo').cells, sep='\\n')", demo_project.root)
    names = listing.stdout.split()
    assert len(names) >= 5
    assert [line.split("| ", 1)[1] for line in console_lines(run.stderr)] == [
        f"[ pdk  ] {n}... SUCCESS. -> {gds / (n + '.gds')}" for n in names
    ]
    assert all((gds / "ports" / f"{n}.json").is_file() for n in names)

    again = subprocess.run([script, "assemble-library", "--on-error", "Stop"], cwd=demo_project.root,
                           capture_output=True, text=True, timeout=300)
    # Everything exists: skipped, and the summary says so.
    assert (again.returncode, console_lines(again.stderr)) == (0, [])
    assert other_lines(again.stderr)[0] == f"{len(names)} cells: 0 built, 0 failed, {len(names)} skipped."
