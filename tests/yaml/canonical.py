"""The canonical text of a loaded YAML value, as tests/cpp/tools/yaml_dump prints a tree.

The host turns what a YAML loader gives into the core's tree by one rule: None, bool, int, float,
str, list and tuple (sequences), dict (mappings, keys in order) stay what they are; every other
kind becomes an opaque value with the type's name and a text: str(v) for datetime and date, repr(v)
for bytes, "{" + ", ".join(sorted(repr(e) for e in v)) + "}" for a set ("set()" when empty).
canonical() applies that rule and prints the result in yaml_dump's form, so the two can be compared
as strings. Like the tree's mapping, it takes keys whose canonical texts agree as one key (only NaN
keys can do that after a dict: every NaN is the same tree key).
"""
import datetime


def escape(text: str) -> str:
    return "".join(ch if 0x20 <= ord(ch) < 0x7F and ch not in '\\"' else "\\x{%X}" % ord(ch) for ch in text)


def opaque_text(v) -> str:
    if isinstance(v, (datetime.date, datetime.datetime)):
        return str(v)
    if isinstance(v, bytes):
        return repr(v)
    if isinstance(v, (set, frozenset)):
        return "{" + ", ".join(sorted(repr(e) for e in v)) + "}" if v else "set()"
    raise TypeError("no rule for %s" % type(v).__name__)


def canonical(v) -> str:
    if v is None:
        return "N"
    if isinstance(v, bool):
        return "B1" if v else "B0"
    if isinstance(v, int):
        try:
            return "I%d" % v
        except ValueError:  # beyond 4300 decimal digits str() refuses an int; the tree holds none such
            return "I0x%x" % v
    if isinstance(v, float):
        return "R" + repr(v)
    if isinstance(v, str):
        return 'S"%s"' % escape(v)
    if isinstance(v, (list, tuple)):
        return "[" + ",".join(canonical(e) for e in v) + "]"
    if isinstance(v, dict):
        entries = {}
        for k, value in v.items():
            entries[canonical(k)] = canonical(value)  # a dict keeps the first position, as the tree does
        return "{" + ",".join("%s:%s" % kv for kv in entries.items()) + "}"
    return 'O%s"%s"' % (type(v).__name__, escape(opaque_text(v)))
