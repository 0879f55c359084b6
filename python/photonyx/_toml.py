"""TOML reading for the settings: the standard library's reader (Python 3.11+), else tomli, else a
small reader of our own that is just enough for ``pyproject.toml`` settings on Python 3.10.

The small reader understands table headers and ``key = value`` lines whose value is a string, an
integer or a boolean. It steps over every other value (arrays, inline tables, multi-line strings,
floats, dates), also when it spans lines, and leaves it out of the result, so it can find
``[tool.photonyx]`` in a real ``pyproject.toml``. It checks far less than a full TOML reader: it
reports a broken line in a table header or a key/value line, but not every malformed document.
"""

from __future__ import annotations

import re
from typing import Any

try:
    import tomllib as _tomllib
except ModuleNotFoundError:  # Python 3.10
    try:
        import tomli as _tomllib  # type: ignore[no-redef]
    except ModuleNotFoundError:
        _tomllib = None  # type: ignore[assignment]


class TomlError(ValueError):
    """The text is not TOML (as far as the reader in use can tell)."""


_BARE_KEY = r"[A-Za-z0-9_-]+"
_KEY_PART = rf'(?:{_BARE_KEY}|"[^"\\]*"|\'[^\']*\')'
_DOTTED_KEY = rf"{_KEY_PART}(?:\s*\.\s*{_KEY_PART})*"
_HEADER = re.compile(rf"^\[(\[)?\s*({_DOTTED_KEY})\s*\](\])?\s*(?:#.*)?$")
_KEY_VALUE = re.compile(rf"^({_DOTTED_KEY})\s*=\s*(.*)$")
_BASIC_STRING = re.compile(r'^"((?:[^"\\]|\\.)*)"\s*(?:#.*)?$')
_LITERAL_STRING = re.compile(r"^'([^']*)'\s*(?:#.*)?$")
_INTEGER = re.compile(r"^([+-]?[0-9](?:_?[0-9])*)\s*(?:#.*)?$")
_BOOLEAN = re.compile(r"^(true|false)\s*(?:#.*)?$")
_ESCAPES = {"b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r", '"': '"', "\\": "\\"}


def _split_key(key: str) -> list[str]:
    return [part.strip().strip("\"'") for part in re.findall(_KEY_PART, key)]


def _unescape(text: str, lineno: int) -> str:
    def one(m: re.Match[str]) -> str:
        code = m.group(1)
        if code[0] in "uU":
            return chr(int(code[1:], 16))
        if code in _ESCAPES:
            return _ESCAPES[code]
        raise TomlError(f"line {lineno}: unknown escape \\{code}")

    return re.sub(r"\\(u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8}|.)", one, text)


def _skip_value(text: str) -> tuple[int, str | None]:
    """Scans a value that the small reader leaves out: returns the bracket depth still open at the end
    of the line and the delimiter of a multi-line string still open (or None)."""
    depth = 0
    i = 0
    while i < len(text):
        c = text[i]
        if c == "#":
            break
        if text.startswith('"""', i) or text.startswith("'''", i):
            delim = text[i : i + 3]
            end = text.find(delim, i + 3)
            if end < 0:
                return depth, delim
            i = end + 3
            continue
        if c in "\"'":
            end = i + 1
            while end < len(text) and text[end] != c:
                end += 2 if c == '"' and text[end] == "\\" else 1
            if end >= len(text):
                raise TomlError(f"unterminated string in {text!r}")
            i = end + 1
            continue
        if c in "[{":
            depth += 1
        elif c in "]}":
            depth -= 1
        i += 1
    return depth, None


def _small_loads(text: str) -> dict[str, Any]:
    doc: dict[str, Any] = {}
    table = doc
    depth = 0  # brackets still open by a value being skipped
    open_string: str | None = None
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if open_string is not None:
            end = line.find(open_string)
            if end < 0:
                continue
            d, open_string = _skip_value(line[end + 3 :])
            depth += d
            continue
        if depth > 0:
            d, open_string = _skip_value(line)
            depth += d
            continue
        if not line or line.startswith("#"):
            continue
        header = _HEADER.match(line)
        if header:
            if bool(header.group(1)) != bool(header.group(3)):
                raise TomlError(f"line {lineno}: unbalanced table header {line!r}")
            table = doc
            for part in _split_key(header.group(2)):
                table = table.setdefault(part, {})
                if not isinstance(table, dict):
                    raise TomlError(f"line {lineno}: {part!r} is already a value")
            if header.group(1):  # array of tables: read into a throwaway table
                table = {}
            continue
        key_value = _KEY_VALUE.match(line)
        if not key_value:
            raise TomlError(f"line {lineno}: expected a table header or key = value, got {line!r}")
        *parents, key = _split_key(key_value.group(1))
        target = table
        for part in parents:
            target = target.setdefault(part, {})
        value_text = key_value.group(2)
        if m := _BASIC_STRING.match(value_text):
            target[key] = _unescape(m.group(1), lineno)
        elif m := _LITERAL_STRING.match(value_text):
            target[key] = m.group(1)
        elif m := _INTEGER.match(value_text):
            target[key] = int(m.group(1).replace("_", ""))
        elif m := _BOOLEAN.match(value_text):
            target[key] = m.group(1) == "true"
        elif not value_text or value_text.startswith("#"):
            raise TomlError(f"line {lineno}: {key!r} has no value")
        else:
            depth, open_string = _skip_value(value_text)
    if depth > 0 or open_string is not None:
        raise TomlError("unterminated value at the end of the document")
    return doc


def load_toml(text: str) -> dict[str, Any]:
    """Parses a TOML document; raises TomlError when it is not valid."""
    if _tomllib is None:
        return _small_loads(text)
    try:
        return _tomllib.loads(text)
    except _tomllib.TOMLDecodeError as e:
        raise TomlError(str(e)) from e
