"""--shard K/N and photonyx merge-reports: N shard runs build every cell once, and their reports
join into the report of one unsharded run."""

from __future__ import annotations

import json
import shutil

import pytest
from batch_output import files_below, report_of
from batch_output import messages as console_lines

from photonyx.core.cli.merge_reports import natural_key


def without_times(report: dict) -> dict:
    report = dict(report, started=None, duration_seconds=None)
    report["cells"] = [dict(cell, seconds=None) for cell in report["cells"]]
    return report


def built_names(result) -> list[str]:
    return sorted(line.split("] ")[1].split("... ")[0] for line in console_lines(result.stderr))


@pytest.mark.parametrize("command", ["assemble-circuits", "assemble-library"])
def test_three_shards_build_every_cell_once_and_merge_into_the_unsharded_report(
    command, demo_project, invoke, tmp_path, command_line
):
    if command == "assemble-circuits":
        args, log = ["demo_pics", "--pdk", "demo"], demo_project.root / "build" / "log"
    else:
        args, log = [str(tmp_path / "out"), "--pdk", "demo"], tmp_path / "out" / "log" / "pdk"
    build = log.parents[0] if command == "assemble-circuits" else log.parents[1]
    whole = invoke(command, *args)
    assert whole.exit_code == 0
    unsharded = report_of(log)
    shutil.rmtree(build)

    shards = [invoke(command, *args, "--shard", f"{k}/3") for k in (1, 2, 3)]
    assert [r.exit_code for r in shards] == [0, 0, 0]
    names = [built_names(r) for r in shards]
    # Every cell once, round robin in natural order.
    everything = sorted(n for part in names for n in part)
    assert everything == built_names(whole) and len(set(everything)) == len(everything)
    in_order = sorted(everything, key=natural_key)
    assert names == [sorted(in_order[k::3]) for k in range(3)]
    assert not (log / "build_report.json").exists()
    for k in (1, 2, 3):
        shard = json.loads((log / f"build_report.shard-{k}-of-3.json").read_text())
        assert shard["shard"] == {"index": k, "count": 3} and shard["arguments"]["shard"] == f"{k}/3"

    # The shard reports as a CI job downloads them: one folder per job.
    jobs = []
    for k in (1, 2, 3):
        job = tmp_path / f"job{k}"
        job.mkdir()
        shutil.copy(log / f"build_report.shard-{k}-of-3.json", job)
        jobs.append(str(job))
    status, out, err = command_line("merge-reports", *jobs, "--output", str(tmp_path / "merged.json"))
    assert (status, out) == (0, "")
    assert err.splitlines() == [f"{len(everything)} cells merged: {tmp_path / 'merged.json'}"]
    merged = json.loads((tmp_path / "merged.json").read_text())
    assert without_times(merged) == without_times(unsharded)
    assert [c["name"] for c in merged["cells"]] == in_order


def shard_report(folder, k: int, n: int, cells: list[str]) -> None:
    folder.mkdir(exist_ok=True)
    report = {
        "command": "assemble-library", "arguments": {"shard": f"{k}/{n}"}, "gds_dir": "g", "log_dir": "l",
        "started": f"2027-01-05T06:0{k}:00+00:00", "duration_seconds": float(k), "outcome": "completed",
        "exit_status": 0, "error": None, "shard": {"index": k, "count": n},
        "totals": {"cells": len(cells), "built": len(cells), "failed": 0, "skipped": 0, "interrupted": 0,
                   "not_attempted": 0},
        "cells": [{"name": c, "status": "built"} for c in cells],
    }  # fmt: skip
    (folder / f"build_report.shard-{k}-of-{n}.json").write_text(json.dumps(report))


@pytest.mark.parametrize(
    ("shards", "message"),
    [
        ([("a", 1, 3, ["c1"]), ("b", 3, 3, ["c3"])], "ValueError: shard 2 of 3 missing"),
        ([("a", 1, 3, ["c1"])], "ValueError: shards 2, 3 of 3 missing"),
        ([("a", 1, 2, ["c1"]), ("b", 1, 2, ["c3"]), ("c", 2, 2, [])],
         "ValueError: shard 1 of 2 is there twice: {a}/build_report.shard-1-of-2.json and "
         "{b}/build_report.shard-1-of-2.json"),
        ([("a", 1, 2, ["c1", "c2"]), ("b", 2, 2, ["c2"])],
         "ValueError: cell 'c2' is in two shards: {a}/build_report.shard-1-of-2.json and "
         "{b}/build_report.shard-2-of-2.json"),
        ([("a", 1, 2, ["c1"]), ("b", 2, 3, ["c2"])],
         "ValueError: {b}/build_report.shard-2-of-3.json is a shard of 3, {a}/build_report.shard-1-of-2.json one of 2: "
         "not one split"),
        ([("a", 0, 0, None)], "ValueError: {a} holds no shard report (build_report.shard-K-of-N.json or "
                              "verify_report.shard-K-of-N.json)"),
    ],
)  # fmt: skip
def test_merge_refuses_missing_doubled_and_overlapping_shards(shards, message, tmp_path, command_line):
    folders = {}
    for name, k, n, cells in shards:
        folders[name] = tmp_path / name
        if cells is None:
            folders[name].mkdir()
        else:
            shard_report(folders[name], k, n, cells)
    output = tmp_path / "merged.json"
    status, out, err = command_line("merge-reports", *map(str, folders.values()), "--output", str(output))
    assert (status, out) == (1, "")
    assert err.splitlines() == ["error: " + message.format(**folders)]
    assert not output.exists()


def test_merged_totals_and_ending_take_every_shard(tmp_path, command_line):
    shard_report(tmp_path / "a", 1, 2, ["c10", "c1"])
    shard_report(tmp_path / "b", 2, 2, ["c2"])
    report_b = tmp_path / "b" / "build_report.shard-2-of-2.json"
    b = json.loads(report_b.read_text())
    b.update(outcome="interrupted", exit_status=130, error={"type": "KeyboardInterrupt", "message": ""})
    report_b.write_text(json.dumps(b))
    status, _, _ = command_line("merge-reports", str(tmp_path / "a"), str(tmp_path / "b"), "-o",
                                str(tmp_path / "m.json"))  # fmt: skip
    merged = json.loads((tmp_path / "m.json").read_text())
    assert status == 0
    assert [c["name"] for c in merged["cells"]] == ["c1", "c2", "c10"]
    ending = (merged["outcome"], merged["exit_status"], merged["error"]["type"])
    assert ending == ("interrupted", 130, "KeyboardInterrupt")
    assert merged["totals"]["cells"] == 3 and merged["started"] == "2027-01-05T06:01:00+00:00"
    assert merged["duration_seconds"] == 2.0 and "shard" not in merged and merged["arguments"]["shard"] is None


@pytest.mark.parametrize(("first", "second", "ending"), [
    ("completed", "exit_requested", "exit_requested"),
    ("no_outcome", "exit_requested", "exit_requested"),
    ("stopped", "no_outcome", "no_outcome"),
    ("exit_requested", "error", "error"),
    ("completed", "stopped", "stopped"),
])  # fmt: skip
def test_the_merged_ending_is_the_worst_of_the_shards(first, second, ending, tmp_path, command_line):
    for name, k, outcome in (("a", 1, first), ("b", 2, second)):
        shard_report(tmp_path / name, k, 2, [f"c{k}"])
        path = tmp_path / name / f"build_report.shard-{k}-of-2.json"
        path.write_text(json.dumps(dict(json.loads(path.read_text()), outcome=outcome)))
    status, _, err = command_line("merge-reports", str(tmp_path / "a"), str(tmp_path / "b"), "-o",
                                  str(tmp_path / "m.json"))  # fmt: skip
    assert status == 0, err
    assert json.loads((tmp_path / "m.json").read_text())["outcome"] == ending


def test_a_malformed_shard_is_a_usage_error(demo_project, command_line):
    status, _, err = command_line("assemble-circuits", "demo_pics", "--pdk", "demo", "--shard", "0/2")
    assert status == 2
    assert err.splitlines()[-1] == "Error: Invalid value for '--shard': must be K/N, shard K of N with 1 <= K <= N " \
                                   "(2/3, say), not '0/2'"  # fmt: skip
    assert not (demo_project.root / "build").exists()


def test_a_shard_on_dask_builds_its_part(demo_project, invoke, tmp_path):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False},
                                  silence_logs=50) as cluster:  # fmt: skip
        result = invoke("assemble-circuits", "demo_pics", "--pdk", "demo", "--shard", "2/2", "--executor", "dask",
                        "--scheduler", cluster.scheduler_address)  # fmt: skip
    assert result.exit_code == 0
    cells = sorted(built_names(result), key=natural_key)
    report = report_of_shard(demo_project.root / "build" / "log", 2, 2)
    assert [c["name"] for c in report["cells"]] == cells and len(cells) == 3
    gds = [n for n in files_below(demo_project.root / "build") if n.endswith(".gds")]
    assert sorted(n.split("/")[-1].removesuffix(".gds") for n in gds) == sorted(cells)


def report_of_shard(log, k, n):
    return json.loads((log / f"build_report.shard-{k}-of-{n}.json").read_text())


def test_verify_shards_merge_into_the_unsharded_report_and_one_junit_file(demo_project, invoke, tmp_path,
                                                                          command_line):
    import xml.etree.ElementTree as ET

    import photonyx.core.cli.verify  # noqa: F401 - registers the command

    lvs = demo_project.root / "build" / "lvs"
    assert invoke("verify").exit_code == 1  # the demo's gap_link has mismatches
    unsharded = json.loads((lvs / "verify_report.json").read_text())
    shutil.rmtree(demo_project.root / "build")
    assert [invoke("verify", "--shard", f"{k}/2").exit_code for k in (1, 2)] == [1, 0]
    assert not (lvs / "verify_report.json").exists()

    status, _, err = command_line("merge-reports", str(lvs), "--output", str(tmp_path / "merged.json"),
                                  "--junit", str(tmp_path / "merged.xml"))  # fmt: skip
    assert status == 0, err
    merged = json.loads((tmp_path / "merged.json").read_text())

    def timeless(report):
        report = dict(report, started=None, duration_seconds=None)
        report["cells"] = [dict(cell, seconds=None) for cell in report["cells"]]
        return report

    assert timeless(merged) == timeless(unsharded)
    cases = [case.get("name") for case in ET.parse(tmp_path / "merged.xml").iter("testcase")]
    assert sorted(cases) == sorted(c["name"] for c in unsharded["cells"])
