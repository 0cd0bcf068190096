#!/usr/bin/env bash
# Measures the Windows agent under wine, between the Linux relay and an echo
# server on loopback: PLAYERS players at once each sending BYTES and checking
# the echo (the time for all of them, and MB/s), CONNS players held open at
# once (korvale-load conns: one checked echo each, the set-up time, the
# agent's RSS and threads meanwhile, wine's own included), the threads idle,
# and the time Ctrl+C takes to end the agent once those players are gone.
#   scripts/bench-windows.sh WINDOWS_EXE [LINUX_BUILD]     (default: build)
#   PLAYERS=50 BYTES=1048576 CONNS=200 scripts/bench-windows.sh build-windows/cmd/korvale-tunnel/korvale-tunnel.exe
# Expects a wine prefix that is up ($WINEPREFIX, as scripts/build-windows.sh
# --test leaves build-windows/wine).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
exe=$(realpath "$1")
linux=${2:-build}
PLAYERS=${PLAYERS:-50}
BYTES=${BYTES:-1048576}
CONNS=${CONNS:-200}
export WINEDEBUG=-all
work=$(mktemp -d)
pids=()
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "bench-windows: FAIL: $*" >&2; cat "$work"/*.log >&2 || true; exit 1; }
threads() { ls "/proc/$1/task" 2>/dev/null | wc -l; }

"$linux/bench/korvale-load" server 127.0.0.1:0 >"$work/server.log" 2>&1 &
pids+=($!)
wait_for "$work/server.log" "listening" || fail "echo server did not start"
server=$(grep -o '127.0.0.1:[0-9]*' "$work/server.log" | head -n 1)
"$(relay_program "$linux")" --listen 127.0.0.1:0 --ports 32200-32299 \
  $(one_host_players "$(relay_program "$linux")" $((CONNS + PLAYERS + 16))) \
  >"$work/relay.log" 2>&1 &
pids+=($!)
wait_for "$work/relay.log" 'msg="relay listening"' || fail "relay did not start"
relay=$(sed -n 's/.*addr=\([^ ]*\).*/\1/p' "$work/relay.log" | head -n 1)

wine "$exe" -server "$relay" -local "$server" -token-file "Z:$(echo "$work/token" | tr '/' '\\')" \
  </dev/null >"$work/agent.log" 2>&1 &
agent=$!
pids+=($agent)
wait_for "$work/agent.log" "Tunnel online: " || fail "no tunnel-online line"
public=$(sed -n 's/^Tunnel online: \([^ ]*\) .*/\1/p' "$work/agent.log" | tr -d '\r' | head -n 1)
sleep 1
idle_threads=$(threads "$agent")

python3 - "$public" "$PLAYERS" "$BYTES" >"$work/players.out" <<'PY' || fail "players: $(cat "$work/players.out")"
import hashlib, os, socket, sys, threading, time
host, port = sys.argv[1].rsplit(":", 1)
players, size = int(sys.argv[2]), int(sys.argv[3])
ok = [False] * players
def player(i):
    body = os.urandom(size)
    s = socket.create_connection((host, int(port)), timeout=60)
    t = threading.Thread(target=lambda: (s.sendall(body), s.shutdown(socket.SHUT_WR)))
    t.start()
    got = bytearray()
    while True:
        chunk = s.recv(65536)
        if not chunk: break
        got += chunk
    t.join()
    s.close()
    ok[i] = hashlib.sha256(got).digest() == hashlib.sha256(body).digest()
start = time.time()
ts = [threading.Thread(target=player, args=(i,)) for i in range(players)]
for t in ts: t.start()
for t in ts: t.join()
took = time.time() - start
bad = ok.count(False)
print(f"{took:.2f} {2 * players * size / took / 1e6:.1f} {bad}")
sys.exit(1 if bad else 0)
PY
read -r players_secs players_mbs players_bad <"$work/players.out"

# Held 2 s, the agent's memory and threads read meanwhile.
"$linux/bench/korvale-load" conns "$public" -k "$CONNS" -P "$agent" -H 2 -t 120 >"$work/conns.out" 2>&1 ||
  fail "conns: $(cat "$work/conns.out")"
conns_line=$(tail -n 1 "$work/conns.out")

start=$(date +%s.%N)
kill -INT "$agent"
status=0
wait "$agent" || status=$?
stop_secs=$(printf "%.2f" "$(echo "$(date +%s.%N) - $start" | bc)")
[ "$status" -eq 0 ] || fail "agent ended with status $status after Ctrl+C"

echo "| figure | value |"
echo "|---|---|"
echo "| $PLAYERS players x $BYTES bytes both ways, all at once | ${players_secs} s, ${players_mbs} MB/s, $players_bad bad |"
echo "| $CONNS players held at once (korvale-load conns; the agent's RSS and threads, wine's included) | $conns_line |"
echo "| threads idle (wine's included) | $idle_threads |"
echo "| Ctrl+C to exit | ${stop_secs} s, status $status |"
