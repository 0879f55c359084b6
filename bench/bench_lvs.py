"""Benchmark: the whole optical LVS check on generated circuits, as optical_lvs and as the full check
photonyx lvs runs (photonyx.core.lvs_checks.full_optical_lvs), with the host's look-up of an instance
by name as a dict and as a scan.

    .venv/bin/python bench/bench_lvs.py [--layouts chain,mesh] [--checks optical,full,topology,full-nosettings]
                                        [--lookups dict,scan] [SIZES...]   (default: 1000 10000 100000)

SIZES are numbers of named instances. Two layouts per size, each one cell:
  chain  rows of 100 two-port waveguides end to end; every tenth one unnamed (a pass-through that
         the check dissolves); the first waveguide of every tenth row exported as a cell port
  mesh   a checkerboard of named three-port splitters; on each splitter's upper output point a
         waveguide leads to the next column, every tenth one unnamed; each splitter input meets two
         outputs of the column before, so most nets join three ports
The reference is the layout's own record with about 1% changed: 0.25% of the instances left out,
0.25% added, 0.25% of the nets left out and 0.25% added (so the report holds about 1% items), and
0.1% of the instances given another component (items of the full check only), and one net in 140
named instances (~700 at 10^5) whose one end names an instance the layout does not have. Both
components are factory cells with settings, and every instance of the reference states its
component's settings, 0.1% of them with another length (Setting Mismatches). "full-nosettings" is the
full check with setting_mismatches ignored (the walk reads no settings then, nothing is compared):
the summary after the table gives what comparing the settings costs, the difference of the two
totals, as a share of the full check's total, beside the settings stage itself (the comparison,
without the reading).

Before the check, the same process times the floor: the layout library's extraction (floor l2n)
and one plain Python pass over every attribute the check must read (floor pass: each net's pins,
each subcircuit's transformation, name and circuit name, each instance's transformation, name, cell
name and name property); the notes give the walk as a multiple of that pass and the check as one of
the floor.

Look-ups: "dict" is the layout library's own (cell.insts[name] from a dict); "scan" wraps the cell
in a host whose cell.insts[name] walks the instances until one has that name, as a list-backed
collection does, so that every look-up of the report costs O(n): the report stage shows whether the
check looks instances up through the host or through what its walk already read, and whether the
names the layout lacks cost a scan each (they must not: the walk saw every instance).

Each size, layout, check and look-up runs in a fresh process. The stages come from the check itself
(PHOTONYX_LVS_PROFILE=1): l2n is the layout library's extraction, walk the reading of the netlist and
the instances, records pairing, dissolving and the layout record, yaml the reading of the reference
file into a tree, reference its normalisation, topology the pairing by structure (--checks topology:
full_optical_lvs(match="topology") against the reference with every instance renamed at random),
compare the comparison, checks the comparison of
components and ports, joints the reading of the child cells' ports and the joint checks (the grid
search for near misses among every instance port), report the report database. "own share" is the
part of the total spent in the system's own stages (walk, records, reference, compare, checks,
joints, report). Peak memory is the process's peak resident set at the end of the stage. Times are
wall-clock seconds.
"""

from __future__ import annotations

import gc
import os
import random
import re
import sys
import tempfile
import time

import harness

LENGTH = 10000  # dbu, the components' length
RISE = 4000     # dbu, the splitter's output offset
PROFILE_LINE = re.compile(r"^photonyx lvs profile: (\S+) ([0-9.]+) s, peak ([0-9.]+) MiB$")
ABSENT_PER = 140  # named instances per reference net that names an instance the layout lacks
OWN_STAGES = ("walk", "records", "reference", "topology", "compare", "checks", "joints", "settings", "report")
SETTINGS = {
    "bench_wg": {"length": LENGTH / 1000, "width": 0.5, "layer": (1, 0), "cross_section": "strip"},
    "bench_splitter": {"length": LENGTH / 1000, "rise": RISE / 1000, "width": 0.5, "layer": (1, 0)},
}


def _components():
    import klayout.db as kdb

    import layokit as lyk

    layer = (1, 0)

    def make_wg():
        wg = lyk.KCell()
        wg.shapes(wg.kcl.layer(layer)).insert(kdb.Box(0, -250, LENGTH, 250))
        wg.create_port("o1", kdb.Trans(2, False, 0, 0), width=500, layer=layer)
        wg.create_port("o2", kdb.Trans(0, False, LENGTH, 0), width=500, layer=layer)
        return wg

    def make_splitter():
        splitter = lyk.KCell()
        splitter.shapes(splitter.kcl.layer(layer)).insert(kdb.Box(0, -RISE - 250, LENGTH, RISE + 250))
        splitter.create_port("o1", kdb.Trans(2, False, 0, 0), width=500, layer=layer)
        splitter.create_port("o2", kdb.Trans(0, False, LENGTH, RISE), width=500, layer=layer)
        splitter.create_port("o3", kdb.Trans(0, False, LENGTH, -RISE), width=500, layer=layer)
        return splitter

    wg = lyk.kcl.factory_cell("bench_wg", "bench", make_wg, settings=SETTINGS["bench_wg"])
    splitter = lyk.kcl.factory_cell("bench_splitter", "bench", make_splitter, settings=SETTINGS["bench_splitter"])
    return wg, splitter


def _build(layout: str, named: int):
    import klayout.db as kdb

    import layokit as lyk

    wg, splitter = _components()
    top = lyk.KCell(f"bench_{layout}_{named}")
    count = 0
    if layout == "chain":
        per_row = 100
        i = 0
        while count < named:
            row, column = divmod(i, per_row)
            unnamed = i % 10 == 9
            inst = top.create_inst(wg, kdb.Trans(0, False, column * LENGTH, row * 20000),
                                   name=None if unnamed else f"w{i}")
            if column == 0 and row % 10 == 0:
                top.add_port(inst["o1"], f"in{row}")
            count += not unnamed
            i += 1
        return top
    rows = 200
    i = 0
    while count < named:
        column, j = divmod(i, rows)
        i += 1
        if (column + j) % 2:
            continue
        x, y = column * 2 * LENGTH, j * RISE
        top.create_inst(splitter, kdb.Trans(0, False, x, y), name=f"s{column}_{j}")
        unnamed = (column * rows + j) % 10 == 9
        top.create_inst(wg, kdb.Trans(0, False, x + LENGTH, y + RISE), name=None if unnamed else f"w{column}_{j}")
        count += 1 + (not unnamed)
    return top


class _ScanningInstances:
    """cell.insts of a host whose look-up by name walks the instances."""

    def __init__(self, insts):
        self._insts = insts._insts

    def __getitem__(self, name):
        for inst in self._insts:
            if inst.name == name:
                return inst
        raise KeyError(f"no instance named {name!r}")


class _ScanningCell:
    """The cell as a host with a scanning look-up of instances shows it; everything else is the cell's."""

    def __init__(self, cell):
        self._cell = cell
        self.insts = _ScanningInstances(cell.insts)

    def __getattr__(self, name):
        return getattr(self._cell, name)


def _reference(layout_record: dict, rng: random.Random) -> dict:
    instances = dict(layout_record["instances"])
    nets = [dict(n) for n in layout_record["nets"]]
    names = list(instances)
    quarter = max(1, len(names) // 400)
    for name in rng.sample(names, quarter):
        del instances[name]
    kept = list(instances)
    for name, entry in instances.items():
        instances[name] = {**entry, "settings": dict(SETTINGS.get(entry["component"], {}))}
    for name in rng.sample(kept, max(1, len(kept) // 1000)):
        instances[name]["settings"]["length"] += 1.0
    for name in rng.sample(kept, max(1, len(kept) // 1000)):
        instances[name] = {"component": "bench_other"}
    for k in range(quarter):
        instances[f"ghost{k}"] = {"component": "bench_wg"}
    for index in sorted(rng.sample(range(len(nets)), max(1, len(nets) // 400)), reverse=True):
        del nets[index]
    for _ in range(max(1, len(nets) // 400)):
        a, b = rng.sample(names, 2)
        nets.append({"p1": f"{a},o2", "p2": f"{b},o1"})
    for k in range(len(names) // ABSENT_PER):
        nets.append({"p1": f"gone{k},o1", "p2": f"{rng.choice(names)},o2"})
    return {"instances": instances, "nets": nets, "ports": layout_record["ports"]}


def _renamed(reference: dict, rng: random.Random) -> dict:
    """The reference with every instance renamed at random (for --checks topology)."""
    names = list(reference["instances"])
    shuffled = names[:]
    rng.shuffle(shuffled)
    to = {old: f"r{new}" for old, new in zip(names, shuffled, strict=True)}

    def end(text):
        instance, comma, port = text.partition(",")
        return f"{to.get(instance, instance)}{comma}{port}" if comma else text

    return {"instances": {to[n]: e for n, e in reference["instances"].items()},
            "nets": [{"p1": end(n["p1"]), "p2": end(n["p2"])} for n in reference["nets"]],
            "ports": [{p: end(v) for p, v in entry.items()} for entry in reference["ports"]]}


def _plain_pass(cell, circuit) -> None:
    """Reads every attribute the check must read, once, in a plain Python loop: each net's pins
    (the pin's name, the subcircuit's name), each subcircuit's transformation (displacement x and
    y, angle, mirror flag), name and circuit name, each instance's transformation the same way, its
    name, its cell's name and its name property."""
    for net in circuit.each_net():
        for ref in net.each_pin():
            ref.pin().name()
        for ref in net.each_subcircuit_pin():
            ref.pin().name()
            ref.subcircuit().name  # noqa: B018
    for sc in circuit.each_subcircuit():
        t = sc.trans
        d = t.disp
        d.x, d.y, t.angle, t.is_mirror(), sc.name, sc.circuit_ref().name  # noqa: B018
    for inst in cell.insts._insts:
        t = inst.dcplx_trans
        d = t.disp
        d.x, d.y, t.angle, t.is_mirror(), inst.name, inst.cell.name, inst.property(1)  # noqa: B018


def _floor(top) -> list[tuple[str, float, float]]:
    """The floor of the check: the layout library's extraction and one plain pass over what the
    check reads, timed in the process that timed the check."""
    start = time.perf_counter()
    l2n = top.l2n(port_types=["optical"])
    circuit = l2n.netlist().top_circuit()
    extraction = time.perf_counter() - start
    peak = harness.peak_mib()
    start = time.perf_counter()
    _plain_pass(top, circuit)
    reads = time.perf_counter() - start
    return [("l2n", extraction, peak), ("pass", reads, harness.peak_mib()),
            ("total", extraction + reads, harness.peak_mib())]


def _one(layout: str, named: str, check: str, lookup: str) -> dict:
    import yaml

    from photonyx.core.lvs import optical_lvs

    named = int(named)
    build_seconds, top = harness.timed(_build, layout, named)
    instances = len(top.insts)
    checked = _ScanningCell(top) if lookup == "scan" else top
    run_check = optical_lvs
    if check == "full":
        from photonyx.core.lvs_checks import full_optical_lvs as run_check
    elif check == "topology":
        from photonyx.core.lvs_checks import full_optical_lvs

        def run_check(cell, ref):
            return full_optical_lvs(cell, ref, match="topology")
    elif check == "full-nosettings":
        from photonyx.core.lvs_checks import full_optical_lvs

        def run_check(cell, ref):
            return full_optical_lvs(cell, ref, severity={"setting_mismatches": "ignore"})

    with tempfile.TemporaryDirectory() as folder:
        # A first run against an empty reference gives the layout record, from which the reference
        # of the timed run is made.
        dump = os.path.join(folder, "records.yml")
        empty = os.path.join(folder, "empty.yml")
        with open(empty, "w", encoding="utf-8") as f:
            f.write("instances: {}\nnets: []\n")
        os.environ["PHOTONYX_LVS_DUMP"] = dump
        optical_lvs(top, empty)
        del os.environ["PHOTONYX_LVS_DUMP"]
        with open(dump, encoding="utf-8") as f:
            layout_record = yaml.load(f, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))["layout"]
        reference = os.path.join(folder, "reference.yml")
        with open(reference, "w", encoding="utf-8") as f:
            edited = _reference(layout_record, random.Random(named))
            if check == "topology":
                edited = _renamed(edited, random.Random(named + 1))
            yaml.dump(edited, f,
                      Dumper=getattr(yaml, "CSafeDumper", yaml.SafeDumper), sort_keys=False)
        reference_mb = os.path.getsize(reference) / 1e6
        nets = len(layout_record["nets"])
        del layout_record
        gc.collect()

        # The floor first, then the check, each from the same state of the process.
        floor = _floor(top)
        gc.collect()

        # The timed run: its stage lines go to a file standing in for sys.stderr.
        profile_path = os.path.join(folder, "profile.txt")
        os.environ["PHOTONYX_LVS_PROFILE"] = "1"
        saved = sys.stderr
        with open(profile_path, "w", encoding="utf-8") as sys.stderr:
            start = time.perf_counter()
            db = run_check(checked, reference)
            wall = time.perf_counter() - start
        sys.stderr = saved
        with open(profile_path, encoding="utf-8") as f:
            stages = [(m[1], float(m[2]), float(m[3])) for m in map(PROFILE_LINE.match, f.read().splitlines()) if m]
    return {
        "layout": layout, "named": named, "instances": instances, "nets": nets,
        "reference_mb": reference_mb, "build": build_seconds, "wall": wall, "items": db.num_items(),
        "stages": stages, "floor": floor, "peak_mb": harness.peak_mib(),
    }


TABLE = harness.Table(
    harness.Column("layout", "<6"),
    harness.Column("named", ">7"),
    harness.Column("check", "<15"),
    harness.Column("lookup", "<6"),
    harness.Column("stage", "<11"),
    harness.Column("time s", ">8.3f"),
    harness.Column("peak MB", ">8.1f"),
    harness.Column("note", gap="  "),
)


def main(argv: list[str]) -> int:
    if harness.serve_child(argv, _one):
        return 0
    argv = list(argv)
    layouts = harness.list_option(argv, "--layouts", "chain,mesh")
    checks = harness.list_option(argv, "--checks", "optical,full,topology,full-nosettings")
    lookups = harness.list_option(argv, "--lookups", "dict,scan")
    sizes = [int(a) for a in argv] or [1000, 10000, 100000]
    TABLE.print_header()
    runs = [(layout, size, check, lookup) for layout in layouts for size in sizes for check in checks
            for lookup in lookups]
    totals = {}
    for layout, size, check, lookup in runs:
        r = harness.run_child(__file__, layout, size, check, lookup)
        stages = {name: seconds for name, seconds, _ in r["stages"]}
        totals[layout, size, check, lookup] = stages
        own = sum(stages.get(s, 0.0) for s in OWN_STAGES)
        notes = {
            "l2n": f"{r['instances']} instances, {r['nets']} nets in the layout record",
            "yaml": f"reference file {r['reference_mb']:.1f} MB",
            "report": f"{r['items']} items",
            "total": f"own share {own / stages['total']:.1%} ({own:.3f} s); wall {r['wall']:.3f} s",
        }
        if "settings" in stages:
            notes["settings"] = f"{stages['settings'] / stages['total']:.2%} of the total"
        floor = {name: seconds for name, seconds, _ in r["floor"]}
        notes["walk"] = f"{stages.get('walk', 0.0) / floor['pass']:.2f} x the plain pass"
        notes["l2n"] += f"; {stages['l2n'] / floor['l2n']:.2f} x the floor's"
        notes["total"] += f"; {stages['total'] / floor['total']:.2f} x the floor"
        for name, seconds, peak in r["stages"]:
            TABLE.print_row(layout, size, check, lookup, name, seconds, peak, notes.get(name, ""))
        for name, seconds, peak in r["floor"]:
            TABLE.print_row(layout, size, check, lookup, f"floor {name}", seconds, peak,
                            "one plain Python pass over what the check reads" if name == "pass" else "")
    for (layout, size, check, lookup), stages in totals.items():
        without = totals.get((layout, size, "full-nosettings", lookup))
        if check != "full" or without is None:
            continue
        added = stages["total"] - without["total"]
        walk = stages.get("walk", 0.0) - without.get("walk", 0.0)
        # The layout library's extraction (l2n) varies by more than the settings cost from run to
        # run; the system's own stages are what the settings can change.
        own = sum(stages.get(s, 0.0) - without.get(s, 0.0) for s in OWN_STAGES)
        print(f"settings {layout} {size} {lookup}: the full check {stages['total']:.3f} s, without settings"
              f" {without['total']:.3f} s: comparing them adds {added:+.3f} s = {added / stages['total']:+.1%}"
              f" of which the own stages {own:+.3f} s = {own / stages['total']:+.1%}"
              f" (walk {walk:+.3f} s, settings stage {stages.get('settings', 0.0):.3f} s ="
              f" {stages.get('settings', 0.0) / stages['total']:.2%})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
