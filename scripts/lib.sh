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
# $1: optional extra, e.g. "test". Sets VENV.
ensure_venv_with_package() {
  VENV=${PHOTONYX_VENV:-$PWD/.venv}
  if [ ! -x "$VENV/bin/python" ]; then
    echo "== creating virtual environment $VENV"
    python3 -m venv "$VENV"
  fi
  local spec="."
  [ -n "${1:-}" ] && spec=".[$1]"
  echo "== installing photonyx into $VENV"
  # Build requirements live in the venv so that rebuilds reuse the CMake build directory.
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "nanobind>=2.4"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$spec"
}
