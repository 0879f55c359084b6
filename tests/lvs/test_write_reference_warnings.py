"""``photonyx lvs --write-reference`` records the layout as it is: it warns about what the full check
finds in the layout on its own, claims no clean layout in the file's header, and with --strict makes
those warnings exit status 1."""

from __future__ import annotations

import re

import pytest
import yaml
from typer.testing import CliRunner

import photonyx.core.cli.lvs_command  # noqa: F401  (registers the command)
from photonyx.core.cli.app import app

# gap_link: a 3 nm gap between wire_in and wire_mid (a near miss, two open ports) and a joint of two widths
GAP_LINK_WARNINGS = (
    "warning: the layout has 1 item in Width Mismatches; the reference records them as they are\n"
    "warning: the layout has 1 item in Near Misses; the reference records them as they are\n"
    "warning: the layout has 2 items in Open Ports; the reference records them as they are\n"
)


def invoke(*args: str):
    return CliRunner().invoke(app, ["lvs", *args], catch_exceptions=False)


@pytest.mark.parametrize("strict, status", [([], 0), (["--strict"], 1)], ids=["warnings", "strict"])
def test_a_reference_of_a_broken_layout_is_written_with_a_warning_per_category(strict, status, demo_project):
    written = demo_project / "gap_link.yml"
    result = invoke("gap_link", "--write-reference", str(written), *strict)
    assert result.exit_code == status, result.output
    assert result.stderr == GAP_LINK_WARNINGS
    assert result.stdout == f"reference: {written} (the netlist of gap_link's layout)\n"
    text = written.read_text(encoding="utf-8")  # written all the same
    assert "ERROR_NO_CONNECTION" in text and yaml.safe_load(text)["instances"]
    header = [line for line in text.splitlines() if line.startswith("#")]
    assert not any(re.search(r"gives no mismatch", line) for line in header)
    assert any("mistakes included" in line for line in header)


def test_a_clean_layout_writes_its_reference_without_warnings_even_when_strict(demo_project):
    written = demo_project / "mzi.yml"
    result = invoke("mzi_demo", "--write-reference", str(written), "--strict")
    assert result.exit_code == 0, result.output
    assert result.stderr == ""


def test_a_reference_written_beside_a_check_warns_too(demo_project):
    written = demo_project / "gap_link.yml"
    result = invoke("gap_link", "references/gap_link.yml", "--write-reference", str(written))
    assert result.exit_code == 1  # the check's own mismatches
    assert result.stderr == GAP_LINK_WARNINGS
    assert result.stdout.endswith("7 mismatches\n")


def test_strict_without_a_reference_to_write_is_a_usage_error(demo_project):
    result = invoke("mzi_demo", "references/mzi_demo.yml", "--strict")
    assert result.exit_code == 2
    text = " ".join(re.sub("[│╭╮╰╯─]", " ", result.stderr).split())
    assert "--strict needs --write-reference" in text
