#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the agent
# and shows what it is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target korvale-tunnel
echo "korvale-tunnel version: $(build/cmd/korvale-tunnel/korvale-tunnel version)"
build/cmd/korvale-tunnel/korvale-tunnel
