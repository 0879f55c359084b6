#!/usr/bin/env bash
# Runs every test, C++ and Python, on a fresh machine or a used one:
#   - installs GoogleTest and libyaml from Debian's packages when they are missing,
#   - makes a virtual environment (.venv, or $PHOTONYX_VENV) and installs the package with its test extra,
#     its extension modules built with compiler warnings as errors,
#   - checks the Python sources (python/, tests/, bench/, cmake/) with ruff, as configured in pyproject.toml,
#     and the layout of the C++ sources with clang-format (.clang-format),
#   - type-checks a user's script (tests/typing/user_script.py) with mypy against the installed stubs,
#   - builds the pure C++ core alone, also with -Werror, and runs its unit tests through CTest,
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

echo "== Python tests"
# The differential test of the native YAML reader runs the core build's yaml_dump against PyYAML;
# PHOTONYX_TEST_SH makes it fail, not skip, when the tool is missing.
export PHOTONYX_YAML_DUMP="$root/build/core-tests/tests/cpp/yaml_dump" PHOTONYX_TEST_SH=1
cd "$root/tests"
"$VENV/bin/python" -m pytest "$@"
