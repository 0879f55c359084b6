"""Project discovery and the settings read from the project's pyproject.toml."""

from __future__ import annotations

import json

import pytest
from projects import write_pyproject

from photonyx import settings

OTHER_PROJECT = '[project]\nname = "something-else"\n'


@pytest.mark.parametrize(
    "layout, cwd, expected",
    [
        # layout: relative dir -> pyproject text ("P" = a photonyx project)
        ({"proj": "P"}, "proj", "proj"),
        ({"proj": "P"}, "proj/pics/deep/er", "proj"),
        # a Python project without the table is passed over on the way up
        ({"proj": "P", "proj/sub": OTHER_PROJECT}, "proj/sub/x", "proj"),
        # the nearest project wins
        ({"proj": "P", "proj/inner": "P"}, "proj/inner/x", "proj/inner"),
    ],
)
def test_project_dir_is_the_nearest_with_a_photonyx_table(tmp_path, monkeypatch, layout, cwd, expected):
    for rel, text in layout.items():
        if text == "P":
            write_pyproject(tmp_path / rel)
        else:
            (tmp_path / rel).mkdir(parents=True, exist_ok=True)
            (tmp_path / rel / "pyproject.toml").write_text(text)
    (tmp_path / cwd).mkdir(parents=True, exist_ok=True)
    monkeypatch.chdir(tmp_path / cwd)
    assert settings.find_tessel_project_dir() == str(tmp_path / expected)


def test_no_project_names_the_start_and_what_was_looked_for(tmp_path, monkeypatch):
    (tmp_path / "pyproject.toml").write_text(OTHER_PROJECT)
    (tmp_path / "a" / "b").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "a" / "b")
    with pytest.raises(settings.ProjectNotFoundError) as info:
        settings.find_tessel_project_dir()
    assert isinstance(info.value, FileNotFoundError)
    message = str(info.value)
    assert str(tmp_path / "a" / "b") in message
    assert "pyproject.toml" in message and "[tool.photonyx]" in message


@pytest.mark.parametrize(
    "text, complaint",
    [
        ("[tool.photonyx\nname = 'x'\n", "malformed"),
        ('[tool.photonyx]\nname = "unterminated\n', "malformed"),
        ("[tool]\nphotonyx = 3\n", "must be a table"),
    ],
)
def test_malformed_pyproject_stops_the_walk_naming_the_file(tmp_path, monkeypatch, text, complaint):
    write_pyproject(tmp_path / "outer")
    bad = tmp_path / "outer" / "bad"
    bad.mkdir()
    (bad / "pyproject.toml").write_text(text)
    monkeypatch.chdir(bad)
    with pytest.raises(settings.ProjectConfigError) as info:
        settings.find_tessel_project_dir()
    assert str(bad / "pyproject.toml") in str(info.value)
    assert complaint in str(info.value)


@pytest.mark.parametrize(
    "table, name, pdk",
    [
        ('name = "demo_pics"\npdk = "demo"', "demo_pics", "demo"),
        ('name = "demo_pics"', "demo_pics", None),
        ("", "pics", None),
        ('pdk = "demo"\nother = [1, 2]', "pics", "demo"),
    ],
)
def test_load_settings(tmp_path, table, name, pdk):
    write_pyproject(tmp_path, table=table)
    loaded = settings.load_settings(str(tmp_path))
    assert (loaded.name, loaded.pdk.name, loaded.project_dir) == (name, pdk, str(tmp_path))


@pytest.mark.parametrize("table", ["name = 3", 'name = ""', "pdk = true", "pdk = ['demo']"])
def test_settings_of_the_wrong_kind_are_refused_naming_file_and_key(tmp_path, table):
    write_pyproject(tmp_path, table=table)
    with pytest.raises(settings.ProjectConfigError) as info:
        settings.load_settings(str(tmp_path))
    assert str(tmp_path / "pyproject.toml") in str(info.value)
    assert table.split(" ")[0] in str(info.value)


PRINT_SETTINGS = """
import json
from photonyx.settings import SETTINGS
print(json.dumps([SETTINGS.name, SETTINGS.pdk.name, SETTINGS.project_dir]))
"""


def test_settings_are_read_at_import_from_the_project_of_the_working_directory(
    tmp_path, write_project, run_python
):
    project = write_project(tmp_path / "proj", name="demo_pics", pdk="demo")
    (project / "demo_pics" / "sub").mkdir()
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    for cwd, expected in [
        (project, ["demo_pics", "demo", str(project)]),
        (project / "demo_pics" / "sub", ["demo_pics", "demo", str(project)]),
        (outside, ["pics", None, None]),
    ]:
        done = run_python(PRINT_SETTINGS, cwd)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == expected, cwd


def test_import_inside_a_malformed_project_keeps_the_error_for_the_commands(tmp_path, run_python):
    # The import never fails (help must not need the project); the error waits in SETTINGS.error and
    # comes again from find_tessel_project_dir.
    (tmp_path / "pyproject.toml").write_text("[tool.photonyx\n")
    done = run_python(PRINT_SETTINGS + """
from photonyx.settings import find_tessel_project_dir
print(SETTINGS.error)
find_tessel_project_dir()
""", tmp_path)
    assert done.returncode != 0
    assert json.loads(done.stdout.splitlines()[0]) == ["pics", None, None]
    assert done.stdout.splitlines()[1].startswith(f"malformed {tmp_path / 'pyproject.toml'}")
    assert f"ProjectConfigError: malformed {tmp_path / 'pyproject.toml'}" in done.stderr


def test_in_a_malformed_project_help_works_and_each_command_gives_the_error_line(tmp_path, run_photonyx):
    write_pyproject(tmp_path, table="name = 3")
    for args in (["--help"], ["lvs", "--help"], ["assemble-circuits", "--help"], ["assemble-library", "--help"]):
        done = run_photonyx(args, tmp_path)
        assert done.returncode == 0 and "Usage: photonyx" in done.stdout, (args, done.stderr)
    line = f"error: ProjectConfigError: malformed {tmp_path / 'pyproject.toml'}: [tool.photonyx] name must be"
    for args, status in ((["assemble-circuits"], 1), (["assemble-library", "out", "--pdk", "demo"], 1),
                         (["lvs", "mzi_demo", "ref.yml"], 2)):
        done = run_photonyx(args, tmp_path)
        assert (done.returncode, done.stdout) == (status, ""), (args, done.stderr)
        assert done.stderr.startswith(line) and len(done.stderr.splitlines()) == 1, (args, done.stderr)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pyproject.toml"]  # no command made anything
