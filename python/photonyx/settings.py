"""Project settings of the host: which package folder holds the project's cells and which PDK it uses.

A project is a directory whose ``pyproject.toml`` has a ``[tool.photonyx]`` table::

    [tool.photonyx]
    name = "demo_pics"   # the package folder, next to pyproject.toml, that holds the project's cells
    pdk = "demo"         # the PDK the project's cells are built with

    [tool.photonyx.lvs]
    references = "netlists"   # where photonyx verify finds the cells' reference netlists (default: references)

    [tool.photonyx.lvs.port_symmetries]
    mmi2x2 = [["o2", "o1", "o4", "o3"]]   # permutations of a component's ports that leave it unchanged

    [tool.photonyx.lvs.severity]
    near_misses = "warning"   # a level per check category: "error", "warning" or "ignore"

``SETTINGS`` is read once, when this module is imported, from the project that
``find_tessel_project_dir()`` finds from the working directory of that moment. Outside any project it
holds the defaults (``name`` "pics", no PDK), so the host imports anywhere; commands that need a
project ask ``find_tessel_project_dir()`` themselves and fail there with a clear message. A project
whose ``pyproject.toml`` cannot be read does not stop the import either (``--help`` never needs the
project): ``SETTINGS`` then holds the defaults and, in ``error``, the ``ProjectConfigError``, which
``find_tessel_project_dir()`` raises again for every command that needs the project.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    import tomli as tomllib  # type: ignore[no-redef]

PYPROJECT = "pyproject.toml"
DEFAULT_NAME = "pics"

__all__ = [
    "DEFAULT_NAME",
    "LvsSettings",
    "PYPROJECT",
    "PdkSettings",
    "ProjectConfigError",
    "ProjectNotFoundError",
    "SETTINGS",
    "Settings",
    "find_tessel_project_dir",
    "load_lvs_settings",
    "load_settings",
]


class ProjectNotFoundError(FileNotFoundError):
    """No directory from the start directory up to the root holds a photonyx project."""


class ProjectConfigError(ValueError):
    """A ``pyproject.toml`` met on the way cannot be read, or its ``[tool.photonyx]`` table is wrong."""


@dataclass
class PdkSettings:
    name: str | None = None


@dataclass
class Settings:
    name: str = DEFAULT_NAME
    pdk: PdkSettings = field(default_factory=PdkSettings)
    project_dir: str | None = None
    """The directory the settings were read from; None when they are the defaults."""
    error: ProjectConfigError | None = None
    """Why the project's settings could not be read at import, when they could not: the defaults
    stand in for them."""


def _read_pyproject(path: str) -> dict[str, Any]:
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        raise ProjectConfigError(f"malformed {path}: {e}") from e
    except OSError as e:
        raise ProjectConfigError(f"cannot read {path}: {e}") from e


def _photonyx_table(path: str) -> dict[str, Any] | None:
    tool = _read_pyproject(path).get("tool")
    if not isinstance(tool, dict) or "photonyx" not in tool:
        return None
    table = tool["photonyx"]
    if not isinstance(table, dict):
        raise ProjectConfigError(f"malformed {path}: [tool.photonyx] must be a table")
    return table


def find_tessel_project_dir() -> str:
    """The current project's directory: the first directory, from the working directory upwards,
    whose ``pyproject.toml`` has a ``[tool.photonyx]`` table.

    Walks up on every call, so it follows changes of the working directory. A ``pyproject.toml``
    without that table (another Python project on the way) is passed over; one that cannot be parsed
    stops the walk with ``ProjectConfigError`` naming it, since it might be the project's own.
    """
    start = os.getcwd()
    here = start
    while True:
        candidate = os.path.join(here, PYPROJECT)
        if os.path.isfile(candidate) and _photonyx_table(candidate) is not None:
            return here
        parent = os.path.dirname(here)
        if parent == here:
            raise ProjectNotFoundError(
                f"no photonyx project found from {start}: no {PYPROJECT} with a [tool.photonyx] "
                "table there or in any parent directory"
            )
        here = parent


def _text_setting(table: dict[str, Any], key: str, path: str, table_name: str = "[tool.photonyx]") -> str | None:
    value = table.get(key)
    if value is None:
        return None
    if not isinstance(value, str) or not value:
        raise ProjectConfigError(
            f"malformed {path}: {table_name} {key} must be a non-empty string, got {value!r}"
        )
    return value


def load_settings(project_dir: str) -> Settings:
    """The settings of the project in ``project_dir``: ``name`` defaults to "pics", ``pdk`` to none.
    Keys other than ``name`` and ``pdk`` are left for other tools."""
    path = os.path.join(project_dir, PYPROJECT)
    table = _photonyx_table(path)
    if table is None:
        raise ProjectConfigError(f"{path} has no [tool.photonyx] table")
    name = _text_setting(table, "name", path) or DEFAULT_NAME
    pdk = _text_setting(table, "pdk", path)
    return Settings(name=name, pdk=PdkSettings(name=pdk), project_dir=os.path.abspath(project_dir))


@dataclass
class LvsSettings:
    references: str | None = None
    """The folder of the reference netlists, relative to the project's folder; None: ``references``."""
    severity: dict[str, str] = field(default_factory=dict)
    """``[tool.photonyx.lvs.severity]``: category key -> level, as written (the check knows which
    keys and levels there are)."""
    port_symmetries: dict[str, list[list[str]]] = field(default_factory=dict)
    """Component -> permutations of its ports that leave it unchanged (for its ports in their order,
    the port each one becomes), for every check of the project."""


def _port_symmetries(lvs: dict[str, Any], path: str) -> dict[str, list[list[str]]]:
    table = lvs.get("port_symmetries", {})
    where = "[tool.photonyx.lvs.port_symmetries]"
    if not isinstance(table, dict):
        raise ProjectConfigError(f"malformed {path}: {where} must be a table of component = [[port, ...], ...]")
    for component, permutations in table.items():
        if not (isinstance(permutations, list)
                and all(isinstance(p, list) and all(isinstance(port, str) for port in p) for p in permutations)):
            raise ProjectConfigError(
                f"malformed {path}: {where} {component} must be a list of port lists, got {permutations!r}")
    return table


def load_lvs_settings(project_dir: str) -> LvsSettings:
    """The checks' settings of the project in ``project_dir``: its ``[tool.photonyx.lvs]`` table, read
    now (so that a command sees the file as it is when it runs). Keys other than ``references`` and
    ``port_symmetries`` and ``severity`` are left for other tools; a table or a value of the wrong kind is a
    ``ProjectConfigError``."""
    path = os.path.join(project_dir, PYPROJECT)
    table = _photonyx_table(path)
    if table is None:
        raise ProjectConfigError(f"{path} has no [tool.photonyx] table")
    lvs = table.get("lvs", {})
    if not isinstance(lvs, dict):
        raise ProjectConfigError(f"malformed {path}: [tool.photonyx] lvs must be a table")
    severity = lvs.get("severity", {})
    if not isinstance(severity, dict):
        raise ProjectConfigError(f"malformed {path}: [tool.photonyx.lvs] severity must be a table")
    for key, level in severity.items():
        if not isinstance(level, str):
            raise ProjectConfigError(
                f"malformed {path}: [tool.photonyx.lvs.severity] {key} must be a string, got {level!r}")
    return LvsSettings(references=_text_setting(lvs, "references", path, "[tool.photonyx.lvs]"),
                       port_symmetries=_port_symmetries(lvs, path), severity=dict(severity))


def _settings_at_import() -> Settings:
    try:
        return load_settings(find_tessel_project_dir())
    except ProjectNotFoundError:
        return Settings()
    except ProjectConfigError as e:
        return Settings(error=e)


SETTINGS = _settings_at_import()
