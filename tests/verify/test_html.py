"""photonyx verify --html, opened as a person opens it: in headless Chromium (Debian's `chromium`),
which must show no console error and ask for nothing but the page, with one row per cell, the counts
of the report, the filter buttons working and every picture embedded. A screenshot is kept in
build/screenshots/verify_html.png for a person to look at."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
from chromium import Chromium, executable
from verify_projects import chain_module, chain_reference, report_of

REPO = Path(__file__).resolve().parents[2]
SCREENSHOT = REPO / "build" / "screenshots" / "verify_html.png"


@pytest.fixture(scope="module")
def browser():
    if executable() is None:
        if os.environ.get("PHOTONYX_TEST_SH"):
            pytest.fail("chromium is missing: scripts/test.sh installs Debian's package 'chromium'")
        pytest.skip("chromium is not installed (Debian's package 'chromium'; scripts/test.sh installs it)")
    with Chromium.start() as running:
        yield running


def test_the_page_shows_every_cell_and_each_failing_cells_findings(demo_project, verify, browser, tmp_path):
    (demo_project / "pics").mkdir(exist_ok=True)
    extra = demo_project.pics / "extra.py"
    extra.write_text(chain_module({"broken": 'raise RuntimeError("no <such> layer")', "chain4": 4}))
    (demo_project / "references" / "broken.yml").write_text(chain_reference(2))
    (demo_project / "references" / "chain4.yml").write_text(chain_reference(4, drop_net=2, missing="w9"))
    page_file = tmp_path / "report" / "verify.html"
    result = verify("--html", str(page_file))
    assert result.exit_code == 1
    report = report_of(demo_project.root)
    failing = [c["name"] for c in report["cells"] if c["failing"]]
    assert failing == ["broken", "chain4", "gap_link"]

    page = browser.open(page_file.as_uri())
    assert page.problems() == []
    # Nothing from the network: the page itself, and its pictures as data URIs.
    assert {url.split(":", 1)[0] for url in page.requests()} <= {"file", "data"}
    assert [url for url in page.requests() if url.startswith("file:")] == [page_file.as_uri()]
    rows = page.evaluate("""Array.from(document.querySelectorAll('#summary tbody tr')).map(r => ({
        name: r.dataset.name, status: r.dataset.status, failing: r.dataset.failing,
        counts: Object.fromEntries(Array.from(r.querySelectorAll('td.count[data-category]'))
                                        .map(td => [td.dataset.category, td.textContent])),
        mismatches: r.querySelector('td.mismatches').textContent}))""")
    assert [r["name"] for r in rows] == [c["name"] for c in report["cells"]]
    assert [r["status"] for r in rows] == [c["status"] for c in report["cells"]]
    by_name = {r["name"]: r for r in rows}
    assert by_name["gap_link"]["mismatches"] == "7"
    assert by_name["gap_link"]["counts"] == {"Missing Instances": "0", "Missing Connections": "1",
                                             "Unknown Connections": "2", "Width Mismatches": "1", "Near Misses": "1",
                                             "Open Ports": "2"}
    assert by_name["chain4"]["counts"]["Missing Instances"] == "1" and by_name["broken"]["mismatches"] == ""

    sections = page.evaluate("""Array.from(document.querySelectorAll('section.cell')).map(s => ({
        name: s.dataset.name,
        items: Array.from(s.querySelectorAll('ol.items li')).map(li => [li.dataset.category,
            Array.from(li.querySelectorAll('.item-texts div')).map(d => d.textContent)]),
        images: Array.from(s.querySelectorAll('img')).map(i => [i.src.slice(0, 22), i.naturalWidth > 0]),
        error: (s.querySelector('.error-text') || {}).textContent || null}))""")
    assert [s["name"] for s in sections] == failing
    details = {s["name"]: s for s in sections}
    gap = next(c for c in report["cells"] if c["name"] == "gap_link")
    assert details["gap_link"]["items"] == [[item["category"], item["texts"]] for item in gap["items"]]
    # The whole cell, and each item: the two open ends too, marked at the ports that meet nothing.
    assert details["gap_link"]["images"] == [["data:image/png;base64,", True]] * 8
    assert details["broken"]["error"] == "RuntimeError: no <such> layer" and details["broken"]["images"] == []

    def shown() -> list[str]:
        return page.evaluate("Array.from(document.querySelectorAll('#summary tbody tr'))"
                             ".filter(r => !r.hidden).map(r => r.dataset.name)")

    assert len(shown()) == len(rows)
    page.evaluate("document.querySelector('#filters button[data-filter=\"failing\"]').click()")
    assert shown() == failing
    assert page.evaluate("document.getElementById('shown').textContent") == f"showing 3 of {len(rows)} cells"
    page.evaluate("document.querySelector('#filters button[data-filter=\"no_reference\"]').click()")
    assert shown() == [c["name"] for c in report["cells"] if c["status"] == "no_reference"]
    page.evaluate("document.querySelector('#filters button[data-filter=\"all\"]').click()")
    assert len(shown()) == len(rows)
    assert page.problems() == []
    assert page.screenshot(SCREENSHOT).stat().st_size > 10000


def test_a_page_of_a_clean_run_and_of_unchanged_cells(verify_project, verify, browser, tmp_path):
    verify_project({"pics/cells.py": chain_module({"a": 2, "b": 3}), "references/a.yml": chain_reference(2),
                    "references/b.yml": chain_reference(3, drop_net=0)})
    first = tmp_path / "first.html"
    assert verify("--html", str(first)).exit_code == 1
    second = tmp_path / "second.html"
    assert verify("--skip-unchanged", "--html", str(second)).exit_code == 1
    page = browser.open(second.as_uri())
    assert page.problems() == []
    statuses = page.evaluate("Array.from(document.querySelectorAll('#summary tbody tr')).map(r => "
                             "[r.dataset.name, r.dataset.status, r.querySelector('td.status').textContent])")
    assert statuses == [["a", "unchanged", "unchanged clean"], ["b", "unchanged", "unchanged mismatches"]]
    # The unchanged failing cell keeps the pictures its last check drew.
    assert page.evaluate("document.querySelectorAll('section.cell img').length") == 2


def test_a_cell_with_many_items_gets_pictures_of_its_first_ones(demo_project, tmp_path):
    import maskwright as mw

    from photonyx.core import shared
    from photonyx.core.cli import verify_html
    from photonyx.core.lvs_checks import full_optical_lvs

    with shared.cli_environment(False, False, "demo"):
        pass
    cell = mw.get_component("gap_link")
    db = full_optical_lvs(cell, demo_project / "references" / "gap_link.yml")
    cell.write(str(tmp_path / "gap_link.gds"))
    picture, items = verify_html.draw_pictures(tmp_path / "gap_link.gds", db, tmp_path / "gap_link.png",
                                               tmp_path / "items", "gap_link", items_at_most=4)
    # Items 2 and 3 (the open ends) are marked at the ports that meet nothing; item 5 is past the
    # first four.
    assert [(i["number"], i["category"]) for i in items] == [(1, "Missing Connections"), (2, "Unknown Connections"),
                                                             (3, "Unknown Connections"), (4, "Width Mismatches")]
    assert sorted(p.name for p in (tmp_path / "items").iterdir()) == [
        "001_missing_connections.png", "002_unknown_connections.png", "003_unknown_connections.png",
        "004_width_mismatches.png"]
    assert picture == str(tmp_path / "gap_link.png") and db.num_items() == 7
    page = verify_html.html_page({"cells": [{
        "name": "gap_link", "status": "mismatch", "failing": True, "mismatches": 5, "counts": {},
        "items": [{"category": "Near Misses", "texts": ["t"]}] * 5, "picture": picture, "item_pictures": items,
        "item_pictures_at_most": 4}], "categories": []})
    assert "Zoomed pictures of the first 4 items only" in page and page.count("data:image/png;base64,") == 5
