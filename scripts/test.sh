#!/usr/bin/env bash
# Runs every test, C++ and Python, on a fresh machine or a used one:
#   - installs from Debian's packages what is missing: GoogleTest, libyaml, cmake, ninja, a C++
#     compiler, Debian's Python headers and venv module, and Clang with its sanitizer runtimes,
#   - makes a virtual environment (.venv, or $PHOTONYX_VENV) and installs the package with its test extra,
#     its extension modules built with compiler warnings as errors,
#   - checks the Python sources (python/, tests/, bench/, cmake/) with ruff, as configured in pyproject.toml,
#     and the layout of the C++ sources with clang-format (.clang-format),
#   - type-checks a user's script (tests/typing/user_script.py) with mypy against the installed stubs,
#   - builds the pure C++ core alone, also with -Werror, and runs its unit tests through CTest, once
#     as built by the default compiler and once by Clang with AddressSanitizer and
#     UndefinedBehaviorSanitizer,
#   - fuzzes with libFuzzer, under the same sanitizers, for PHOTONYX_FUZZ_SECONDS (60) seconds each and
#     side by side: the reference pipeline (tests/fuzz/fuzz_reference), from the tests' YAML documents
#     and the corpus of earlier runs (build/fuzz/corpus), and the joint checks with the mismatch
#     finders (tests/fuzz/fuzz_joints, build/fuzz/corpus-joints); a crash or a broken invariant fails
#     the run and leaves the input in build/fuzz,
#   - runs pytest against the installed package,
#   - builds the package once more with Clang's AddressSanitizer and UndefinedBehaviorSanitizer (UB
#     aborts) into a virtual environment and build folder of their own (.venv-asan, build/asan) and
#     runs the LVS and batch tests (tests/lvs, tests/batch) against it, the sanitizer runtimes
#     preloaded; every sanitizer report goes to build/asan/reports, and any report fails the run.
# Any failing step fails the whole run; pytest's "no tests collected" (exit 5) counts as a failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/lib.sh

ensure_debian_packages test
ensure_venv_with_package test --werror

echo "== ruff check"
"$VENV/bin/ruff" check python tests bench cmake

echo "== clang-format"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 "$VENV/bin/clang-format" --dry-run -Werror

echo "== mypy on a user's script (the installed stubs)"
# mypy reads the packages as installed (their py.typed markers and the modules' stubs); the script
# passes --strict, as a careful user's would. tests/typing checks that wrong calls fail.
"$VENV/bin/python" -m mypy --strict --config-file= --cache-dir build/mypy tests/typing/user_script.py

echo "== C++ core unit tests"
cmake -S . -B build/core-tests -G Ninja -DPHOTONYX_CORE_ONLY=ON -DPHOTONYX_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/core-tests
ctest --test-dir build/core-tests --output-on-failure --no-tests=error

ensure_clang
clang_build() {  # clang_build DIR CMAKE_ARGS...: configures DIR for the core alone, with Clang
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$CLANG_CC" -DCMAKE_CXX_COMPILER="$CLANG_CXX" \
    -DPHOTONYX_CORE_ONLY=ON -DPHOTONYX_WERROR=ON -DPHOTONYX_SANITIZE=address,undefined "$@" >/dev/null
}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== C++ core unit tests, Clang with AddressSanitizer and UndefinedBehaviorSanitizer"
clang_build build/core-asan -DCMAKE_BUILD_TYPE=Debug
cmake --build build/core-asan
ctest --test-dir build/core-asan --output-on-failure --no-tests=error

fuzz_seconds=${PHOTONYX_FUZZ_SECONDS:-60}
echo "== fuzzing the reference pipeline and the joint checks for $fuzz_seconds s each, side by side (libFuzzer, same sanitizers)"
clang_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPHOTONYX_BUILD_TESTS=OFF -DPHOTONYX_FUZZ=ON
cmake --build build/fuzz --target fuzz_reference fuzz_joints
"$VENV/bin/python" tests/fuzz/seed_corpus.py build/fuzz/seeds
mkdir -p build/fuzz/corpus build/fuzz/corpus-joints
# -timeout: an input that takes seconds is a finding too (a pass that grows too fast).
fuzz() {  # fuzz TARGET LOG ARGS...: runs one target in build/fuzz; a finding leaves crash-*, timeout-*, oom-*
  local target=$1 log=$2
  shift 2
  (cd build/fuzz && "./tests/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$@" 2>"$log")
}
fuzz fuzz_reference fuzz.log -max_len=16384 -dict="$root/tests/fuzz/yaml.dict" corpus seeds &
reference_fuzzing=$!
fuzz fuzz_joints fuzz-joints.log -max_len=4096 corpus-joints &
joints_fuzzing=$!
fuzz_failed=0
for job in "$reference_fuzzing:fuzz.log" "$joints_fuzzing:fuzz-joints.log"; do
  if ! wait "${job%%:*}"; then
    tail -n 60 "build/fuzz/${job#*:}" >&2
    fuzz_failed=1
  fi
  grep -E "^(Done|stat::(number_of_executed_units|new_units_added|peak_rss_mb))" "build/fuzz/${job#*:}" || true
done
if [ "$fuzz_failed" -ne 0 ]; then
  echo "fuzzing found a failure; the input that caused it is in build/fuzz (crash-*, timeout-*, oom-*)" >&2
  exit 1
fi

echo "== Python tests"
# The differential test of the native YAML reader runs the core build's yaml_dump against PyYAML;
# PHOTONYX_TEST_SH makes it fail, not skip, when the tool is missing.
export PHOTONYX_YAML_DUMP="$root/build/core-tests/tests/cpp/yaml_dump" PHOTONYX_TEST_SH=1
# A failure here fails the run at its end: the sanitized run below goes on all the same.
status=0
(cd "$root/tests" && "$VENV/bin/python" -m pytest "$@") || status=$?

echo "== LVS and batch tests against extension modules built with AddressSanitizer and UndefinedBehaviorSanitizer"
reports="$root/build/asan/reports"
ensure_sanitized_venv "$reports"
rm -rf "$reports"
mkdir -p "$reports"
sanitized_status=0
(cd "$root/tests" && "$ASAN_VENV/bin/python-sanitized" -m pytest -p no:cacheprovider lvs batch "$@") ||
  sanitized_status=$?
if [ -n "$(ls -A "$reports")" ]; then
  for report in "$reports"/*; do
    echo "-- $report" >&2
    head -n 60 "$report" >&2
  done
  echo "sanitizer reports (above, and in $reports) fail the run" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then exit "$status"; fi
exit "$sanitized_status"
