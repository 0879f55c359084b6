"""A reference netlist generated from a layout: the layout's own record, as the check extracts it,
written in the reference netlist format, so that a designer starts from what the layout holds and
edits it into what it should hold. It records the layout as it is, mistakes included: checked
against the same layout it gives no Unknown or Missing item, which says nothing about whether the
layout is right. ``layout_warnings`` says what the full check finds in the layout on its own (open
ports, near misses, ...), which such a reference would hide.

The record is the one ``optical_lvs`` compares (``PHOTONYX_LVS_DUMP``, which writes it): named
instances with their components, nets with unnamed instances dissolved, and the cell's ports, with
both ports of a joint of two cell ports (``with_every_cell_port``).

    with recorded() as records:       # around a check that runs anyway
        db = optical_lvs(cell, ref)
    write_reference(with_every_cell_port(records.layout(), cell), "ref.yml", cell=cell.name)

    write_reference(layout_record(cell), "ref.yml", cell=cell.name)   # without a reference
    record, db = layout_check(cell)                                     # the same, and the full check
    for line in layout_warnings(db): print(line)
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import yaml

import photonyx
from photonyx.core.cli import output_files
from photonyx.core.lvs import optical_lvs
from photonyx.core.lvs_checks import CATEGORIES, full_optical_lvs

__all__ = ["DUMP_VARIABLE", "LAYOUT_CATEGORIES", "Records", "layout_check", "layout_record", "layout_warnings",
           "recorded", "reference_text", "with_every_cell_port", "write_reference"]

DUMP_VARIABLE = "PHOTONYX_LVS_DUMP"

_EMPTY_REFERENCE = "instances: {}\nnets: []\n"

LAYOUT_CATEGORIES = ("name_conflicts", "width_mismatches", "near_misses", "open_ports")
"""The keys of the categories that the full check finds in a layout on its own, whatever the
reference says: a reference written from the layout records them as they are."""


class Records:
    """The records of the checks run inside ``recorded()``: the last check's, once it has run, to
    be read inside the block."""

    def __init__(self, path: Path):
        self._path = path

    def layout(self) -> dict[str, Any]:
        """The layout record of the last check: ``instances``, ``nets``, ``ports``."""
        if not self._path.exists():
            raise RuntimeError("no check has run: there is no layout record")
        with self._path.open(encoding="utf-8") as stream:
            if self._path.suffix == ".json":
                return json.load(stream)["layout"]
            return yaml.load(stream, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))["layout"]


@contextlib.contextmanager
def recorded() -> Iterator[Records]:
    """Within the block, each ``optical_lvs`` call writes its records where ``Records`` reads
    them: a JSON file of the block's own (a YAML dump of 10^5 instances takes seconds), or the file
    the user asked for with ``PHOTONYX_LVS_DUMP``, which is then written as asked."""
    asked = os.environ.get(DUMP_VARIABLE)
    if asked:
        yield Records(Path(asked))
        return
    with tempfile.TemporaryDirectory(prefix="photonyx-lvs-") as folder:
        os.environ[DUMP_VARIABLE] = str(Path(folder) / "records.json")
        try:
            yield Records(Path(os.environ[DUMP_VARIABLE]))
        finally:
            if asked is None:
                os.environ.pop(DUMP_VARIABLE, None)
            else:
                os.environ[DUMP_VARIABLE] = asked


def with_every_cell_port(record: dict[str, Any], cell: Any) -> dict[str, Any]:
    """The record with an entry for every port of ``cell``: the record holds one entry per net, so
    of two cell ports joined to each other (``{o5: o6}``) it names only the first; the other one's
    entry (``{o6: o5}``) is added right after it. A partner is a cell port when ``cell.ports`` has a
    port of that name."""
    ports = record.get("ports")
    if not isinstance(ports, list):
        return record
    names = {port.name for port in cell.ports}
    keys = {key for entry in ports if isinstance(entry, dict) for key in entry}
    every = []
    for entry in ports:
        every.append(entry)
        if not isinstance(entry, dict):
            continue
        for port, partner in entry.items():
            if isinstance(partner, str) and partner in names and partner not in keys and partner != port:
                every.append({partner: port})
                keys.add(partner)
    return {**record, "ports": every}


def layout_record(cell: Any) -> dict[str, Any]:
    """The layout record of ``cell``, extracted by a check against an empty reference, with every
    cell port (``with_every_cell_port``)."""
    with tempfile.TemporaryDirectory(prefix="photonyx-lvs-") as folder:
        empty = Path(folder) / "empty.yml"
        empty.write_text(_EMPTY_REFERENCE, encoding="utf-8")
        with recorded() as records:
            optical_lvs(cell, empty)
            return with_every_cell_port(records.layout(), cell)


def layout_check(cell: Any, **options: Any) -> tuple[dict[str, Any], Any]:
    """The layout record of ``cell`` as ``layout_record`` gives it, and the report database of the
    full check against an empty reference (``full_optical_lvs`` with ``options``), in one run."""
    with tempfile.TemporaryDirectory(prefix="photonyx-lvs-") as folder:
        empty = Path(folder) / "empty.yml"
        empty.write_text(_EMPTY_REFERENCE, encoding="utf-8")
        with recorded() as records:
            db = full_optical_lvs(cell, empty, **options)
            return with_every_cell_port(records.layout(), cell), db


def layout_warnings(db: Any) -> list[str]:
    """One line for each category of ``LAYOUT_CATEGORIES`` that holds items in the report
    database, in the table's order: "warning: the layout has 4 items in Open Ports; the reference
    records them as they are"."""
    counts: dict[str, int] = {}
    for category in db.each_category():
        counts[category.name()] = counts.get(category.name(), 0) + category.num_items()
    lines = []
    for c in CATEGORIES:
        count = counts.get(c.name, 0)
        if c.key in LAYOUT_CATEGORIES and count:
            items = f"{count} item{'s' if count != 1 else ''}"
            lines.append(f"warning: the layout has {items} in {c.name}; the reference records them as they are")
    return lines


def reference_text(record: dict[str, Any], *, cell: str) -> str:
    """The reference netlist file of the layout record of ``cell``: a header that says what each
    entry holds, then ``instances``, ``nets`` and ``ports``, one entry per line."""
    header = [
        f"# Reference netlist of the cell {cell}, written from its layout by photonyx {photonyx.__version__}",
        "# (photonyx lvs --write-reference). It holds what the layout holds, as it is, mistakes included:",
        "# it says nothing about whether the layout is right. Edit it into what the layout should hold.",
        "#",
        "# instances: each named instance with the component (cell) it places; unnamed instances are",
        "#   dissolved into the nets they connect.",
        "# nets: each connection between two instance ports, as 'instance,port'; ERROR_NO_CONNECTION",
        "#   stands for a partner that is not exactly one port (a port that meets nothing, or a net of",
        "#   three or more ports).",
        "# ports: each port of the cell with the port it joins (two cell ports joined to each other name",
        "#   each other).",
    ]
    lines = []
    for key, empty in (("instances", "{}"), ("nets", "[]"), ("ports", "[]")):
        if key not in record:
            continue
        value = record[key]
        lines.append(f"{key}:" + ("" if value else f" {empty}"))
        if isinstance(value, dict):
            for name, entry in value.items():
                key_text = _scalar(name)
                # YAML takes a key on the entry's line only up to 1024 characters
                lines += [f"  {key_text}: {_flow(entry)}"] if len(key_text) < 1000 else [
                    f"  ? {key_text}", f"  : {_flow(entry)}"]
        else:
            lines += [f"- {_flow(entry)}" for entry in value]
    return "\n".join(header + lines) + "\n"


# One line per entry, in flow style, as a hand-written reference reads: a name that YAML 1.1 reads
# as a text stands plain, any other text single-quoted; what neither can hold (line breaks, characters
# YAML does not print) PyYAML's emitter writes. Far faster than the emitter for 10^5 entries.
_PLAIN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_NOT_A_TEXT = {"yes", "no", "true", "false", "on", "off", "null", "y", "n"}  # YAML 1.1 reads these otherwise
# printable, without the line breaks U+2028 and U+2029 and the byte order mark
_UNQUOTABLE = re.compile("[^\t\x20-\x7e\xa0-\u2027\u202a-\ud7ff\ue000-\ufefe\uff00-\ufffd\U00010000-\U0010ffff]")


def _scalar(value: Any) -> str:
    if isinstance(value, str):
        if _PLAIN.match(value) and value.lower() not in _NOT_A_TEXT:
            return value
        if not _UNQUOTABLE.search(value):
            return "'" + value.replace("'", "''") + "'"
    # double-quoted where it has to quote: escapes, no folding of line breaks
    style = '"' if isinstance(value, str) else None
    return yaml.safe_dump([value], default_flow_style=True, default_style=style, allow_unicode=True,
                          width=1_000_000).strip()[1:-1]


def _flow(value: Any) -> str:
    if isinstance(value, dict):
        return "{" + ", ".join(f"{_scalar(k)}: {_flow(v)}" for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(_flow(v) for v in value) + "]"
    return _scalar(value)


def write_reference(record: dict[str, Any], path: str | os.PathLike[str], *, cell: str,
                    overwrite: bool = False) -> Path:
    """Writes ``reference_text`` of the record to ``path`` (folders made) and returns the path.
    Whatever is there (a file, a link, even one that leads nowhere) is kept, with FileExistsError,
    unless ``overwrite``: it may be a reference written by hand. A regular file is replaced whole,
    anything else written through (``output_files``)."""
    out = Path(path)
    if os.path.lexists(out) and not overwrite:
        raise FileExistsError(f"{out} exists; give another path, or allow replacing it (--overwrite)")
    output_files.write_text(out, reference_text(record, cell=cell))
    return out
