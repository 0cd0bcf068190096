#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds, and runs
# the local end-to-end demo of the tunnel (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target korvale-tunnel korvale-relay korvale-sample-server
exec scripts/demo.sh build
