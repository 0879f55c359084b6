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
#   - fuzzes the reference pipeline (tests/fuzz) with libFuzzer for PHOTONYX_FUZZ_SECONDS (60) seconds,
#     under the same sanitizers, from the tests' YAML documents and the corpus of earlier runs
#     (build/fuzz/corpus); a crash or a broken invariant fails the run and leaves the input in build/fuzz,
#   - runs pytest against the installed package.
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
echo "== fuzzing the reference pipeline for $fuzz_seconds s (libFuzzer, same sanitizers)"
clang_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPHOTONYX_BUILD_TESTS=OFF -DPHOTONYX_FUZZ=ON
cmake --build build/fuzz --target fuzz_reference
"$VENV/bin/python" tests/fuzz/seed_corpus.py build/fuzz/seeds
mkdir -p build/fuzz/corpus
# -timeout: an input that takes seconds is a finding too (a pass that grows too fast).
(cd build/fuzz && ./tests/fuzz/fuzz_reference -max_total_time="$fuzz_seconds" -max_len=16384 -timeout=10 \
  -rss_limit_mb=2048 -dict="$root/tests/fuzz/yaml.dict" -print_final_stats=1 corpus seeds 2>fuzz.log) || {
  tail -n 60 build/fuzz/fuzz.log >&2
  echo "fuzzing found a failure; the input that caused it is in build/fuzz (crash-*, timeout-*, oom-*)" >&2
  exit 1
}
grep -E "^(Done|stat::(number_of_executed_units|new_units_added|peak_rss_mb))" build/fuzz/fuzz.log

echo "== Python tests"
# The differential test of the native YAML reader runs the core build's yaml_dump against PyYAML;
# PHOTONYX_TEST_SH makes it fail, not skip, when the tool is missing.
export PHOTONYX_YAML_DUMP="$root/build/core-tests/tests/cpp/yaml_dump" PHOTONYX_TEST_SH=1
cd "$root/tests"
"$VENV/bin/python" -m pytest "$@"
