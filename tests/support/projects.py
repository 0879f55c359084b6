"""A project as the host finds it: a folder whose pyproject.toml has a [tool.photonyx] table."""

from __future__ import annotations

from pathlib import Path


def write_pyproject(root: Path, name: str = "pics", pdk: str | None = None, *, table: str | None = None) -> Path:
    """Writes ``root/pyproject.toml`` (making ``root``) and returns its path. The [tool.photonyx]
    table names the package folder of the project's cells and, unless ``pdk`` is None, the PDK;
    ``table`` gives the table's lines verbatim instead, for settings the host must refuse."""
    if table is None:
        table = f'name = "{name}"' + (f'\npdk = "{pdk}"' if pdk is not None else "")
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    path = root / "pyproject.toml"
    path.write_text(f"[tool.photonyx]\n{table}\n", encoding="utf-8")
    return path
