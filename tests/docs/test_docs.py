"""The docs stay true: every YAML example in docs/ is a reference netlist checked against the cell
its comment names, with the outcome the comment states (by optical_lvs, or by full_optical_lvs for a
comment "check full:"); the CLI page names every option of every
command and states each command's exit statuses as the command line does; every table of report
categories in the docs and the README lists the categories of the check's own table, in its order."""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

import pytest
import yaml
from typer.main import get_command

import maskwright as mw

import photonyx.__main__ as entry
from photonyx.core import shared
from photonyx.core.cli import exits
from photonyx.core.cli.app import app
from photonyx.core.lvs import optical_lvs
from photonyx.core.lvs_checks import CATEGORIES, full_optical_lvs

DOCS = Path(__file__).resolve().parents[2] / "docs"
README = DOCS.parent / "README.md"

CHECK = re.compile(r"<!-- check(?P<full> full)?: (?P<cell>[^,\s]+), "
                   r"(?P<outcome>no mismatch|refused: \w+|items: [^>]+?) -->\n"
                   r"```yaml\n(?P<text>.*?)```", re.S)


@dataclass
class Example:
    page: str
    line: int
    cell: str
    outcome: str
    text: str
    full: bool = False

    def __str__(self) -> str:
        return f"{self.page}:{self.line}"


def yaml_examples() -> list[Example]:
    examples = []
    for page in sorted(DOCS.glob("*.md")):
        source = page.read_text(encoding="utf-8")
        checked = {m.start("text"): m for m in CHECK.finditer(source)}
        # Circuit templates, which tests/docs/test_cells_doc.py builds, are no reference netlists.
        templates = {m.end() for m in re.finditer(r"<!-- template: [^>]*-->\n```yaml\n", source)}
        for block in re.finditer(r"```yaml\n", source):
            line = source.count("\n", 0, block.start()) + 1
            if block.end() in templates:
                continue
            found = checked.get(block.end())
            # an example without its comment would go unchecked
            assert found is not None, f"{page.name}:{line}: a YAML example without a check comment"
            examples.append(Example(page.name, line, found["cell"], found["outcome"], found["text"],
                                    found["full"] is not None))
    return examples


EXAMPLES = yaml_examples()


def test_the_docs_show_both_forms_of_ports_that_the_check_reads():
    # a sequence of one-key mappings, and one mapping: each in a checked example the full check
    # (which compares `ports`) reads
    forms = set()
    for example in EXAMPLES:
        if not example.full or example.outcome.startswith("refused"):
            continue
        ports = yaml.safe_load(example.text).get("ports")
        if ports:
            forms.add(type(ports).__name__)
    assert forms == {"list", "dict"}


def test_the_docs_have_yaml_examples_of_every_outcome():
    assert {e.outcome.split(":")[0] for e in EXAMPLES} == {"no mismatch", "items", "refused"}


@pytest.mark.parametrize("example", EXAMPLES, ids=str)
def test_each_yaml_example_gives_what_its_comment_states(example, demo_project, tmp_path):
    with shared.cli_environment(False, False, "demo"):
        pass
    cell = mw.get_component(example.cell)
    reference = tmp_path / "example.yml"
    reference.write_text(example.text, encoding="utf-8")
    check = full_optical_lvs if example.full else optical_lvs
    if example.outcome.startswith("refused: "):
        error = example.outcome.removeprefix("refused: ")
        with pytest.raises(Exception) as caught:
            check(cell, reference)
        assert type(caught.value).__name__ == error or error in [c.__name__ for c in type(caught.value).__mro__]
        return
    db = check(cell, reference)
    counts = {}
    for item in db.each_item():
        name = db.category_by_id(item.category_id()).name()
        counts[name] = counts.get(name, 0) + 1
    stated = {}
    if example.outcome.startswith("items: "):
        for part in example.outcome.removeprefix("items: ").split(", "):
            name, count = part.rsplit(" ", 1)
            stated[name] = int(count)
    assert counts == stated
    # "# item: TEXT" in an example states an item's text word for word.
    texts = {v.string() for item in db.each_item() for v in item.each_value() if v.is_string()}
    for text in re.findall(r"#\s*item:\s*(.+)", example.text):
        assert text.strip() in texts, text
    yaml.safe_load(example.text)  # and PyYAML reads it too


def _section(page: str, title: str) -> str:
    text = (DOCS / page).read_text(encoding="utf-8")
    return text.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


@pytest.mark.parametrize("command", sorted(exits.EXIT_STATUSES))
def test_the_cli_page_names_every_option_and_exit_status(command):
    entry.load_command_modules()
    section = _section("cli.md", f"`photonyx {command}`")
    click_command = get_command(app).commands[command]
    for parameter in click_command.params:
        for name in parameter.opts + parameter.secondary_opts:
            if name.startswith("-"):
                assert f"`{name}" in section, (command, name)
            else:
                assert f"`{name.upper()}`" in section, (command, name)
    rows = [line.strip().strip("|").split("|") for line in section.splitlines() if re.match(r"\| \d+ \|", line)]
    assert {int(status): meaning.strip() for status, meaning in rows} == exits.EXIT_STATUSES[command]


def test_the_python_examples_run_in_the_demo_project(demo_project, capsys):
    import maskwright.pdks

    source = (DOCS / "python-api.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", source, re.S)
    assert len(blocks) >= 4
    registered = dict(maskwright.pdks._registry)
    namespace: dict = {}
    try:
        for number, block in enumerate(blocks, start=1):
            exec(compile(block, f"python-api.md, example {number}", "exec"), namespace)
    finally:
        maskwright.pdks._registry.clear()
        maskwright.pdks._registry.update(registered)
    assert "Missing Connections" in capsys.readouterr().out
    assert (demo_project / "mzi.png").is_file() and (demo_project / "build" / "library" / "gds" / "pdk").is_dir()


# A table of categories is marked with the kind it lists; its first column names them.
CATEGORY_TABLE = re.compile(r"(?:<!-- categories: (?P<kind>optical_lvs|added) -->\n)?"
                            r"(?P<table>\| category \|[^\n]*\n(?:\|[^\n]*\n)+)")


@dataclass
class CategoryTable:
    page: str
    line: int
    kind: str | None
    names: list[str]

    def __str__(self) -> str:
        return f"{self.page}:{self.line}"


def category_tables() -> list[CategoryTable]:
    tables = []
    for page in [README, *sorted(DOCS.glob("*.md"))]:
        source = page.read_text(encoding="utf-8")
        for found in CATEGORY_TABLE.finditer(source):
            rows = found["table"].splitlines()[2:]  # after the header and its separator
            names = [row.strip().strip("|").split("|")[0].strip() for row in rows]
            line = source.count("\n", 0, found.start("table")) + 1
            tables.append(CategoryTable(page.name, line, found["kind"], names))
    return tables


CATEGORY_TABLES = category_tables()


def test_the_docs_table_both_kinds_of_categories_and_mark_every_such_table():
    assert [t for t in CATEGORY_TABLES if t.kind is None] == []  # an unmarked table would go unchecked
    assert {(t.page, t.kind) for t in CATEGORY_TABLES} == {
        ("README.md", "added"), ("reference-netlist.md", "optical_lvs"), ("reference-netlist.md", "added")}


@pytest.mark.parametrize("table", CATEGORY_TABLES, ids=str)
def test_each_table_of_categories_lists_the_checks_own_in_its_order(table):
    in_optical_lvs = table.kind == "optical_lvs"
    assert table.names == [c.name for c in CATEGORIES if c.in_optical_lvs == in_optical_lvs]


def test_the_table_is_what_the_reports_hold_in_its_order(demo_project):
    with shared.cli_environment(False, False, "demo"):
        pass
    seen: list[str] = []
    for cell, reference in [("mzi_demo", "mzi_demo_mismatch.yml"), ("mzi_demo", "mzi_demo_wrong_component.yml"),
                            ("gap_link", "gap_link.yml")]:
        db = full_optical_lvs(mw.get_component(cell), demo_project / "references" / reference)
        names = [category.name() for category in db.each_category()]
        # the four always, then the added categories that hold items, in the table's order
        assert names == [c.name for c in CATEGORIES if c.in_optical_lvs or c.name in names], reference
        assert all(category.num_items() > 0 for category in db.each_category() if category.name() not in
                   {c.name for c in CATEGORIES if c.in_optical_lvs}), reference
        seen += names
    # the order was seen to hold for added categories, not only for the four
    assert set(seen) - {c.name for c in CATEGORIES if c.in_optical_lvs}
    assert [c.order for c in CATEGORIES] == list(range(len(CATEGORIES)))
    assert len({c.key for c in CATEGORIES}) == len(CATEGORIES)


# ---- the Python API's signatures as documented --------------------------------------------------

# A documented signature: an inline code span or a line of a plain code block on the Python API page
# that names a function of the API with its whole parameter list, `name(params)` or
# `name(params) -> result`.
SIGNATURE = re.compile(r"^(?P<name>(?:optical_lvs|full_optical_lvs|get_yaml_cells|get_python_cells|lvs_json|lvs_png|"
                       r"lvs_reference|photonyx|maskwright)[\w.]*)\((?P<params>.*)\)(?: -> .+)?$")
API_MODULES = ["photonyx.core.lvs", "photonyx.core.lvs_checks", "photonyx.core.cli.assemble_circuits",
               "photonyx.core.cli.assemble_library"]


def documented_signatures() -> list[tuple[str, str, str]]:
    """(where, name, parameters) of every signature on the Python API page."""
    source = (DOCS / "python-api.md").read_text(encoding="utf-8")
    found = []
    fence = None  # the info string of the code block the line is in, or None outside one
    for number, line in enumerate(source.splitlines(), start=1):
        if line.startswith("```"):
            fence = None if fence is not None else line[3:].strip()
            continue
        if fence is None:
            candidates = re.findall(r"`([^`]+)`", line)
        else:
            candidates = [line] if fence == "" else []  # a runnable example's calls are no signatures
        for text in candidates:
            match = SIGNATURE.match(text.strip())
            if match:
                found.append((f"python-api.md:{number}", match["name"], match["params"]))
    return found


def _resolve(name: str):
    import importlib

    if "." not in name:
        return next(getattr(importlib.import_module(m), name) for m in API_MODULES
                    if hasattr(importlib.import_module(m), name))
    for prefix in ("", "photonyx.core.", "photonyx.core.cli."):
        parts = (prefix + name).split(".")
        for cut in range(len(parts) - 1, 0, -1):
            try:
                found = importlib.import_module(".".join(parts[:cut]))
            except ImportError:
                continue
            try:
                for attribute in parts[cut:]:
                    found = getattr(found, attribute)
            except AttributeError:
                break
            return found
    raise LookupError(f"{name} names nothing of the API")


def _function_of(signature_line: str):
    """A Python function with the parameters (names, kinds, defaults) of a written signature."""
    head = re.sub(r"\) -> .*$", ")", signature_line)
    namespace: dict = {}
    exec(f"def {head.split('(', 1)[0]}({_parameters_only(head.split('(', 1)[1][:-1])}): pass", namespace)
    return next(v for k, v in namespace.items() if k != "__builtins__")


def _parameters_only(params: str) -> str:
    """The parameter list without its annotations, which need imports the test has no reason to make."""
    import ast

    written = ast.parse(f"def f({params}): pass").body[0].args
    for argument in [*written.posonlyargs, *written.args, *written.kwonlyargs]:
        argument.annotation = None
    return ast.unparse(written)


SIGNATURES = documented_signatures()


def test_the_python_api_page_documents_the_signatures_of_its_functions():
    names = {name.rsplit(".", 1)[-1] for _, name, _ in SIGNATURES}
    assert {"optical_lvs", "full_optical_lvs", "render_report", "render_items", "report_json", "write_reference",
            "assemble_circuits", "assemble_library", "get_yaml_cells", "get_pdk", "register", "resolve"} <= names


@pytest.mark.parametrize("where, name, params", SIGNATURES, ids=[f"{w} {n}" for w, n, _ in SIGNATURES])
def test_each_documented_signature_is_the_functions_own(where, name, params):
    import ast
    import inspect

    function = _resolve(name)
    written = ast.parse(f"def documented({params}): pass").body[0].args
    try:
        signature = inspect.signature(function)
    except ValueError:  # a plain nanobind function: its signature is the first line of its doc
        own = function.__doc__.splitlines()[0]
        signature = inspect.signature(_function_of(own))
    kinds = inspect.Parameter
    documented = [(a.arg, kinds.POSITIONAL_ONLY) for a in written.posonlyargs]
    documented += [(a.arg, kinds.POSITIONAL_OR_KEYWORD) for a in written.args]
    documented += [(written.vararg.arg, kinds.VAR_POSITIONAL)] if written.vararg else []
    documented += [(a.arg, kinds.KEYWORD_ONLY) for a in written.kwonlyargs]
    documented += [(written.kwarg.arg, kinds.VAR_KEYWORD)] if written.kwarg else []
    positional_defaults = [None] * (len(written.posonlyargs) + len(written.args) - len(written.defaults))
    defaults = positional_defaults + list(written.defaults) + ([None] if written.vararg else []) + \
        list(written.kw_defaults) + ([None] if written.kwarg else [])
    real = list(signature.parameters.values())
    assert [(p.name, p.kind) for p in real] == documented, where
    for parameter, default in zip(real, defaults, strict=True):
        if default is None:
            assert parameter.default is inspect.Parameter.empty, (where, parameter.name)
            continue
        value = ast.literal_eval(default)
        # `...` stands for a default read from the project's settings when the module loaded.
        assert value is Ellipsis or parameter.default == value, (where, parameter.name, parameter.default)
        assert parameter.default is not inspect.Parameter.empty, (where, parameter.name)
