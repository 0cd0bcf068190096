#!/usr/bin/env bash
# A local end-to-end demo of the tunnel with already built binaries: a sample
# game server and the relay on loopback, korvale-tunnel between them, one
# player whose bytes go round through the tunnel; then a second agent with a
# name, and a player who reaches it on the relay's shared name port by the
# name in its game handshake. Leaves nothing behind.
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

"$(relay_program "$build")" --listen 127.0.0.1:0 --domain play.localhost --name-listen 127.0.0.1:0 \
  2> "$work/relay.log" &
relay_pid=$!
pids+=($relay_pid)
wait_for "$work/relay.log" 'msg="relay listening"' 10
wait_for "$work/relay.log" 'msg="names listening"' 10
relay=$(sed -n 's/.*msg="relay listening" addr=\([^ ]*\).*/\1/p' "$work/relay.log" | head -n 1)
names=$(sed -n 's/.*msg="names listening" addr=\([^ ]*\).*/\1/p' "$work/relay.log" | head -n 1)
echo "demo: sample game server on $server, relay on $relay (names under play.localhost on $names)"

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

# A second agent asks for a name; a player names it in its handshake, as a
# game client does after its DNS lookup of myworld.play.localhost.
"$build/cmd/korvale-tunnel/korvale-tunnel" -server "$relay" -local "$server" -token-file "$work/named.token" \
  -name myworld > "$work/named.out" 2> "$work/named.log" &
pids+=($!)
wait_for "$work/named.out" "Tunnel online: " 10
echo "demo: korvale-tunnel -name myworld says:"
sed 's/^/    /' "$work/named.out"
grep -q "^Tunnel online: myworld.play.localhost" "$work/named.out" || { echo "demo: no name in the report" >&2; exit 1; }
python3 - "$names" "myworld.play.localhost" "$message" <<'PLAYER'
import socket, sys
address, host, message = sys.argv[1], sys.argv[2], sys.argv[3].encode() + b"\n"
def var_int(v):
    out = b""
    while True:
        b, v = v & 0x7F, v >> 7
        out += bytes([b | 0x80 if v else b])
        if not v:
            return out
name = host.encode()
body = var_int(0) + var_int(767) + var_int(len(name)) + name + (25565).to_bytes(2, "big") + var_int(2)
first = var_int(len(body)) + body + message
ip, port = address.rsplit(":", 1)
with socket.create_connection((ip, int(port)), timeout=10) as s:
    s.sendall(first)
    back = b""
    while len(back) < len(first):
        chunk = s.recv(4096)
        if not chunk:
            break
        back += chunk
print(f"demo: player named {host} in its handshake at {address} and got its bytes back: {back == first}")
sys.exit(0 if back == first else 1)
PLAYER

kill -INT "$agent_pid"
status=0
wait "$agent_pid" || status=$?
echo "demo: korvale-tunnel stopped by SIGINT with exit status $status"
[ "$status" -eq 0 ] || exit 1
kill -INT "$relay_pid"
wait "$relay_pid" || true
echo "demo: done"
