"""The core's checked-in Unicode tables against the unicodedata of the Python running the tests.

The core reads Python's view of characters (what repr() escapes, the digits and spaces int() and
float() take) from src/core/common/unicode_tables.inc. Module builds write that file anew with
their own Python; the core built alone (scripts/test.sh's CTest build, whose yaml_dump
test_differential.py runs against this PyYAML) uses the checked-in one. When this Python has
another Unicode version, that build escapes and reads texts as another Python would, and this
test says how to write the file again.
"""
import importlib.util
import os
import sys
import unicodedata

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GENERATOR = os.path.join("src", "core", "common", "gen_unicode_tables.py")
TABLES = os.path.join("src", "core", "common", "unicode_tables.inc")


def _generator():
    spec = importlib.util.spec_from_file_location("gen_unicode_tables", os.path.join(ROOT, GENERATOR))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_checked_in_tables_are_this_pythons():
    with open(os.path.join(ROOT, TABLES), encoding="utf-8") as f:
        checked_in = f.read()
    written = _generator().render()
    # The first line names the Python that wrote the file: any Python of one Unicode version writes
    # the same tables.
    head, _, tables = checked_in.partition("\n")
    if tables == written.partition("\n")[2]:
        return
    regenerate = "regenerate it with this Python:\n    cd %s && %s %s > %s" % (ROOT, sys.executable, GENERATOR, TABLES)
    version = "Unicode %s" % unicodedata.unidata_version
    if version not in head:
        pytest.fail("%s was written for another Unicode version (%s), this Python %s has %s; %s"
                    % (TABLES, head.lstrip("/ "), sys.version.split()[0], version, regenerate), pytrace=False)
    pytest.fail("%s differs from what %s writes for %s; %s" % (TABLES, GENERATOR, version, regenerate), pytrace=False)
