"""Writes the seed corpus of the fuzz target (tests/fuzz/fuzz_reference.cpp): every YAML document the
tests hold (tests/yaml/corpus.py, which the differential test of the reader runs) and the demo
project's references and circuit templates, one file each.

    python tests/fuzz/seed_corpus.py OUTPUT_DIR

Seeds larger than the fuzzer's input limit are left out; the directory is emptied first, so that it
holds exactly the current seeds.
"""

from __future__ import annotations

import hashlib
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
MAX_SEED_BYTES = 16384
"""The -max_len the test command gives the fuzzer."""


def seeds() -> list[bytes]:
    sys.path.insert(0, str(ROOT / "tests" / "yaml"))
    import corpus

    found = []
    for name, group in vars(corpus).items():  # the groups: upper-case lists of (name, bytes)
        if name.isupper() and isinstance(group, list):
            found += [entry[1] for entry in group if isinstance(entry, tuple) and isinstance(entry[1], bytes)]
    for path in sorted((ROOT / "examples").rglob("*.yml")):
        found.append(path.read_bytes())
    return [data for data in found if len(data) <= MAX_SEED_BYTES]


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    out = pathlib.Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for old in out.iterdir():
        old.unlink()
    written = set()
    for data in seeds():
        name = hashlib.sha1(data).hexdigest()
        if name not in written:
            (out / name).write_bytes(data)
            written.add(name)
    print(f"{len(written)} seeds in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
