#!/usr/bin/env bash
# Builds the Debian package as users should: a release build with Debian's
# build flags (dpkg-buildflags, all hardening on: FORTIFY, stack protector,
# PIE, RELRO with BIND_NOW) and the prefix /usr, packed by CPack.
#   scripts/build-package.sh [BUILD_DIR]     (default: build-pkg)
# KORVALE_WERROR=ON makes every compiler warning an error (the package check
# builds so); KORVALE_BUILD_TESTING=ON builds the tests too, in the same tree
# and with the same flags (the test command runs them there, so the package
# it checks is the build it tested). Prints the .deb's path on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-pkg}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING="${KORVALE_BUILD_TESTING:-OFF}" \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DKORVALE_WERROR="${KORVALE_WERROR:-OFF}" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j2 >/dev/null
rm -f "$build"/korvale-tunnel_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/korvale-tunnel_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "build-package: cpack made no single .deb" >&2; exit 1; }
echo "${debs[0]}"
