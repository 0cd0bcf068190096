#!/usr/bin/env bash
# Runs clang-tidy with .clang-tidy's checks over the programs' own code
# (cmd/ and internal/; not the tests), and fails on any finding.
# clang-tidy 16 is the first to read this code: it needs C++23's
# std::expected from GCC's library, which that library shows only to a
# compiler announcing C++20 concepts in full (clang 16 announces the draft).
#   scripts/check-tidy.sh [BUILD_DIR]   (default build-tidy; configured here)
set -euo pipefail
cd "$(dirname "$0")/.."

tidy=$(command -v clang-tidy-16 || true)
runner=$(command -v run-clang-tidy-16 || true)
if [ -z "$tidy" ] || [ -z "$runner" ]; then
  echo "check-tidy: clang-tidy-16 not found: install it (apt-get install clang-tidy-16, or scripts/setup.sh)" >&2
  exit 1
fi
dir=${1:-build-tidy}
cmake -S . -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF >/dev/null

mapfile -t files < <(git ls-files -- 'cmd/*.cc' 'internal/*.cc' | grep -v '_win\.cc$')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$runner" -clang-tidy-binary "$tidy" -p "$dir" -j"$(nproc)" -quiet \
  -extra-arg=-std=c++2b -extra-arg=-D__cpp_concepts=202002L \
  "${files[@]/#/$PWD/}" >"$log" 2>&1 || status=$?
sed -i 's/\x1b\[[0-9;]*m//g' "$log"  # no colours
# The checks' findings, and code clang could not read; not the compiler's own
# warnings about GCC-only options (the build has those, with GCC).
findings='(warning|error): .*\[(bugprone|performance|concurrency|cppcoreguidelines)-|\[clang-diagnostic-error'
if grep -qE "$findings" "$log" || { [ $status -ne 0 ] && ! grep -qE '(warning|error):' "$log"; }; then
  grep -E "$findings" "$log" | sort -u >&2 || cat "$log" >&2
  echo "check-tidy: findings above (fix them, or justify a NOLINT in a comment)" >&2
  exit 1
fi
echo "check-tidy: ${#files[@]} files, no findings"
