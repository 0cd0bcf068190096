#!/usr/bin/env bash
# Cross-builds the Windows x86-64 console programs into build-windows/ with
# mingw-w64 (installing what is missing and building OpenSSL once, through
# scripts/setup-windows.sh), then packs the zip for Windows users,
# build-windows/korvale-tunnel-<version>-windows-x86_64.zip, and checks it.
#   scripts/build-windows.sh          configure, build and pack
#   scripts/build-windows.sh --test   then run the tests under wine with CTest,
#                                     in a fresh wine prefix build-windows/wine
# Extra arguments after the option go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

run_tests=0
if [ "${1:-}" = "--test" ]; then
  run_tests=1
  shift
fi

openssl_prefix="$(scripts/setup-windows.sh | tail -n 1)"
echo "build-windows: OpenSSL for mingw-w64 from $openssl_prefix"

dir=build-windows
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DOPENSSL_ROOT_DIR="$openssl_prefix" -DKORVALE_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j2

# The zip for Windows users (CPack, cmake/packaging.cmake): the .exe, a README
# for Windows users and the licence, in one folder named after the version.
rm -f "$dir"/korvale-tunnel-*-windows-x86_64.zip
(cd "$dir" && cpack -G ZIP -B "$PWD" >/dev/null)
zips=("$dir"/korvale-tunnel-*-windows-x86_64.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || { echo "build-windows: cpack made no zip" >&2; exit 1; }
scripts/check-windows-zip.sh "${zips[0]}"

[ $run_tests -eq 1 ] || exit 0

# A fresh prefix for every run. wineboot and a persistent wineserver are
# started here, with their output sent to /dev/null: if the first test started
# them instead, they would hold that test's output pipe open and CTest would
# wait forever.
export WINEPREFIX="$PWD/$dir/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -d "$WINEPREFIX" ]; then
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
fi
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
echo "build-windows: preparing the wine prefix $WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1
# No display here: wine's null graphics driver lets the agent make its hidden
# window (through which Windows tells it of a logoff or shutdown). The desktop
# started above took the default driver: wine starts again to take this one.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1
wineboot </dev/null >/dev/null 2>&1

# One test at a time: every wine process goes through the one wineserver. On
# a loaded machine a thread a test started under wine did not run for 10 s
# (once in 30 runs of that test alone while the machine compiled on both
# cores), and a test process ended before printing a line; running the tests
# one by one keeps them from loading the wineserver for each other.
(cd "$dir" && ctest --output-on-failure -j1 --timeout 300)

# The agent end to end against the Linux relay and sample server: those of
# KORVALE_LINUX_BUILD when set (scripts/test.sh names the tree it built: the
# run then fails without them), else of build-pkg/ or build/, whichever is
# built.
linux_build=${KORVALE_LINUX_BUILD:-}
if [ -z "$linux_build" ]; then
  for candidate in build-pkg build; do
    if [ -x "$(relay_program "$candidate")" ] && [ -x "$candidate/demo/korvale-sample-server" ]; then
      linux_build=$candidate
      break
    fi
  done
fi
if [ -n "$linux_build" ]; then
  scripts/windows-e2e.sh "$linux_build" "$dir"
else
  echo "build-windows: no Linux build in build-pkg/ or build/: end-to-end run skipped"
fi
