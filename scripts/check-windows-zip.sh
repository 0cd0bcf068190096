#!/usr/bin/env bash
# Checks the zip for Windows users that scripts/build-windows.sh packs: exactly
# the .exe (an x86-64 Windows console program), README-Windows.txt and
# LICENSE.txt (LICENSE's text) in one folder named after the zip, the text
# files with CRLF line endings.
#   scripts/check-windows-zip.sh ZIP
set -euo pipefail
cd "$(dirname "$0")/.."
zip=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check-windows-zip: $zip: $*" >&2
  exit 1
}

top=$(basename "$zip" .zip)
[[ "$top" =~ ^korvale-tunnel-[0-9]+\.[0-9]+\.[0-9]+(\+git[0-9]{14}\.[0-9a-f]+(\.dirty)?)?-windows-x86_64$ ]] ||
  fail "not named korvale-tunnel-<version>-windows-x86_64.zip"
listing=$(unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort)
expected=$(printf '%s\n' "$top/LICENSE.txt" "$top/README-Windows.txt" "$top/korvale-tunnel.exe")
[ "$listing" = "$expected" ] ||
  fail "holds other files than expected:"$'\n'"$(diff <(echo "$expected") <(echo "$listing") || true)"
unzip -q "$zip" -d "$work"
for text in README-Windows.txt LICENSE.txt; do
  [ -s "$work/$top/$text" ] || fail "$text is empty"
  bare=$(grep -c -v $'\r$' "$work/$top/$text" || true)
  [ "$bare" -eq 0 ] || fail "$text has $bare lines without CRLF"
done
tr -d '\r' < "$work/$top/LICENSE.txt" | cmp -s - LICENSE || fail "LICENSE.txt is not LICENSE"
grep -qF "%AppData%\\korvale-tunnel\\token-" "$work/$top/README-Windows.txt" ||
  fail "README-Windows.txt does not say where the token file lives"
grep -qF "schtasks /Create" "$work/$top/README-Windows.txt" ||
  fail "README-Windows.txt does not say how to start the agent at logon"
file "$work/$top/korvale-tunnel.exe" | grep -qF 'PE32+ executable (console) x86-64' ||
  fail "korvale-tunnel.exe is not an x86-64 Windows console program"
echo "check-windows-zip: $zip"
unzip -l "$zip"
