"""The native YAML reader against PyYAML's yaml.safe_load, document by document.

tests/cpp/tools/yaml_dump reads each document with the core's reader and prints the tree in a
canonical form (canonical.py prints the same form from what PyYAML loads, through the host's
conversion rule), or the class of the error. Any disagreement fails, except the documented ones in
corpus.KNOWN_DIFFERENCES.

scripts/test.sh builds the tool with the core's unit tests and passes its path in
PHOTONYX_YAML_DUMP; run there without it, the test fails. Run alone, without the variable, it is
skipped with the reason.
"""
import os
import random
import re
import subprocess
import sys

import pytest
import yaml
from yaml.composer import Composer
from yaml.constructor import SafeConstructor
from yaml.cyaml import CParser
from yaml.resolver import Resolver

sys.path.insert(0, os.path.dirname(__file__))
import corpus  # noqa: E402
from canonical import canonical, escape  # noqa: E402

GROUPS = ["SCALARS", "EXPLICIT_TAGS", "STRUCTURE", "ANCHORS", "TEXT", "ENCODINGS", "MALFORMED", "REFERENCES", "LIBYAML_SYNTAX", "LIBYAML_025", "CONSTRUCTION_ORDER"]


@pytest.fixture(scope="module")
def yaml_dump():
    path = os.environ.get("PHOTONYX_YAML_DUMP")
    if not path:
        if os.environ.get("PHOTONYX_TEST_SH"):
            pytest.fail("scripts/test.sh did not pass PHOTONYX_YAML_DUMP, the path of the yaml_dump tool")
        pytest.skip("PHOTONYX_YAML_DUMP is not set: build tests/cpp (yaml_dump) and point it at the tool")
    if not os.access(path, os.X_OK):
        pytest.fail("PHOTONYX_YAML_DUMP=%s is no executable" % path)
    return path


def native(tool, tmp_path, documents):
    """The tool's outcome for each document: "OK <canonical>" or "ERR <class>"."""
    paths = []
    for i, data in enumerate(documents):
        p = tmp_path / ("doc%05d.yml" % i)
        p.write_bytes(data)
        paths.append(str(p))
    out = []
    for start in range(0, len(paths), 500):  # keep the command line short
        run = subprocess.run([tool] + paths[start:start + 500], capture_output=True, text=True, check=True)
        out += [" ".join(line.split(" ", 2)[:2]) if line.startswith("ERR") else line for line in run.stdout.splitlines()]
    assert len(out) == len(documents)
    return out


def native_texts(tool, paths):
    """The tool's whole line for each file: "OK <canonical>" or "ERR <class> <text>"."""
    run = subprocess.run([tool] + [str(p) for p in paths], capture_output=True, text=True, check=True)
    return run.stdout.splitlines()


def python_text(path):
    """safe_load's outcome for a file, as yaml_dump prints it: the error's text with its marks."""
    try:
        with open(path, "rb") as f:
            value = yaml.safe_load(f)
    except yaml.YAMLError as e:
        return "ERR %s %s" % (type(e).__name__, escape(str(e)))
    return "OK " + canonical(value)


def python(data, loader=yaml.SafeLoader):
    try:
        value = yaml.load(data, Loader=loader)
    except yaml.YAMLError as e:
        return "ERR " + type(e).__name__
    except RecursionError:
        return "ERR RecursionError"
    except OverflowError:
        return "ERR OverflowError"
    except (ValueError, KeyError, IndexError, AttributeError, TypeError):
        # A constructor let Python's own error out (int("x"), bool_values["x"], datetime(...)):
        # the native reader raises these as ConstructorError, with the node's mark.
        return "ERR ConstructorError"
    try:
        return "OK " + canonical(value)
    except RecursionError:
        return "ERR RecursiveValue"


def corpus_cases():
    return [(group + "/" + name, data) for group in GROUPS for name, data in getattr(corpus, group)]


def test_pyyaml_is_the_version_the_reader_follows():
    # PyYAML 6.0.5 changed merge keys (a later "<<" in a mapping replaces an earlier one; a key
    # node merged twice counts once); the native reader follows 6.0.5.
    version = tuple(int(part) for part in yaml.__version__.split(".")[:3])
    assert version >= (6, 0, 5), "PyYAML %s: the native reader follows 6.0.5's merge keys" % yaml.__version__


def test_corpus_matches_safe_load(yaml_dump, tmp_path):
    cases = corpus_cases()
    got = native(yaml_dump, tmp_path, [data for _, data in cases])
    wrong = []
    for (name, data), n in zip(cases, got):
        known = corpus.KNOWN_DIFFERENCES.get(name.split("/", 1)[1])
        expected = known[0] if known else python(data)
        if n != expected:
            wrong.append("%s: %r\n  expected: %s\n  native:   %s" % (name, data[:120], expected[:300], n[:300]))
    assert not wrong, "\n".join(wrong)


def test_known_differences_are_differences():
    # Each entry must still differ from yaml.safe_load; the libyaml syntax ones read as the C loader.
    names = {name.split("/", 1)[1]: data for name, data in corpus_cases()}
    for name, (expected, _) in corpus.KNOWN_DIFFERENCES.items():
        assert python(names[name]) != expected, name
    for name, data in corpus.LIBYAML_SYNTAX:
        assert corpus.KNOWN_DIFFERENCES[name][0] == python(data, yaml.CSafeLoader), name


def random_tagged_document(rng):
    """A flow document full of what PyYAML's constructor refuses, in every place it looks: undefined
    tags, collections under the wrong tag, unhashable and merge keys, merges of all kinds, omaps,
    anchors and aliases (none that names the node it is in)."""
    anchors = []

    def scalar():
        r = rng.random()
        if r < 0.35:
            return rng.choice(["a", "b", "1", "2.5", "~", "yes", "k"])
        if r < 0.55:
            return "!foo%d x" % rng.randrange(3)
        if r < 0.62:
            return "!!binary 'a'"  # base64 that does not decode: a ConstructorError
        if r < 0.68:
            return rng.choice(["!!seq x", "!!map x", "!!set x", "!!omap x", "!!pairs x"])
        if r < 0.75:
            return rng.choice(["<<", "="])
        if r < 0.85 and anchors:
            return "*" + rng.choice(anchors)
        return "!!str x"

    def node(depth, scalar_tagged_parent=False):
        text = scalar() if depth > 3 or rng.random() < 0.45 else collection(depth)
        # A mapping under a scalar's tag with an "=" key is refused on purpose, and so is an "=" key
        # used elsewhere through an alias (reader.hpp).
        if scalar_tagged_parent and (text.startswith("*") or text == "="):
            text = "q"
        if rng.random() < 0.15 and not text.startswith("*") and text != "=":
            name = "n%d" % len(anchors)
            text = "&%s %s" % (name, text)
            anchors.append(name)
        return text

    def mapping(depth, tag=""):
        pairs = []
        for _ in range(rng.randrange(0, 4)):
            if rng.random() < 0.2:
                pairs.append("<<: " + merge_value(depth))
            else:
                pairs.append(node(depth + 1, tag == "!!str ") + " : " + node(depth + 1))
        return tag + "{" + ", ".join(pairs) + "}"

    def merge_value(depth):
        r = rng.random()
        if r < 0.35 and anchors:
            return "*" + rng.choice(anchors)
        if r < 0.6:
            return mapping(depth + 1, rng.choice(["", "", "!baz "]))
        if r < 0.85:
            items = [("*" + rng.choice(anchors)) if anchors and rng.random() < 0.5 else
                     mapping(depth + 1) if rng.random() < 0.8 else scalar() for _ in range(rng.randrange(1, 3))]
            return "[" + ", ".join(items) + "]"
        return scalar()

    def collection(depth):
        tag = rng.choice(["", "", "", "", "!bar ", "!!seq ", "!!map ", "!!set ", "!!omap ", "!!str ", "!!pairs "])
        if rng.random() < 0.45:
            items = []
            for _ in range(rng.randrange(0, 4)):
                if tag in ("!!omap ", "!!pairs ") and rng.random() < 0.7:
                    pairs = rng.choice([1, 1, 1, 2])
                    items.append("{" + ", ".join(node(depth + 1) + " : " + node(depth + 1) for _ in range(pairs)) + "}")
                else:
                    items.append(node(depth + 1))
            return tag + "[" + ", ".join(items) + "]"
        return mapping(depth, tag)

    return node(0).encode()


def test_construction_errors_match_safe_load_with_marks(yaml_dump, tmp_path):
    """Where a document holds several construction errors, the reader reports the one PyYAML meets
    first, with its text and marks; where PyYAML meets none (an error in a merge it drops), none."""
    rng = random.Random(20261219)
    documents = [data for _, data in corpus.CONSTRUCTION_ORDER] + [random_tagged_document(rng) for _ in range(2000)]
    paths = []
    for i, data in enumerate(documents):
        paths.append(tmp_path / ("c%04d.yml" % i))
        paths[-1].write_bytes(data)
    got = []
    for start in range(0, len(paths), 500):
        got += native_texts(yaml_dump, paths[start:start + 500])
    wrong = [(d, python_text(p), n) for d, p, n in zip(documents, paths, got) if python_text(p) != n]
    errors = sum(python_text(p).startswith("ERR") for p in paths)
    assert errors > len(documents) // 2, "the documents hold too few errors to test their order"
    assert not wrong, "%d of %d differ, e.g.\n" % (len(wrong), len(documents)) + "\n".join(
        "%r\n  safe_load: %s\n  native:    %s" % (d, p[:400], n[:400]) for d, p, n in wrong[:5])


def random_scalar(rng):
    forms = [
        lambda: "n%d" % rng.randrange(10**6),
        lambda: "inst_%04d,o%d" % (rng.randrange(10**4), rng.randrange(1, 5)),
        lambda: str(rng.randrange(-10**25, 10**25)),
        lambda: repr(rng.uniform(-1e6, 1e6)),
        lambda: "%.3e" % rng.uniform(-1e6, 1e6),
        lambda: rng.choice(["~", "null", "yes", "No", "on", "OFF", "true", "False", "", ".inf", "-.Inf", ".nan", "<<", "="]),
        lambda: rng.choice(["0x%X" % rng.randrange(10**9), "0%o" % rng.randrange(10**6), "0b%s" % bin(rng.randrange(10**6))[2:], "1_000"]),
        lambda: "%d:%02d:%02d" % (rng.randrange(100), rng.randrange(60), rng.randrange(60)),
        lambda: "20%02d-%02d-%02d" % (rng.randrange(100), rng.randrange(1, 13), rng.randrange(1, 29)),
        lambda: "'%s'" % rng.choice(["a b", "it''s", "1", "é", ""]),
        lambda: '"%s"' % rng.choice(["x\\ty", "\\u00e9", "\\ud800", "q\\\"", "1.5", "\\x41"]),
        lambda: "!!str %d" % rng.randrange(100),
        lambda: "!!float %d" % rng.randrange(100),
    ]
    return rng.choice(forms)()


def random_reference(rng, n):
    """A reference netlist in mixed styles, with the scalar forms a hand-written file may hold."""
    lines = ["instances:"]
    for i in range(n):
        name = rng.choice(["inst%d" % i, "'q%d'" % i, str(i), "i%d" % i])
        if rng.random() < 0.5:
            lines.append("  %s: {component: %s, settings: {w: %s}}" % (name, random_scalar(rng), random_scalar(rng)))
        else:
            lines += ["  %s:" % name, "    component: %s" % random_scalar(rng), "    n: %s" % random_scalar(rng)]
    lines.append("nets:")
    for i in range(n):
        if rng.random() < 0.5:
            lines.append("  - {p1: %s, p2: %s}" % (random_scalar(rng), random_scalar(rng)))
        else:
            lines += ["  - p1: %s" % random_scalar(rng), "    p2: %s" % random_scalar(rng)]
    lines += ["ports:", "  - o1: %s" % random_scalar(rng)]
    return ("\n".join(lines) + "\n").encode("utf-8", "surrogatepass")


def test_generated_references_match_safe_load(yaml_dump, tmp_path):
    rng = random.Random(20240611)
    documents = [random_reference(rng, rng.randrange(1, 40)) for _ in range(200)]
    got = native(yaml_dump, tmp_path, documents)
    wrong = [(d, python(d), n) for d, n in zip(documents, got) if n != python(d)]
    assert not wrong, "%d of %d differ; first:\n%r\n  safe_load: %s\n  native:    %s" % ((len(wrong), len(documents)) + tuple(x if isinstance(x, bytes) else x[:400] for x in wrong[0]))


SEEDS = [data for _, data in corpus.STRUCTURE[:10] + corpus.ANCHORS[:6] + corpus.REFERENCES] + [
    b"a: 1\nb: [x, y, {z: 2}]\nc:\n  - d\n  - e: f\n    g: h\n",
    b"%YAML 1.1\n---\n!!map {a: !!str 1}\n...\n",
    b"\"quoted \\\" esc\\x41\"\n",
]
ALPHABET = list(" \t\n:-?,[]{}#&*!|>'\"%@`\\=<.~0123456789abxyzeEnNtTfFoO_+") + [
    "\r", "\r\n", "\x85", "\u2028", "\ufeff", "\u00e9", "  ", "\n  ", ": ", "- ", "---", "...", "\\u", "\\ud800", "0x", ":0", ".nan", "<<: *x", "&x "]


def mutate(rng, text):
    for _ in range(rng.randint(1, 4)):
        pos = rng.randint(0, len(text))
        op = rng.random()
        if op < 0.4:
            text = text[:pos] + rng.choice(ALPHABET) + text[pos:]
        elif op < 0.7:
            text = text[:pos] + text[pos + rng.randint(1, 3):]
        else:
            text = text[:pos] + rng.choice(ALPHABET) + text[pos + 1:]
    return text


EMPTY_KEY_ENDS_FLOW_SEQUENCE = re.compile(rb"\?[ \t]*\]")


class LibyamlSyntaxLoader(Composer, CParser, SafeConstructor, Resolver):
    """libyaml's syntax (its event parser), PyYAML's composer and constructor: what the native
    reader is meant to be where libyaml and PyYAML's pure-Python scanner disagree. PyYAML's parser
    resolves a scalar tagged "!" as a plain one; libyaml's events say otherwise when it is empty."""

    def __init__(self, stream):
        CParser.__init__(self, stream)
        SafeConstructor.__init__(self)
        Resolver.__init__(self)
        Composer.__init__(self)

    @staticmethod
    def _as_pyyaml_parses(event):
        if isinstance(event, yaml.ScalarEvent) and event.tag == "!":
            event.implicit = (True, False)
        return event

    def get_event(self):
        return self._as_pyyaml_parses(CParser.get_event(self))

    def peek_event(self):
        return self._as_pyyaml_parses(CParser.peek_event(self))


def refusal_the_reader_fixes(data):
    """libyaml refuses what PyYAML reads and the reader makes libyaml read: directives of unknown
    names or a %YAML 1.x, lone surrogate escapes."""
    try:
        yaml.load(data, Loader=LibyamlSyntaxLoader)
    except yaml.YAMLError as e:
        text = str(e)
        return "directive" in text or "incompatible YAML document" in text or "invalid Unicode character escape" in text
    return False


@pytest.mark.parametrize("seed", [7, 8])
def test_mutated_documents(yaml_dump, tmp_path, seed):
    """Random edits of valid documents, most of them malformed.

    Where PyYAML's pure loader accepts a document the native reader must give the same value, or
    refuse it as libyaml refuses it. Where PyYAML refuses it, the native reader must read it as
    libyaml's syntax with PyYAML's composer and constructor reads it (LibyamlSyntaxLoader), or
    refuse it too (the error class may differ), or read what libyaml alone refuses and the reader
    fixes on purpose.
    """
    rng = random.Random(seed)
    documents = [mutate(rng, rng.choice(SEEDS).decode("utf-8")).encode("utf-8", "surrogatepass") for _ in range(3000)]
    got = native(yaml_dump, tmp_path, documents)
    wrong = []
    for data, n in zip(documents, got):
        p = python(data)
        if n == p:
            continue
        h = python(data, LibyamlSyntaxLoader)
        if p.startswith("OK"):
            # libyaml refuses it, as the C loader would; or Debian's libyaml 0.2.5 does and the
            # 0.2.6 in PyYAML's wheels does not (corpus "empty-key-ends-flow-sequence").
            ok = n.startswith("ERR") and (n == h or (n == "ERR ParserError" and EMPTY_KEY_ENDS_FLOW_SEQUENCE.search(data)))
        else:
            ok = n == h or (n.startswith("ERR") and h.startswith("ERR")) or (n.startswith("OK") and refusal_the_reader_fixes(data))
        if not ok:
            wrong.append((data, p, h, n))
    assert not wrong, "%d of %d differ, e.g.\n" % (len(wrong), len(documents)) + "\n".join(
        "%r\n  safe_load:       %s\n  libyaml syntax:  %s\n  native:          %s" % (d, p[:200], h[:200], n[:200])
        for d, p, h, n in wrong[:5])
