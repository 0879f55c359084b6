# Shared set-up for the project's scripts. Source it from the project root.

# The Python the virtual environment is (or will be) made with: the environment's own once it exists.
setup_python() {
  local venv=${PHOTONYX_VENV:-$PWD/.venv}
  if [ -x "$venv/bin/python" ]; then echo "$venv/bin/python"; else echo python3; fi
}

# Prints the Debian packages that the build needs and this machine lacks, one per line: libyaml,
# cmake, ninja, a C and C++ compiler, and for Debian's own Python its headers (Python.h) and venv
# module (ensurepip); with "test" also GoogleTest for the C++ unit tests and Chromium, in which the
# tests open photonyx verify's HTML page.
missing_debian_packages() {
  local need=()
  if [ "${1:-}" = "test" ]; then
    [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
    command -v chromium >/dev/null 2>&1 || need+=(chromium)
  fi
  [ -f /usr/include/yaml.h ] || need+=(libyaml-dev)
  command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
  command -v cmake >/dev/null 2>&1 || need+=(cmake)
  command -v c++ >/dev/null 2>&1 || command -v g++ >/dev/null 2>&1 || need+=(g++)
  command -v cc >/dev/null 2>&1 || command -v gcc >/dev/null 2>&1 || need+=(gcc)
  local python
  python=$(setup_python)
  if ! command -v "$python" >/dev/null 2>&1; then
    need+=(python3 python3-dev python3-venv)
  else
    local facts version prefix include
    facts=$("$python" -c 'import sys, sysconfig; print("%d.%d" % sys.version_info[:2], sys.base_prefix, sysconfig.get_paths()["include"])')
    read -r version prefix include <<<"$facts"
    if [ "$prefix" = /usr ]; then  # Debian's own Python: its headers and its venv come from Debian
      [ -f "$include/Python.h" ] || need+=("python$version-dev")
      "$python" -c 'import ensurepip, venv' >/dev/null 2>&1 || need+=("python$version-venv")
    fi
  fi
  if [ ${#need[@]} -gt 0 ]; then printf '%s\n' "${need[@]}"; fi
}

# What no Debian package can give: a Python of another origin (pyenv, a build of one's own) without
# its headers or its venv module. Prints one line that says what is missing, and fails.
check_setup_python() {
  local python
  python=$(setup_python)
  local problem
  problem=$("$python" - <<'PY'
import importlib.util, os, sys, sysconfig
missing = []
if not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    missing.append("its headers (Python.h in %s)" % sysconfig.get_paths()["include"])
if importlib.util.find_spec("ensurepip") is None or importlib.util.find_spec("venv") is None:
    missing.append("its venv module with ensurepip (python3 -m venv)")
if missing:
    print("Python %d.%d in %s lacks %s" % (sys.version_info[0], sys.version_info[1], sys.base_prefix, " and ".join(missing)))
PY
  ) || problem="$python does not run"
  if [ -n "$problem" ]; then
    echo "error: $problem; install them, or put a Python that has them (Debian's python3) first in PATH" >&2
    return 1
  fi
}

# Installs from Debian what missing_debian_packages lists, then checks the Python.
ensure_debian_packages() {
  local need
  mapfile -t need < <(missing_debian_packages "$@")
  if [ ${#need[@]} -gt 0 ]; then
    echo "== installing from Debian: ${need[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
  fi
  check_setup_python
}

# Clang with its sanitizer and libFuzzer runtimes, for the test command's sanitizer build and fuzz run:
# installed from Debian when missing. Sets CLANG_CC and CLANG_CXX.
ensure_clang() {
  local cxx="" candidate
  for candidate in clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14; do
    if command -v "$candidate" >/dev/null 2>&1; then cxx=$candidate; break; fi
  done
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if [ -z "$cxx" ]; then
    echo "== installing from Debian: clang libclang-rt-dev"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang libclang-rt-dev >/dev/null
    cxx=clang++
  fi
  local probe
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
  if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
    local major
    major=$("$cxx" -dumpversion | cut -d. -f1)
    echo "== installing from Debian: libclang-rt-$major-dev (the sanitizer and libFuzzer runtimes)"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "libclang-rt-$major-dev" >/dev/null
  fi
  rm -rf "$probe"
  CLANG_CXX=$(command -v "$cxx")
  CLANG_CC=$(command -v "${cxx/clang++/clang}")
}

# Whether folder $1 holds an earlier run of the demo: it has the demo's mark, or (a run from before the
# mark) nothing but the demo's project/ and library/.
is_demo_folder() {
  [ -f "$1/.photonyx-demo" ] && return 0
  [ -f "$1/project/references/mzi_demo.yml" ] || return 1
  local entry
  for entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    case "${entry##*/}" in project | library) ;; *) return 1 ;; esac
  done
}

# The demo's work folder: a new or empty folder, or one of an earlier demo run (is_demo_folder). Only
# what the demo makes there is ever deleted: the project/ and library/ of an earlier run. Any other
# existing path is refused with one line on standard error (status 2), and nothing is changed.
# Marks the folder (.photonyx-demo) and prints its absolute path.
prepare_demo_folder() {
  local work
  work=$(realpath -m "$1")
  local marker="$work/.photonyx-demo"
  if [ -e "$work" ] && [ ! -d "$work" ]; then
    echo "demo: $work exists and is no folder; give a new or empty folder, or one of an earlier demo run" >&2
    return 2
  fi
  if [ -d "$work" ] && ! is_demo_folder "$work" && [ -n "$(ls -A "$work" 2>/dev/null || echo unreadable)" ]; then
    echo "demo: $work is not empty and holds no earlier demo run; give a new or empty folder (nothing was changed)" >&2
    return 2
  fi
  mkdir -p "$work"
  printf 'Made by scripts/demo.sh, which remakes project/ and library/ here on every run and leaves the rest.\n' \
    >"$marker"
  rm -rf "${work:?}/project" "${work:?}/library"
  echo "$work"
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
