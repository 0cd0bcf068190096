#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is missing, builds with
# warnings as errors, runs CTest, then builds and runs the tests once more
# under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh           everything
#   scripts/test.sh --quick   skip the sanitizer pass
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/setup.sh

jobs=$(nproc)
run_pass() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DKORVALE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
}

echo "== build and test"
run_pass build
if [ $quick -eq 0 ]; then
  echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_pass build-asan -DKORVALE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
fi
echo "== all tests passed"
