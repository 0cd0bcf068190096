#!/usr/bin/env bash
# The relay against strangers: each attack of scripts/abuse_rows.py, one
# markdown row each, against the relay of BUILD (default build; the agent
# and the sample server are always this tree's), so that an older build's
# relay can be measured beside this one's. Runs in a network namespace of
# its own (unshare, as root): sources are loopback addresses 127.0.0.x and an
# IPv6 /64 routed to the loopback, and nothing leaves the namespace. Every
# row is bounded in count and time; the whole run takes about a minute.
#   scripts/bench-abuse.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
source scripts/lib.sh
if [ ! -f build/CMakeCache.txt ]; then
  scripts/setup.sh >&2
  cmake -S . -B build -DKORVALE_WERROR=ON >/dev/null
fi
cmake --build build -j"$(nproc)" --target korvale-tunnel korvale-relay korvale-sample-server >&2
relay=$(realpath "$(relay_program "$build")")
agent=$(realpath build/cmd/korvale-tunnel/korvale-tunnel)
server=$(realpath build/demo/korvale-sample-server)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ "$(id -u)" = 0 ] || { echo "bench-abuse: needs root, for a network namespace of its own" >&2; exit 2; }
echo "relay: $relay"
echo "| attack | what the attacker did | what honest agents and players saw |"
echo "|---|---|---|"
unshare --net bash -c '
  set -e
  ip link set lo up
  ip -6 addr add 2001:db8:1:2::1/64 dev lo nodad
  ip -6 route add local 2001:db8:1:2::/64 dev lo
  ulimit -n "$(ulimit -Hn)"
  timeout 600 python3 scripts/abuse_rows.py "$@"
' bash "$relay" "$agent" "$server" "$work"
