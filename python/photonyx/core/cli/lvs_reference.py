"""A reference netlist generated from a layout: the layout's own record, as the check extracts it,
written in the reference netlist format, so that a designer starts from what the layout holds and
edits it into what it should hold. Checked against the same layout it gives no mismatch.

The record is the one ``optical_lvs`` compares (``PHOTONYX_LVS_DUMP``, which writes it): named
instances with their components, nets with unnamed instances dissolved, and the cell's ports.

    with recorded() as records:       # around a check that runs anyway
        db = optical_lvs(cell, ref)
    write_reference(records.layout(), "ref.yml", cell=cell.name)

    write_reference(layout_record(cell), "ref.yml", cell=cell.name)   # without a reference
"""

from __future__ import annotations

import contextlib
import os
import shutil
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import yaml

import photonyx
from photonyx.core.lvs import optical_lvs

__all__ = ["DUMP_VARIABLE", "Records", "layout_record", "recorded", "reference_text", "write_reference"]

DUMP_VARIABLE = "PHOTONYX_LVS_DUMP"

_EMPTY_REFERENCE = "instances: {}\nnets: []\n"


class Records:
    """The records of the checks run inside ``recorded()``: the last check's, once it has run, to
    be read inside the block (they go with it)."""

    def __init__(self, path: Path):
        self._path = path

    def layout(self) -> dict[str, Any]:
        """The layout record of the last check: ``instances``, ``nets``, ``ports``."""
        if not self._path.exists():
            raise RuntimeError("no check has run: there is no layout record")
        with self._path.open(encoding="utf-8") as stream:
            records = yaml.load(stream, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
        return records["layout"]


@contextlib.contextmanager
def recorded() -> Iterator[Records]:
    """Within the block, each ``optical_lvs`` call writes its records where ``Records`` reads
    them. A dump the user asked for with ``PHOTONYX_LVS_DUMP`` is still written, when the block ends."""
    asked = os.environ.get(DUMP_VARIABLE)
    with tempfile.TemporaryDirectory(prefix="photonyx-lvs-") as folder:
        path = Path(folder) / "records.yml"
        os.environ[DUMP_VARIABLE] = str(path)
        try:
            yield Records(path)
        finally:
            if asked is None:
                os.environ.pop(DUMP_VARIABLE, None)
            else:
                os.environ[DUMP_VARIABLE] = asked
                if asked and path.exists():
                    shutil.copyfile(path, asked)


def layout_record(cell: Any) -> dict[str, Any]:
    """The layout record of ``cell``, extracted by a check against an empty reference."""
    with tempfile.TemporaryDirectory(prefix="photonyx-lvs-") as folder:
        empty = Path(folder) / "empty.yml"
        empty.write_text(_EMPTY_REFERENCE, encoding="utf-8")
        with recorded() as records:
            optical_lvs(cell, empty)
            return records.layout()


def reference_text(record: dict[str, Any], *, cell: str) -> str:
    """The reference netlist file of the layout record of ``cell``: a header that says what each
    entry holds, then ``instances``, ``nets`` and ``ports``, one entry per line."""
    header = [
        f"# Reference netlist of the cell {cell}, written from its layout by photonyx {photonyx.__version__}",
        "# (photonyx lvs --write-reference). Checked against that layout it gives no mismatch; edit it",
        "# into what the layout should hold.",
        "#",
        "# instances: each named instance with the component (cell) it places; unnamed instances are",
        "#   dissolved into the nets they connect.",
        "# nets: each connection between two instance ports, as 'instance,port'; ERROR_NO_CONNECTION",
        "#   stands for a partner that is not exactly one port (a port that meets nothing, or a net of",
        "#   three or more ports).",
        "# ports: each port of the cell with the port it joins.",
    ]
    body = yaml.dump(
        {key: record[key] for key in ("instances", "nets", "ports") if key in record},
        Dumper=getattr(yaml, "CSafeDumper", yaml.SafeDumper), sort_keys=False, allow_unicode=True,
        default_flow_style=None, width=100_000)
    return "\n".join(header) + "\n" + body


def write_reference(record: dict[str, Any], path: str | os.PathLike[str], *, cell: str,
                    overwrite: bool = False) -> Path:
    """Writes ``reference_text`` of the record to ``path`` (folders made) and returns the path. An
    existing file is kept, with FileExistsError, unless ``overwrite``: it may be a reference
    written by hand. The file is written whole or not at all."""
    out = Path(path)
    if out.exists() and not overwrite:
        raise FileExistsError(f"{out} exists; give another path, or allow replacing it (--overwrite)")
    out.parent.mkdir(parents=True, exist_ok=True)
    partial = out.with_name(f".{out.name}.{os.getpid()}.partial")
    try:
        partial.write_text(reference_text(record, cell=cell), encoding="utf-8")
        os.replace(partial, out)
    finally:
        partial.unlink(missing_ok=True)
    return out
