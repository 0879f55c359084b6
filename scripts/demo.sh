#!/usr/bin/env bash
# The main job on the bundled demo: sets up what it needs (Debian packages when missing, the package in
# .venv), copies the demo project to a work folder (default: build/demo, or $1) so that the sources stay
# clean, and runs the commands a designer runs on it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/lib.sh

ensure_debian_packages
ensure_venv_with_package

work=$(realpath -m "${1:-$root/build/demo}")
rm -rf "$work"
mkdir -p "$work"
cp -r examples/demo_project "$work/project"
photonyx="$VENV/bin/photonyx"
cd "$work/project"

echo
echo "== photonyx assemble-circuits   (every cell of the demo project)"
"$photonyx" assemble-circuits

echo
echo "== photonyx assemble-library $work/library --pdk demo   (every cell of the demo PDK)"
"$photonyx" assemble-library "$work/library" --pdk demo

cat <<TXT

== Where the results are
  project cells:  $work/project/build/gds/**.gds   (ports: .../ports/*.json, logs: $work/project/build/log)
  PDK cells:      $work/library/gds/pdk/*.gds      (ports: .../ports/*.json, logs: $work/library/log/pdk)
Open a GDSII file in KLayout:  klayout $work/project/build/gds/mzi_demo.gds
TXT
