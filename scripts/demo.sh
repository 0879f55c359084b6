#!/usr/bin/env bash
# The main job on the bundled demo: sets up what it needs (Debian packages when missing, the package in
# .venv), copies the demo project to a work folder (default: build/demo, or $1) so that the sources stay
# clean, and runs the commands a designer runs on it: the two batch builds and the optical LVS check.
# The work folder must be new, empty, or one an earlier run made: the demo deletes nothing else
# (prepare_demo_folder in scripts/lib.sh), and refuses any other folder before it sets anything up.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/lib.sh

work=$(prepare_demo_folder "${1:-$root/build/demo}") || exit 2

ensure_debian_packages
ensure_venv_with_package

cp -r examples/demo_project "$work/project"
photonyx="$VENV/bin/photonyx"
cd "$work/project"

echo
echo "== photonyx assemble-circuits   (every cell of the demo project)"
"$photonyx" assemble-circuits

echo
echo "== photonyx assemble-library $work/library --pdk demo   (every cell of the demo PDK)"
"$photonyx" assemble-library "$work/library" --pdk demo

# Optical LVS of the demo's Mach-Zehnder cell: once against its own reference netlist (no mismatch,
# exit status 0), once against a reference with one deliberate mismatch of each kind of optical_lvs,
# once against one with a wrong component and a port the layout lacks (which optical_lvs alone would
# pass), and the link gap_link, whose 3 nm gap and joint of two widths the added checks explain. Every
# check but the first ends with exit status 1, which is the expected outcome here and must not end
# the script.
lvs="$work/project/build/lvs"
expect_mismatches() {  # CELL REFERENCE REPORT [OPTIONS...]: runs the check, which must end with exit status 1
  local status=0
  "$photonyx" lvs "$1" "$2" --output "$3" "${@:4}" || status=$?
  if [ "$status" -ne 1 ]; then
    echo "demo: the check of $1 against $2 should find mismatches (exit status 1), but ended with" \
      "exit status $status" >&2
    exit 1
  fi
}

echo
echo "== photonyx lvs mzi_demo references/mzi_demo.yml   (optical LVS: the layout against its reference)"
"$photonyx" lvs mzi_demo references/mzi_demo.yml --output "$lvs/mzi_demo.lyrdb"

echo
echo "== photonyx lvs mzi_demo references/mzi_demo_mismatch.yml   (a reference with one mismatch of each kind)"
expect_mismatches mzi_demo references/mzi_demo_mismatch.yml "$lvs/mzi_demo_mismatch.lyrdb" \
  --png "$lvs/mzi_demo_mismatch.png" --json "$lvs/mzi_demo_mismatch.json"

echo
echo "== photonyx lvs mzi_demo references/mzi_demo_wrong_component.yml   (a wrong component, a port too many)"
expect_mismatches mzi_demo references/mzi_demo_wrong_component.yml "$lvs/mzi_demo_wrong_component.lyrdb"

echo
echo "== photonyx lvs gap_link references/gap_link.yml   (a 3 nm gap and a joint of two widths)"
expect_mismatches gap_link references/gap_link.yml "$lvs/gap_link.lyrdb" --png "$lvs/gap_link.png"

# Every project cell with a reference, in one run, with the page a person reads and the JUnit XML a
# CI reads: mzi_demo is clean and gap_link has its mismatches, so exit status 1 is expected here too.
echo
echo "== photonyx verify --html build/verify.html   (every cell of the demo project against its reference)"
verify_status=0
"$photonyx" verify --html "$work/project/build/verify.html" --junit "$work/project/build/verify.xml" ||
  verify_status=$?
if [ "$verify_status" -ne 1 ]; then
  echo "demo: photonyx verify should find gap_link's mismatches (exit status 1), but ended with" \
    "exit status $verify_status" >&2
  exit 1
fi
echo "Open the page in a browser: xdg-open $work/project/build/verify.html"

cat <<TXT

== Where the results are
  project cells:  $work/project/build/gds/**.gds   (ports: .../ports/*.json, logs: $work/project/build/log)
  PDK cells:      $work/library/gds/pdk/*.gds      (ports: .../ports/*.json, logs: $work/library/log/pdk)
  LVS reports:    $lvs/mzi_demo.lyrdb (clean), $lvs/mzi_demo_mismatch.lyrdb (6 mismatches),
                  $lvs/mzi_demo_wrong_component.lyrdb (2), $lvs/gap_link.lyrdb (5),
                  each next to the GDSII of the cell it checked
  Pictures:       $lvs/mzi_demo_mismatch.png, $lvs/gap_link.png (every marker, coloured by category)
  JSON:           $lvs/mzi_demo_mismatch.json
Open a GDSII file in KLayout:  klayout $work/project/build/gds/mzi_demo.gds
Open an LVS report with its markers in place (Tools > Marker Browser):
  klayout $lvs/mzi_demo_mismatch.gds -m $lvs/mzi_demo_mismatch.lyrdb
  klayout $lvs/gap_link.gds -m $lvs/gap_link.lyrdb
TXT
print_next_steps "$VENV" "$work/project"
