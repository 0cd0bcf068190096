#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is missing, checks that
# includes run downward (scripts/check-includes.sh) and that the C/C++ files
# are formatted as .clang-format says (scripts/check-format.sh), builds the
# package's tree in build-pkg/ with the tests (release, Debian's flags,
# warnings as errors), runs CTest there, checks the Debian package made from
# that tree (scripts/check-package.sh), then builds and runs the tests once
# more under AddressSanitizer and UndefinedBehaviorSanitizer, and the tests
# that start threads (label "...-threaded") under ThreadSanitizer, runs each
# fuzz target for 15 s over its corpus (scripts/fuzz.sh), runs clang-tidy's
# checks (.clang-tidy) over the programs' code (scripts/check-tidy.sh), and
# last builds the Windows agent and runs its tests and an end-to-end run under
# wine (scripts/build-windows.sh --test).
#   scripts/test.sh               everything
#   scripts/test.sh --quick       skip the sanitizer, fuzzing, clang-tidy and Windows passes
#   scripts/test.sh --no-windows  everything but the Windows pass
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
windows=1
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1; windows=0 ;;
    --no-windows) windows=0 ;;
    *) echo "test.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

scripts/setup.sh

# Every tree compiles through ccache (installed by setup.sh): a run after the
# first on this machine recompiles only what changed. Paths are hashed relative
# to the clone, and the working directory not at all, so a fresh clone
# elsewhere hits the same cache; the cost is that a cached object's debug
# information may name the first clone's directory.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

jobs=$(nproc)
# run_pass DIR [cmake options...] [-- ctest options...]; BUILD_TARGET, when
# set, is all it builds.
run_pass() {
  local dir=$1; shift
  local cmake_args=() ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift && ctest_args=("$@")
  cmake -S . -B "$dir" -DKORVALE_WERROR=ON "${cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300 "${ctest_args[@]}")
}

# pass TITLE COMMAND...: runs one pass under its title and says how long it took.
pass() {
  local title=$1 started=$SECONDS
  shift
  echo "== $title"
  "$@"
  echo "== $title: $((SECONDS - started)) s"
}
asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_pass build-asan -DKORVALE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
}
tsan() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 BUILD_TARGET=threaded_tests \
    run_pass build-tsan -DKORVALE_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -- -L threaded
}

# The release pass builds the package's tree (Debian's flags, warnings as
# errors) with the tests, runs them, and checks the package made from it: one
# compile for both.
release() {
  scripts/build-package.sh build-pkg >/dev/null
  (cd build-pkg && ctest --output-on-failure -j"$jobs" --timeout 300)
}
export KORVALE_WERROR=ON KORVALE_BUILD_TESTING=ON

pass "includes run downward (scripts/check-includes.sh)" scripts/check-includes.sh
pass "code is formatted (scripts/check-format.sh)" scripts/check-format.sh
pass "build and test (release, the package's flags)" release
pass "check the Debian package, its manual pages, its units and their command lines" scripts/check-package.sh
if [ $quick -eq 0 ]; then
  pass "build and test under AddressSanitizer and UndefinedBehaviorSanitizer" asan
  pass "build and test the threaded tests under ThreadSanitizer" tsan
  pass "fuzz each target for 15 s" scripts/fuzz.sh 15
  pass "clang-tidy's checks on the programs' code (scripts/check-tidy.sh)" scripts/check-tidy.sh
fi
if [ $windows -eq 1 ]; then
  pass "build the Windows agent and test it under wine" env KORVALE_LINUX_BUILD=build-pkg scripts/build-windows.sh --test
fi
echo "== all tests passed in $SECONDS s"
