#!/usr/bin/env bash
# Runs a Windows program under wine: the emulator CTest uses for the Windows
# cross build (CMAKE_CROSSCOMPILING_EMULATOR in cmake/mingw-w64.cmake).
#
#   scripts/wine-run.sh [--default-prefix DIR] PROGRAM.exe [ARGS...]
#
# The wine prefix is $WINEPREFIX when set, else DIR (the toolchain passes
# <build dir>/wine), else ~/.wine. Wine's own diagnostics are off unless
# WINEDEBUG says otherwise.
#
# Start the prefix's wineserver before running tests through this script
# (scripts/build-windows.sh --test does): `wineboot -i` and `wineserver -p`
# with their output sent to /dev/null. A wineserver or service process that
# this script started itself would inherit the test's standard output and keep
# it open after the test ends, and CTest would wait on it.
set -euo pipefail

default_prefix=""
if [ "${1:-}" = "--default-prefix" ]; then
  [ $# -ge 2 ] || { echo "wine-run: --default-prefix needs a directory" >&2; exit 2; }
  default_prefix="$2"
  shift 2
fi
[ $# -ge 1 ] || { echo "usage: wine-run.sh [--default-prefix DIR] PROGRAM.exe [ARGS...]" >&2; exit 2; }

if [ -z "${WINEPREFIX:-}" ] && [ -n "$default_prefix" ]; then
  export WINEPREFIX="$default_prefix"
fi
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: nothing here needs them, and without a display wine would
# stop to offer their download.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

exec wine "$@"
