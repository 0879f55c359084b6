"""Reading LVS reference netlists: the native reader (libyaml into the core's tree) against PyYAML.

    python bench/bench_yaml.py                  sizes 10^3, 10^4, 10^5 instances
    python bench/bench_yaml.py 1000 30000       chosen sizes
    python bench/bench_yaml.py --pure           also PyYAML's pure-Python loader at every size
    python bench/bench_yaml.py --settings       every instance with its settings (two reals)

Each reference is generated the way hand-written ones look (block style: instances with their
component, ~1.1 nets per instance as {p1, p2}, a few ports); with --settings each instance also has
"settings: {length: <real>, width: 0.5}", as a reference written from a design has them (13.7 MB
at 10^5). Every reading runs in a fresh process, so the times include first-touch memory like a
real check; a row is the best of --runs runs, and "peak MiB" is that process's peak resident memory
(file, parser and tree; a Python process starts at about 10 MiB). Stages:
  native read         photonyx_yaml_bench: read the file and build the tree (C++ core, libyaml)
  libyaml events      the same file through libyaml's event parser alone, nothing built: the floor
  CSafeLoader         yaml.load(bytes, Loader=yaml.CSafeLoader): what the check used before
  safe_load (pure)    yaml.safe_load(bytes): PyYAML's pure-Python loader (small sizes, or --pure)
The native reader is checked against CSafeLoader on the smallest size before anything is timed.

The second table is the whole check, optical_lvs, before and after: bench/bench_lvs.py's "chain"
layout and its reference (about 1% changed), run with PHOTONYX_LVS_YAML=python (the host's PyYAML
route, CSafeLoader: the check before the native reader) and with the native reader; "yaml" is the
reading of the reference into the tree, "total" the whole call, both from PHOTONYX_LVS_PROFILE.
--no-check leaves it out.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import textwrap

import harness

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PHOTONYX_BENCH_BUILD", os.path.join(ROOT, "build", "bench"))
COMPONENTS = ["straight_length40", "mmi1x2", "bend_euler_r10", "taper_w05_l10", "coupler_gap02"]


def generate(n, path, settings=False):
    rng = random.Random(n)
    names = ["inst_%06d" % i for i in range(n)]
    lines = ["instances:"]
    for i, name in enumerate(names):
        lines += ["  %s:" % name, "    component: %s" % COMPONENTS[i % len(COMPONENTS)]]
        if settings:
            lines.append("    settings: {length: %.3f, width: 0.5}" % rng.uniform(1, 100))
    lines.append("nets:")
    for i in range(n * 11 // 10):
        lines += ["  - p1: %s,o%d" % (rng.choice(names), i % 3 + 1), "    p2: %s,o%d" % (rng.choice(names), i % 2 + 1)]
    lines += ["ports:", "  - o1: %s,o1" % names[0], "  - o2: %s,o2" % names[-1]]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def build_tools():
    generator = ["-G", "Ninja"] if subprocess.run(["which", "ninja"], capture_output=True).returncode == 0 else []
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, *generator, "-DCMAKE_BUILD_TYPE=Release",
                    "-DPHOTONYX_CORE_ONLY=ON", "-DPHOTONYX_BUILD_TESTS=OFF", "-DPHOTONYX_BUILD_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "photonyx_yaml_bench", "photonyx_yaml_events"], check=True,
                   stdout=subprocess.DEVNULL)
    # bench/CMakeLists.txt defines both tools, so they are built in the build tree's bench folder.
    return (os.path.join(BUILD, "bench", "photonyx_yaml_bench"),
            os.path.join(BUILD, "bench", "photonyx_yaml_events"))


# Each stage prints its seconds and, last, its peak memory (VmHWM: what the process image itself
# used; getrusage's figure for a child counts the parent it was spawned from).
PY_LOAD = textwrap.dedent("""
    import sys, time, yaml
    data = open(sys.argv[1], "rb").read()
    loader = yaml.CSafeLoader if sys.argv[2] == "c" else yaml.SafeLoader
    t = time.perf_counter()
    doc = yaml.load(data, Loader=loader)
    seconds = time.perf_counter() - t
    peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")) / 1024
    print(seconds, len(doc), peak)
""")


def run(cmd, seconds_field):
    fields = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    return float(fields[seconds_field]), float(fields[-1])


def stage_native(tool, path):
    return run([tool, "--repeat", "1", path], 3)


def stage_events(tool, path):
    return run([tool, path], 0)


def stage_python(loader, path):
    return run([sys.executable, "-c", PY_LOAD, path, loader], 0)


def check_same(path):
    """The native tree of the reference equals the C loader's document (canonical forms)."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "yaml"))
    import yaml
    from canonical import canonical
    dump = os.path.join(ROOT, "build", "core-tests", "tests", "cpp", "yaml_dump")
    if not os.access(dump, os.X_OK):
        print("(yaml_dump not built: scripts/test.sh builds it; the check of equal trees is skipped)")
        return
    native = subprocess.run([dump, path], capture_output=True, text=True, check=True).stdout.strip()
    with open(path, "rb") as f:
        expected = "OK " + canonical(yaml.load(f.read(), Loader=yaml.CSafeLoader))
    if native != expected:
        raise SystemExit("native reader and CSafeLoader disagree on %s" % path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sizes", nargs="*", type=int, default=[1000, 10000, 100000])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pure", action="store_true", help="PyYAML's pure loader at every size (slow: ~40 s at 10^5)")
    parser.add_argument("--no-check", action="store_true", help="leave out the whole check (optical_lvs)")
    parser.add_argument("--settings", action="store_true", help="settings on every instance of the references")
    args = parser.parse_args()
    tool, events = build_tools()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in args.sizes:
            path = os.path.join(tmp, "ref_%d.yml" % n)
            generate(n, path, args.settings)
            if n == min(args.sizes):
                check_same(path)
            size = os.path.getsize(path) / 1e6
            stages = [("native read", lambda: stage_native(tool, path), args.runs),
                      ("libyaml events", lambda: stage_events(events, path), args.runs),
                      ("CSafeLoader", lambda: stage_python("c", path), 1)]
            if args.pure or n <= 10000:
                stages.append(("safe_load (pure)", lambda: stage_python("py", path), 1))
            for name, fn, runs in stages:
                results = [fn() for _ in range(runs)]
                best = min(results)
                rows.append((n, size, name, best[0], best[1]))
                print("  %7d %-17s %9.3f s" % (n, name, best[0]), file=sys.stderr)
    print("| instances |   MB | stage            |     time s | vs CSafeLoader | peak MiB |")
    print("|----------:|-----:|:-----------------|-----------:|---------------:|---------:|")
    for n, size, name, t, peak in rows:
        c = next(r[3] for r in rows if r[0] == n and r[2] == "CSafeLoader")
        print("| %9d | %4.1f | %-16s | %10.3f | %13.1fx | %8.1f |" % (n, size, name, t, c / t, peak))
    if not args.no_check:
        check_table(args.sizes)


def check_table(sizes):
    """optical_lvs with each reader, one fresh process per run (bench_lvs.py's child, chain N)."""
    rows = []
    for n in sizes:
        for reader in ("python", "native"):
            env = dict(os.environ, PHOTONYX_LVS_YAML=reader)
            r = harness.run_child(os.path.join(ROOT, "bench", "bench_lvs.py"), "chain", n, "optical", "dict", env=env)
            stages = {name: (seconds, peak) for name, seconds, peak in r["stages"]}
            rows.append((n, r["reference_mb"], reader, stages["yaml"][0], stages["total"][0], stages["total"][1],
                         r["items"]))
            print("  check %7d %-6s total %8.3f s" % (n, reader, stages["total"][0]), file=sys.stderr)
    print()
    print("| instances | ref MB | reader                  |  yaml s | check total s | peak MiB | items |")
    print("|----------:|-------:|:------------------------|--------:|--------------:|---------:|------:|")
    for n, mb, reader, y, total, peak, items in rows:
        label = "PyYAML (CSafeLoader)" if reader == "python" else "native (libyaml, C++)"
        print("| %9d | %6.1f | %-23s | %7.3f | %13.3f | %8.1f | %5d |" % (n, mb, label, y, total, peak, items))


if __name__ == "__main__":
    main()
