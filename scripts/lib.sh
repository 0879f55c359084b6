# Shared set-up for the project's scripts. Source it from the project root.

# Debian packages the build needs (libyaml, cmake, ninja), and with "test" also GoogleTest for the C++
# unit tests. Installed only when missing.
ensure_debian_packages() {
  local need=()
  if [ "${1:-}" = "test" ]; then
    [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  fi
  [ -f /usr/include/yaml.h ] || need+=(libyaml-dev)
  command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
  command -v cmake >/dev/null 2>&1 || need+=(cmake)
  if [ ${#need[@]} -gt 0 ]; then
    echo "== installing from Debian: ${need[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
  fi
}

# Creates the virtual environment when missing and (re)installs the package into it.
# Arguments: an optional extra, e.g. "test"; --werror builds the extension modules with compiler
# warnings as errors (PHOTONYX_WERROR=ON), as the test command does. Sets VENV.
ensure_venv_with_package() {
  local extra="" werror=OFF arg
  for arg in "$@"; do
    case "$arg" in
      --werror) werror=ON ;;
      *) extra=$arg ;;
    esac
  done
  VENV=${PHOTONYX_VENV:-$PWD/.venv}
  if [ ! -x "$VENV/bin/python" ]; then
    echo "== creating virtual environment $VENV"
    python3 -m venv "$VENV"
  fi
  local spec="."
  [ -n "$extra" ] && spec=".[$extra]"
  echo "== installing photonyx into $VENV"
  # Build requirements live in the venv so that rebuilds reuse the CMake build directory. The build
  # directory is shared by every install, so the -Werror choice is passed every time, OFF included:
  # otherwise a build after the test command's would keep its cached ON. The list is pyproject.toml's
  # [build-system] requires (the stubs' generator imports the modules' host).
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "nanobind>=2.4" \
    "klayout>=0.29" "pyyaml>=6.0.5" "typer>=0.12" "tomli>=1.1; python_version < '3.11'"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    "--config-settings=cmake.define.PHOTONYX_WERROR=$werror" "$spec"
}
