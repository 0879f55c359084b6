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
  echo "   1/2 the build requirements (scikit-build-core, nanobind, KLayout, PyYAML, Typer)"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "nanobind>=2.4" \
    "klayout>=0.29" "pyyaml>=6.0.5" "typer>=0.12" "tomli>=1.1; python_version < '3.11'"
  # Not quiet: pip says what it is building and installing, which takes a while on a first build.
  echo "   2/2 the package, building its C++ extension modules (a first build takes about a minute)"
  "$VENV/bin/python" -m pip install --disable-pip-version-check --no-build-isolation \
    "--config-settings=cmake.define.PHOTONYX_WERROR=$werror" "$spec"
}

# Clang's AddressSanitizer runtime, which holds its UndefinedBehaviorSanitizer too, for LD_PRELOAD:
# an interpreter that was not built with the sanitizers must load it before anything else to import
# modules that were (a module links none of it). Clang's, as GCC's UndefinedBehaviorSanitizer beside
# its AddressSanitizer writes its reports to standard error whatever log_path says, where a test's
# capture of a command's output can hide them. Needs CLANG_CXX (ensure_clang).
sanitizer_preload() {
  local path
  path=$("$CLANG_CXX" -print-file-name=libclang_rt.asan-x86_64.so)
  if [ ! -f "$path" ]; then
    echo "error: $CLANG_CXX has no shared AddressSanitizer runtime (libclang_rt.asan-x86_64.so)" >&2
    return 1
  fi
  realpath "$path"
}

# A virtual environment of its own ($PHOTONYX_ASAN_VENV, default .venv-asan) with the package built
# by Clang with AddressSanitizer and UndefinedBehaviorSanitizer (UB aborts), in a
# build folder of its own (build/asan), so that the normal install and its build are untouched.
# Its interpreter is not built with the sanitizers: bin/python-sanitized runs it with their runtimes
# preloaded and their options set, for itself and for every process started from it (sys.executable
# is the wrapper), also one started with an environment of its own. Leaks are not looked for:
# CPython does not free its own objects at exit (interned texts, static types), so every process
# would report them. The sanitizers leave signals alone, so that a test's deliberate SIGSEGV ends
# its worker as it does without them; a memory error is caught where it happens, not by its signal.
# Every report goes to a file of its own in the folder $1, whichever process wrote it.
# Needs VENV (ensure_venv_with_package) for its interpreter and CLANG_CC, CLANG_CXX (ensure_clang).
# Sets ASAN_VENV.
ensure_sanitized_venv() {
  local reports=$1 preload
  ASAN_VENV=${PHOTONYX_ASAN_VENV:-$PWD/.venv-asan}
  preload=$(sanitizer_preload)
  if [ ! -x "$ASAN_VENV/bin/python" ]; then
    echo "== creating virtual environment $ASAN_VENV"
    "$VENV/bin/python" -m venv "$ASAN_VENV"
  fi
  echo "== installing photonyx with sanitized extension modules into $ASAN_VENV"
  "$ASAN_VENV/bin/python" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "nanobind>=2.4" \
    "klayout>=0.29" "pyyaml>=6.0.5" "typer>=0.12" "tomli>=1.1; python_version < '3.11'" "pytest>=8"
  # Warnings are the normal build's to fail on.
  "$ASAN_VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    --config-settings=build-dir=build/asan --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=cmake.define.PHOTONYX_WERROR=OFF \
    "--config-settings=cmake.define.CMAKE_C_COMPILER=$CLANG_CC" \
    "--config-settings=cmake.define.CMAKE_CXX_COMPILER=$CLANG_CXX" \
    "--config-settings=cmake.define.PHOTONYX_SANITIZE=address,undefined" \
    "--config-settings=cmake.define.PHOTONYX_SANITIZER_PRELOAD=$preload" .
  cat >"$ASAN_VENV/bin/python-sanitized" <<WRAPPER
#!/bin/bash
# Written by scripts/lib.sh (ensure_sanitized_venv): this environment's interpreter with the
# sanitizer runtimes preloaded; reports go to $reports.
export LD_PRELOAD="$preload" PHOTONYX_SANITIZED=1
export ASAN_OPTIONS="detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:allow_user_segv_handler=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
exec -a "\$0" "\$(dirname "\$0")/python" "\$@"
WRAPPER
  chmod +x "$ASAN_VENV/bin/python-sanitized"
}

# What to do after the demo: how to run photonyx from the virtual environment $1, on the demo's copy
# of the project in $2.
print_next_steps() {
  local venv=$1 project=$2
  cat <<TXT

== Run photonyx yourself
photonyx is installed in the virtual environment $venv. Activate it, then run photonyx by name:
  source $venv/bin/activate
  photonyx --help
or run it by its path, without activating anything:
  $venv/bin/photonyx --help
The demo's copy of the project (any folder of it will do):
  cd $project && $venv/bin/photonyx assemble-circuits
TXT
}
