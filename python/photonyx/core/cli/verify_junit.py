"""The results of ``photonyx verify`` as JUnit XML, the form CI systems read test results in: one
``testsuite`` named "photonyx verify" and one ``testcase`` per cell.

    <testsuites name="photonyx verify">
      <testsuite name="photonyx verify" tests="5" failures="1" errors="0" skipped="3" time="2.417" ...>
        <properties>...</properties>
        <testcase classname="" name="gap_link" time="0.412">
          <failure message="5 mismatches" type="mismatch">Width Mismatches: Width Mismatch between ...
    ...</failure>
          <system-out>report: /p/build/lvs/gap_link.lyrdb ...</system-out>
        </testcase>
        <testcase classname="filters" name="lattice_filter" time="0.3"><skipped message="no reference"/></testcase>
      </testsuite>
    </testsuites>

A test case's ``classname`` is the folder of the cell's source below the project's cell folder ("" at
its top), ``name`` the cell and ``time`` the check's seconds. A cell with mismatches has a
``failure`` with one line per item (its category and texts), a cell that could not be checked an
``error`` with its one-line error, a cell without a reference is ``skipped`` (a ``failure`` with
``--require-references``); an unchanged cell stands as its last result did, and a cell the run did
not reach (interrupted) is ``skipped``. The document is the run's report (``verify_report.json``).
"""

from __future__ import annotations

import os
import re
import xml.etree.ElementTree as ET
from typing import Any

from photonyx.core.cli import output_files

__all__ = ["SUITE_NAME", "junit_xml", "write_junit"]

SUITE_NAME = "photonyx verify"

# What XML 1.0 cannot hold at all, not even escaped: most control characters, lone surrogates and
# the two non-characters at the end of the BMP.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def _text(value: Any) -> str:
    return _NOT_XML.sub(lambda m: f"\\x{ord(m[0]):02x}" if ord(m[0]) < 0x100 else f"\\u{ord(m[0]):04x}", str(value))


def _plural(n: int, one: str, many: str) -> str:
    return f"{n} {one if n == 1 else many}"


def _item_lines(cell: dict[str, Any]) -> str:
    return "\n".join(f"{item['category']}: {'; '.join(item['texts'])}" for item in cell.get("items") or [])


def _files(cell: dict[str, Any]) -> str:
    lines = [f"{label}: {cell[key]}" for label, key in (("reference", "reference"), ("report", "report"),
                                                          ("layout", "layout"), ("log", "log")) if cell.get(key)]
    if cell.get("report") and cell.get("layout"):
        lines.append(f"view: klayout {cell['layout']} -m {cell['report']}")
    return "\n".join(lines)


def _case(suite: ET.Element, cell: dict[str, Any], require_references: bool) -> str:
    """Adds the cell's test case; returns what it counts as: passed, failure, error or skipped."""
    seconds = cell.get("seconds")
    case = ET.SubElement(suite, "testcase", classname=_text(cell.get("folder") or ""), name=_text(cell["name"]),
                         time=f"{seconds or 0.0:.3f}")
    status = cell["status"]
    shown = cell.get("last_status") if status == "unchanged" else status
    outcome = "passed"
    if shown == "mismatch":
        mismatches = cell.get("mismatches") or 0
        failure = ET.SubElement(case, "failure", message=_plural(mismatches, "mismatch", "mismatches"),
                                type="mismatch")
        failure.text = _text(_item_lines(cell))
        outcome = "failure"
    elif shown == "error":
        error = cell.get("error") or {}
        message = " ".join(line.strip() for line in str(error.get("message", "")).splitlines() if line.strip())
        kind = str(error.get("type", "")).rsplit(".", 1)[-1]
        element = ET.SubElement(case, "error", message=_text(f"{kind}: {message}"), type=_text(kind))
        element.text = _text(f"{kind}: {message}" + (f"\nlog: {cell['log']}" if cell.get("log") else ""))
        outcome = "error"
    elif shown == "interrupted":
        ET.SubElement(case, "error", message="interrupted", type="interrupted")
        outcome = "error"
    elif shown == "no_reference":
        if require_references:
            failure = ET.SubElement(case, "failure", message="no reference", type="no_reference")
            failure.text = "no reference netlist for this cell (--require-references)"
            outcome = "failure"
        else:
            ET.SubElement(case, "skipped", message="no reference")
            outcome = "skipped"
    elif shown == "not_checked":
        ET.SubElement(case, "skipped", message="not checked: the run ended before this cell")
        outcome = "skipped"
    out = _files(cell)
    if status == "unchanged":
        out = "unchanged: the result of an earlier check of the same inputs\n" + out
    if out:
        ET.SubElement(case, "system-out").text = _text(out)
    return outcome


def junit_xml(document: dict[str, Any]) -> str:
    """The report ``document`` (verify_report.json's) as a JUnit XML text."""
    root = ET.Element("testsuites", name=SUITE_NAME)
    suite = ET.SubElement(root, "testsuite", name=SUITE_NAME)
    properties = ET.SubElement(suite, "properties")
    for name in ("root", "pdk", "references_dir", "report_dir", "outcome"):
        if document.get(name) is not None:
            ET.SubElement(properties, "property", name=name, value=_text(document[name]))
    require = bool(document.get("arguments", {}).get("require_references"))
    counted = {"passed": 0, "failure": 0, "error": 0, "skipped": 0}
    for cell in document["cells"]:
        counted[_case(suite, cell, require)] += 1
    if document.get("unused_references"):
        lines = [f"reference file {u['path']} {u['why']}" for u in document["unused_references"]]
        ET.SubElement(suite, "system-err").text = _text("\n".join(lines))
    totals = {"tests": str(len(document["cells"])), "failures": str(counted["failure"]),
              "errors": str(counted["error"]), "skipped": str(counted["skipped"]),
              "time": f"{document.get('duration_seconds') or 0.0:.3f}"}
    suite.attrib.update(totals)
    suite.set("timestamp", _text(document.get("started") or ""))
    ET.indent(root)
    return '<?xml version="1.0" encoding="utf-8"?>\n' + ET.tostring(root, encoding="unicode") + "\n"


def write_junit(document: dict[str, Any], path: str | os.PathLike[str]) -> None:
    """Writes ``junit_xml(document)`` to ``path`` (UTF-8, folders made): a regular file replaced whole,
    anything else (a device, a FIFO, a link) written through (``output_files``)."""
    output_files.write_text(path, junit_xml(document))
