#!/usr/bin/env bash
# Fails when a C/C++ file that git tracks (*.h, *.cc, *.cpp) is not formatted
# as .clang-format says: runs clang-format --dry-run --Werror over them, lists
# the files it would change and how to fix them. The style was tuned with
# clang-format 14 (Debian's); another version may disagree on a few lines.
#   scripts/check-format.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format not found: install it (apt-get install clang-format, or scripts/setup.sh)" >&2
  exit 1
fi
if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "check-format: not a git checkout: the file list comes from git ls-files" >&2
  exit 1
fi

files=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] && files+=("$f")  # not when deleted in the work tree
done < <(git ls-files -z -- '*.h' '*.cc' '*.cpp')
[ ${#files[@]} -eq 0 ] && { echo "check-format: no C/C++ files"; exit 0; }

# One diagnostic per place to change: "FILE:LINE:COLUMN: error: ... [-Wclang-format-violations]".
status=0
out=$(printf '%s\0' "${files[@]}" | xargs -0 clang-format --style=file --dry-run --Werror 2>&1) || status=$?
mapfile -t unformatted < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: [a-z]*: .*\[-Wclang-format-violations\]$/\1/p' <<<"$out" | sort -u)
if [ $status -ne 0 ] && [ ${#unformatted[@]} -eq 0 ]; then
  echo "check-format: clang-format failed:" >&2
  echo "$out" >&2
  exit 1
fi
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "check-format: not formatted as .clang-format says ($(clang-format --version)):"
  printf '  %s\n' "${unformatted[@]}"
  echo "Format each with clang-format -i FILE, or all of them with:"
  echo "  clang-format -i ${unformatted[*]}"
  exit 1
fi
echo "check-format: the ${#files[@]} C/C++ files are formatted"
