#!/usr/bin/env bash
# A local end-to-end demo of the tunnel with already built binaries: a sample
# game server and the relay on loopback, korvale-tunnel between them, one
# player whose bytes go round through the tunnel. Leaves nothing behind.
#   scripts/demo.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
build=${1:-build}
work=$(mktemp -d)
pids=()
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT

"$build/demo/korvale-sample-server" 127.0.0.1:0 > "$work/server.out" 2>&1 &
pids+=($!)
wait_for "$work/server.out" "listening on " 10
server=$(sed -n 's/^listening on //p' "$work/server.out")

"$(relay_program "$build")" --listen 127.0.0.1:0 2> "$work/relay.log" &
relay_pid=$!
pids+=($relay_pid)
wait_for "$work/relay.log" 'msg="relay listening"' 10
relay=$(grep -o 'addr=[^ ]*' "$work/relay.log" | head -n 1 | cut -d= -f2)
echo "demo: sample game server on $server, relay on $relay"

"$build/cmd/korvale-tunnel/korvale-tunnel" -server "$relay" -local "$server" -token-file "$work/token" \
  > "$work/agent.out" 2> "$work/agent.log" &
agent_pid=$!
pids+=($agent_pid)
wait_for "$work/agent.out" "Tunnel online: " 10
echo "demo: korvale-tunnel says:"
sed 's/^/    /' "$work/agent.out"
public=$(sed -n 's/^Tunnel online: \([^ ]*\) .*/\1/p' "$work/agent.out" | head -n 1)

message="hello from a player at $(date +%T)"
exec 3<>"/dev/tcp/${public%:*}/${public##*:}"
printf '%s\n' "$message" >&3
IFS= read -r -t 10 reply <&3 || true
exec 3>&-
echo "demo: player sent     '$message' to $public"
echo "demo: player got back '$reply'"
[ "$reply" = "$message" ] || { echo "demo: the bytes did not come back" >&2; exit 1; }

kill -INT "$agent_pid"
status=0
wait "$agent_pid" || status=$?
echo "demo: korvale-tunnel stopped by SIGINT with exit status $status"
[ "$status" -eq 0 ] || exit 1
kill -INT "$relay_pid"
wait "$relay_pid" || true
echo "demo: done"
