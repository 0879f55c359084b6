"""The C++ layers hold by their includes: a source file's folder under src/ says what it may include.

  core-pure      src/core/** includes no nanobind header, no Python.h, nothing of src/host or src/modules;
  core-order     core/common includes only core/common; core/yaml core/common and core/yaml; core/lvs
                 those and core/lvs; core/batch (with core/cli, the folder it grows from) core/common and
                 itself; a core folder without a rule here is refused until it gets one;
  host-modules   src/host/** includes nothing of src/modules;
  module-module  a module (src/modules/<m>/) includes no file of another module, nor one beside them;
  cpython        src/modules/** makes no raw CPython API call (Py<Upper>...( outside comments and
                 string literals): what a module needs of Python goes through the host facade.

Includes are read as the compiler reads them: "..." first beside the including file, then from src/;
<...> from src/ only. An include named by a macro (#include SOME_MACRO) cannot be followed and is
not checked. Every finding names its file and line and the rule it breaks.
"""

from __future__ import annotations

import posixpath
import re
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[1] / "src"
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp"}
LAYER_ROOTS = {"core", "host", "modules"}

# The core folders each core folder may include. core/cli and core/batch are one layer: the batch
# layer is being made from core/cli, and until that is done files of either name the other.
CORE_LAYERS = {
    "common": {"common"},
    "yaml": {"common", "yaml"},
    "lvs": {"common", "yaml", "lvs"},
    "batch": {"common", "batch", "cli"},
    "cli": {"common", "batch", "cli"},
}
RULES = ("core-pure", "core-order", "host-modules", "module-module", "cpython")

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:<([^>\n]*)>|"([^"\n]*)")', re.M)
CPYTHON_CALL = re.compile(r"\bPy[A-Z][A-Za-z_]*\s*\(")
RAW_PREFIX = re.compile(r"(?<![A-Za-z0-9_])(?:u8|u|U|L)?R$")
RAW_DELIMITER = re.compile(r'[^()\\\s"]{0,16}\(')
IDENTIFIER_CHARS = re.compile(r"[A-Za-z0-9_]")
SPECIAL = re.compile(r"""//|/\*|["']""")  # where a comment or a literal may start


@dataclass(frozen=True)
class Violation:
    path: str  # below src/
    line: int
    rule: str
    message: str

    def __str__(self) -> str:
        return f"src/{self.path}:{self.line}: {self.rule}: {self.message}"


def blank(text: str, literals: bool) -> str:
    """`text` with every comment made spaces and, with `literals`, the inside of every string and
    character literal too; line breaks stay, so each line keeps its number."""
    out = list(text)
    n = len(text)

    def clear(start: int, end: int) -> None:
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = " "

    def quoted_end(i: int, quote: str) -> int:
        # A literal ends at its closing quote; one left open ends at the line's end, as the
        # compiler gives up there too.
        k = i + 1
        while k < n and text[k] != quote and text[k] != "\n":
            k += 2 if text[k] == "\\" else 1
        return min(k, n)

    i = 0
    while (start := SPECIAL.search(text, i)) is not None:
        i = start.start()
        c = text[i]
        if text.startswith("//", i):
            k = i
            while k < n and text[k] != "\n":
                # A backslash at the end of the line carries the comment onto the next one.
                k += 2 if text[k] == "\\" and text.startswith("\n", k + 1) else 1
            clear(i, k)
            i = k
        elif text.startswith("/*", i):
            k = text.find("*/", i + 2)
            k = n if k < 0 else k + 2
            clear(i, k)
            i = k
        elif c == '"' and (delimiter := raw_delimiter(text, i)) is not None:
            body = i + 2 + len(delimiter)
            close = text.find(")" + delimiter + '"', body)
            if literals:
                clear(body, n if close < 0 else close)
            i = n if close < 0 else close + len(delimiter) + 2
        elif c == '"':
            k = quoted_end(i, '"')
            if literals:
                clear(i + 1, k)
            i = k + 1
        elif c == "'" and is_digit_separator(text, i):
            i += 1
        else:  # a character literal
            k = quoted_end(i, "'")
            if literals:
                clear(i + 1, k)
            i = k + 1
    return "".join(out)


def raw_delimiter(text: str, i: int) -> str | None:
    """The delimiter of the raw string literal (R"x(...)x") whose opening quote is at `i`, or None."""
    if not RAW_PREFIX.search(text, max(0, i - 3), i):
        return None
    m = RAW_DELIMITER.match(text, i + 1)
    return m.group(0)[:-1] if m else None


def is_digit_separator(text: str, i: int) -> bool:
    """Whether the ' at `i` separates digits (1'000'000): the word before it is a number."""
    k = i
    while k > 0 and IDENTIFIER_CHARS.match(text[k - 1]):
        k -= 1
    return k < i and text[k].isdigit()


def line_of(text: str, offset: int) -> int:
    return text.count("\n", 0, offset) + 1


def resolve(includer: str, target: str, quoted: bool, exists: Callable[[str], bool]) -> str | None:
    """The file below src/ that an include names, or None for one outside our sources."""
    if quoted:
        beside = posixpath.normpath(posixpath.join(posixpath.dirname(includer), target))
        if not beside.startswith("../") and exists(beside):
            return beside
    rooted = posixpath.normpath(target)
    return rooted if rooted.split("/")[0] in LAYER_ROOTS else None


def include_violations(path: str, target: str, resolved: str | None, line: int) -> list[Violation]:
    parts = path.split("/")
    into = resolved.split("/") if resolved else []
    found: list[Violation] = []

    def broke(rule: str, message: str) -> None:
        found.append(Violation(path, line, rule, message))

    if parts[0] == "core":
        if target.startswith("nanobind/") or posixpath.basename(target) == "Python.h":
            broke("core-pure", f"includes {target}: the core holds no Python")
        if into[:1] in (["host"], ["modules"]):
            broke("core-pure", f"includes {resolved}: the core includes nothing of the host facade or the modules")
        if into[:1] == ["core"]:
            layer = parts[1] if len(parts) > 2 else None
            other = into[1] if len(into) > 2 else None
            allowed = CORE_LAYERS.get(layer or "")
            if allowed is None:
                where = f"core/{layer}" if layer else "a file directly in core/"
                broke("core-order", f"includes {resolved}, but {where} has no rule of what it may include")
            elif other not in allowed:
                may = ", ".join(f"core/{name}" for name in sorted(allowed))
                broke("core-order", f"includes {resolved}: core/{layer} may include only {may}")
    elif parts[0] == "host":
        if into[:1] == ["modules"]:
            broke("host-modules", f"includes {resolved}: the host facade includes nothing of the modules")
    elif parts[0] == "modules":
        own = parts[1] if len(parts) > 2 else None
        if into[:1] == ["modules"] and (len(into) < 3 or into[1] != own):
            broke("module-module", f"includes {resolved}: a module includes no other module's files; "
                                   "what two share lives in the core or the host facade")
    return found


def check_source(path: str, text: str, exists: Callable[[str], bool] = lambda _: False) -> list[Violation]:
    """Every rule a source file at `path` (below src/) with the contents `text` breaks."""
    found: list[Violation] = []
    code = blank(text, literals=False)
    for m in INCLUDE.finditer(code):
        target = m.group(1) if m.group(1) is not None else m.group(2)
        resolved = resolve(path, target, m.group(2) is not None, exists)
        found += include_violations(path, target, resolved, line_of(code, m.start()))
    if path.startswith("modules/"):
        bare = blank(text, literals=True)
        for m in CPYTHON_CALL.finditer(bare):
            name = m.group(0).rstrip("( \t\n")
            found.append(Violation(path, line_of(bare, m.start()), "cpython",
                                   f"calls {name}(): a module goes through the host facade for Python"))
    return found


def sources(src: Path) -> list[Path]:
    return sorted(p for p in src.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def check_tree(src: Path) -> list[Violation]:
    def exists(relative: str) -> bool:
        return (src / relative).is_file()

    found: list[Violation] = []
    for p in sources(src):
        found += check_source(p.relative_to(src).as_posix(), p.read_text(encoding="utf-8"), exists)
    return found


@pytest.fixture(scope="module")
def violations() -> list[Violation]:
    return check_tree(SRC)


def test_the_checker_reads_the_sources():
    # A wrong path or a pattern that matches nothing would make every rule below pass.
    files = sources(SRC)
    includes = sum(len(INCLUDE.findall(p.read_text(encoding="utf-8"))) for p in files)
    assert {p.relative_to(SRC).parts[0] for p in files} == LAYER_ROOTS
    assert len(files) > 50 and includes > 300, (len(files), includes)


@pytest.mark.parametrize("rule", RULES)
def test_the_sources_keep_the_rule(rule, violations):
    broken = [v for v in violations if v.rule == rule]
    assert not broken, f"{len(broken)} breaks of {rule}:\n" + "\n".join(map(str, broken))


# (path below src/, contents, the (line, rule) of each finding). Each case shows what the checker
# must find or pass by; several would pass a checker that reads text without telling code apart.
CASES = [
    ("core/yaml/a.cpp",
     '#include "core/yaml/input.hpp"\n#include "core/common/value.hpp"\n#include <yaml.h>\n#include <vector>\n', []),
    ("core/yaml/a.cpp", '#include "core/lvs/record.hpp"\n#include "core/batch/run.hpp"\n',
     [(1, "core-order"), (2, "core-order")]),
    ("core/common/a.hpp", '#include "core/common/value.hpp"\n#include "core/yaml/errors.hpp"\n', [(2, "core-order")]),
    ("core/lvs/a.cpp",
     '#include "core/yaml/reader.hpp"\n#include "core/lvs/record.hpp"\n#include "core/cli/paths.hpp"\n',
     [(3, "core-order")]),
    ("core/batch/a.cpp",
     '#include "core/cli/natural_order.hpp"\n#include "core/common/errors.hpp"\n#include "core/lvs/record.hpp"\n',
     [(3, "core-order")]),
    ("core/cli/a.cpp", '#include "core/batch/queue.hpp"\n#include "core/yaml/reader.hpp"\n', [(2, "core-order")]),
    ("core/geometry/a.cpp", '#include "core/common/value.hpp"\n#include <cmath>\n', [(1, "core-order")]),
    ("core/common/a.cpp",
     '#include <nanobind/nanobind.h>\n#include <Python.h>\n#include "host/errors.hpp"\n'
     '#include <modules/lvs/report.hpp>\n#include <python3.11/Python.h>\n#include "nanobind/stl/string.h"\n',
     [(1, "core-pure"), (2, "core-pure"), (3, "core-pure"), (4, "core-pure"), (5, "core-pure"), (6, "core-pure")]),
    # Commented out, in a block comment, after the include: none of these is an include.
    ("core/common/a.cpp",
     '// #include "host/errors.hpp"\n/* a note:\n#include "modules/lvs/report.hpp"\n*/\n'
     '#include "core/common/value.hpp"  // not "host/x.hpp"\n', []),
    ("core/yaml/a.cpp", '  #  include   "core/lvs/record.hpp"\n', [(1, "core-order")]),
    ("core/common/a.cpp", "#include PHOTONYX_TABLES\n", []),
    ("host/a.cpp",
     '#include "core/lvs/record.hpp"\n#include "host/platform.hpp"\n#include <nanobind/nanobind.h>\n'
     '#include "modules/lvs/optical_lvs.hpp"\n', [(4, "host-modules")]),
    ("host/batch/a.cpp", "void f() { PyErr_Clear(); }\n", []),
    ("modules/lvs/a.cpp",
     '#include "modules/lvs/report.hpp"\n#include "host/layout.hpp"\n#include "core/lvs/record.hpp"\n'
     '#include "modules/assemble_library/library.hpp"\n#include "modules/shared.hpp"\n',
     [(4, "module-module"), (5, "module-module")]),
    ("modules/lvs/a.cpp",
     "int f(nb::handle h) {\n"
     "  // PyYAML (the host's) reads it; PyList_Append(x) is a comment\n"
     '  const char* s = "PyErr_Clear()";\n'
     "  if (PyUnicode_Check(h.ptr())) return 1;\n"
     "  /* PyObject_Call(\n"
     "   */ return Py_TYPE(h.ptr()) != nullptr && PyList_GET_SIZE (h.ptr()) > 0;\n"
     "}\n",
     [(4, "cpython"), (6, "cpython")]),
    # A digit separator, a quote as a character, a raw string and a continued comment are no
    # literals or comments that hide or unhide a call.
    ("modules/lvs/a.cpp", "long n = 1'000; long m = PyLong_AsLong(o);\n", [(1, "cpython")]),
    ("modules/lvs/a.cpp", "char q = '\"'; long r = PyList_Size(o);\n", [(1, "cpython")]),
    ("modules/lvs/a.cpp", 'const char* doc = R"x(a " PyDict_New() " b)x";\nPyDict_New();\n', [(2, "cpython")]),
    ("modules/lvs/a.cpp", "// a comment \\\nPyErr_Clear();\nPyErr_Clear();\n", [(3, "cpython")]),
]


@pytest.mark.parametrize(("path", "text", "expected"), CASES)
def test_the_checker_finds_what_it_must(path, text, expected):
    assert [(v.line, v.rule) for v in check_source(path, text)] == expected


def test_the_checker_follows_includes_beside_the_file(tmp_path):
    # "..." names a file beside the including one first: these break the rules only through the
    # files they reach.
    files = {
        "core/lvs/record.hpp": "",
        "core/yaml/input.hpp": "",
        "host/errors.hpp": "",
        "modules/assemble_library/library.hpp": "",
        "core/yaml/a.cpp": '#include "input.hpp"\n#include "../lvs/record.hpp"\n#include "../../host/errors.hpp"\n',
        "modules/lvs/b.cpp": '#include "../assemble_library/library.hpp"\n#include "errors.hpp"\n',
    }
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text, encoding="utf-8")
    found = [str(v) for v in check_tree(tmp_path)]
    assert found == [
        "src/core/yaml/a.cpp:2: core-order: includes core/lvs/record.hpp: core/yaml may include only core/common, "
        "core/yaml",
        "src/core/yaml/a.cpp:3: core-pure: includes host/errors.hpp: the core includes nothing of the host facade "
        "or the modules",
        "src/modules/lvs/b.cpp:1: module-module: includes modules/assemble_library/library.hpp: a module includes no "
        "other module's files; what two share lives in the core or the host facade",
    ]


def test_blanking_keeps_the_lines():
    text = 'a /* one\ntwo */ b // three\nc "four\\" five" \'6\' R"(se\nven)" d\n'
    for literals in (False, True):
        out = blank(text, literals)
        assert len(out) == len(text) and [i for i, c in enumerate(out) if c == "\n"] == [
            i for i, c in enumerate(text) if c == "\n"
        ]
    assert blank(text, literals=True).split() == ["a", "b", "c", '"', '"', "'", "'", 'R"(', ')"', "d"]
