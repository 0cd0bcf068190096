#!/usr/bin/env bash
# Checks the zip for Windows users that scripts/build-windows.sh packs:
# exactly the .exe (an x86-64 Windows console program with a long-path
# manifest), README-Windows.txt, korvale-tunnel.txt (the agent's manual page
# as text) and LICENSE.txt (LICENSE's text) at the zip's top, the text files
# non-empty with CRLF line endings. Unpacked into the folder README-Windows.txt
# says to unpack it into, every path in that folder that the README names must
# be there. README-Windows.txt must name the version the zip's name carries,
# say where the token file lives and how to start the agent at logon with its
# output kept in a log (schtasks, 2>&1, %LOCALAPPDATA%), and must not send the
# reader to a manual page the zip does not hold; korvale-tunnel.txt must have
# an item for every option the agent defines (cmd/korvale-tunnel/front_end.cc).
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
version=${top#korvale-tunnel-}
version=${version%-windows-x86_64}
listing=$(unzip -Z1 "$zip" | LC_ALL=C sort)
expected=$(printf '%s\n' LICENSE.txt README-Windows.txt korvale-tunnel.exe korvale-tunnel.txt | LC_ALL=C sort)
[ "$listing" = "$expected" ] ||
  fail "holds other files than expected:"$'\n'"$(diff <(echo "$expected") <(echo "$listing") || true)"
unzip -q "$zip" -d "$work/files"
for text in README-Windows.txt korvale-tunnel.txt LICENSE.txt; do
  [ -s "$work/files/$text" ] || fail "$text is empty"
  bare=$(grep -c -v $'\r$' "$work/files/$text" || true)
  [ "$bare" -eq 0 ] || fail "$text has $bare lines without CRLF"
done
tr -d '\r' < "$work/files/LICENSE.txt" | cmp -s - LICENSE || fail "LICENSE.txt is not LICENSE"
grep -qF "%AppData%\\korvale-tunnel\\token-" "$work/files/README-Windows.txt" ||
  fail "README-Windows.txt does not say where the token file lives"
grep -qF "schtasks /Create" "$work/files/README-Windows.txt" ||
  fail "README-Windows.txt does not say how to start the agent at logon"
readme=$(tr -d '\r' < "$work/files/README-Windows.txt")
# "version " and the exact version, as a word of its own.
versions=$(grep -oE 'version [0-9][^[:space:]]*' <<<"$readme" || true)
grep -qxF "version $version" <<<"$versions" ||
  fail "README-Windows.txt does not say \"version $version\"; it says:"$'\n'"${versions:-(no version)}"
for needed in '2>&1' '%LOCALAPPDATA%'; do
  grep -qF -- "$needed" <<<"$readme" ||
    fail "README-Windows.txt does not mention $needed (the Task Scheduler recipe that keeps the agent's output in a log)"
done
if grep -qiE 'man page|man korvale' <<<"$readme"; then
  fail "README-Windows.txt refers to a manual page, which the zip does not hold (korvale-tunnel.txt is the manual)"
fi
# Unpacked as the README says, into the folder it names ("Unpack the zip into
# a folder of your own, for example C:\...") under a drive of our own here,
# every path it names inside that folder is there.
name='[A-Za-z0-9._$-]+'
folder=$(tr '\n' ' ' <<<"$readme" | grep -oE "Unpack the zip into [^.]*C:(\\\\$name)+" | grep -oE "C:(\\\\$name)+\$" || true)
[ -n "$folder" ] || fail "README-Windows.txt does not say which folder to unpack the zip into (C:\\...)"
drive="$work/drive-c"
unpacked="$drive/$(tr '\\' / <<<"${folder#C:\\}")"
mkdir -p "$unpacked"
unzip -q "$zip" -d "$unpacked"
named=$(grep -oE "$(sed 's/[\\.$]/\\&/g' <<<"$folder")(\\\\$name)+" <<<"$readme" | sed 's/\.*$//' | LC_ALL=C sort -u)
grep -qxF "$folder\\korvale-tunnel.exe" <<<"$named" ||
  fail "README-Windows.txt never names $folder\\korvale-tunnel.exe, the program unpacked there"
while IFS= read -r path; do
  [ -e "$drive/$(tr '\\' / <<<"${path#C:\\}")" ] ||
    fail "README-Windows.txt names $path, which unpacking the zip into $folder does not make"
done <<<"$named"
manual=$(tr -d '\r' < "$work/files/korvale-tunnel.txt")
options=$(grep -oE 'flags\.(String|Bool)\("[a-z0-9-]+"' cmd/korvale-tunnel/front_end.cc | sed -E 's/.*\("//; s/"$//')
[ -n "$options" ] || fail "no options found in cmd/korvale-tunnel/front_end.cc"
for option in $options; do
  # An option's item starts with "-NAME", then " string" for a text option,
  # then its help text on the same line or the next.
  grep -qE -- "^ +-$option( string)?( |\$)" <<<"$manual" ||
    fail "korvale-tunnel.txt has no item for the option -$option"
done
file "$work/files/korvale-tunnel.exe" | grep -qF 'PE32+ executable (console) x86-64' ||
  fail "korvale-tunnel.exe is not an x86-64 Windows console program"
grep -qa '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>' \
  "$work/files/korvale-tunnel.exe" || fail "korvale-tunnel.exe has no manifest with longPathAware"
echo "check-windows-zip: $zip"
unzip -l "$zip"
