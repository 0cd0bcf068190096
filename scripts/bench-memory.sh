#!/usr/bin/env bash
# The agent's memory with every player stalled, through a real relay and TLS
# on loopback. The agent runs under an address-space limit (LIMIT_MB), of
# which its budget of bytes in flight takes a quarter. Prints:
#  - stalled: PLAYERS players send and the game server streams, and nobody
#    reads: the agent's resident memory once it stops growing, against its
#    budget plus 30 MB;
#  - after: resident memory 10 s after the last player has gone, against idle
#    plus 10 MB;
#  - hostile: HOSTILE players that never read while the server streams at
#    them: whether the agent is still alive and online afterwards.
#   PLAYERS=1000 HOSTILE=3000 LIMIT_MB=1536 scripts/bench-memory.sh [BUILD_DIR]
# DIAG=1 adds the agent's mappings, a timeline of the 10 s after, and both
# programs' sockets by state. A benchmark, not a test: figures, and exit 1
# only when the agent died.
set -euo pipefail
cd "$(dirname "$0")/.."
PLAYERS=${PLAYERS:-1000}
HOSTILE=${HOSTILE:-3000}
LIMIT_MB=${LIMIT_MB:-1536}
build=${1:-build}
source scripts/measure-common.sh
rss_mb() {
  if [ -r "/proc/$1/status" ]; then awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; else echo "(dead)"; fi
}
# settled_rss PID: resident memory once it has not grown for 3 s (at most 90 s).
settled_rss() {
  local last=0 now same=0
  for _ in $(seq 180); do
    now=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null) || break  # it died
    if [ "$now" -le "$last" ]; then same=$((same + 1)); else same=0; fi
    [ $same -ge 6 ] && break
    last=$now
    sleep 0.5
  done
  rss_mb "$1"
}

# The game server streams to every connection and reads nothing.
cat > "$work/server.py" <<'PY'
import selectors, socket, sys
lst = socket.create_server(("127.0.0.1", int(sys.argv[1])), backlog=4096)
lst.setblocking(False)
print(lst.getsockname()[1], flush=True)
sel = selectors.DefaultSelector()
sel.register(lst, selectors.EVENT_READ)
chunk = b"s" * 65536
while True:
    for key, _ in sel.select():
        if key.fileobj is lst:
            try:
                c, _ = lst.accept()
            except BlockingIOError:
                continue
            c.setblocking(False)
            sel.register(c, selectors.EVENT_WRITE)
        else:
            try:
                key.fileobj.send(chunk)
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(key.fileobj)
                key.fileobj.close()
PY
# players.py HOST PORT N SEND: N players that never read; with SEND they write
# until nothing more is taken. They stay until stdin closes.
cat > "$work/players.py" <<'PY'
import selectors, socket, sys, time
host, port, n, send = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
sel = selectors.DefaultSelector()
conns = []
for _ in range(n):
    try:
        s = socket.create_connection((host, port), timeout=10)
    except OSError:
        continue                   # the relay or the agent is gone: fewer players
    s.setblocking(False)
    conns.append(s)
    if send:
        sel.register(s, selectors.EVENT_WRITE)
print("connected", flush=True)
chunk = b"p" * 65536
quiet_since = time.monotonic()
while send and time.monotonic() - quiet_since < 5:
    for key, _ in sel.select(timeout=1):
        try:
            if key.fileobj.send(chunk):
                quiet_since = time.monotonic()
        except BlockingIOError:
            pass
        except OSError:
            sel.unregister(key.fileobj)
sys.stdin.read()
PY

bash tests/support/make_certs.sh "$work/certs"
# start_server PORT: the game server on PORT (0: any), until it listens.
start_server() {
  timeout 900 python3 "$work/server.py" "$1" > "$work/server.out" & server_pid=$!
  pids+=($server_pid)
  wait_for "$work/server.out" '^[0-9]'
  local_addr=127.0.0.1:$(head -1 "$work/server.out")
}
start_server 0
timeout 900 "$relay_bin" --listen 127.0.0.1:0 --ports 43000-43099 $(one_host_players "$relay_bin" 100000) --drain 1 \
  --tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key" 2> "$work/relay.err" & relay_pid=$!
pids+=($relay_pid)
wait_for "$work/relay.err" 'relay listening'
relay_pid=$(awk '{ print $1 }' "/proc/$relay_pid/task/$relay_pid/children")  # under timeout
relay_addr=$(grep -o 'addr=[^ ]*' "$work/relay.err" | head -1 | cut -d= -f2)
( ulimit -v $((LIMIT_MB * 1024)); exec timeout 900 "$agent_bin" -server "$relay_addr" -local "$local_addr" \
    -token-file "$work/token" -tls-ca "$work/certs/ca.pem" ) \
  > "$work/agent.out" 2> "$work/agent.err" &
pids+=($!)
wait_for "$work/agent.out" 'Tunnel online'
agent_pid=$(awk '{ print $1 }' "/proc/$!/task/$!/children")  # the agent, under timeout
public=$(grep -o 'Tunnel online: [^ ]*' "$work/agent.out" | head -1 | cut -d' ' -f3)
# The budget as the platform library computes it under the agent's limit: the
# load tool's budget mode, from the same build (0: a build whose tool has none).
cmake --build "$build" -j"$(nproc)" --target korvale-load >&2
budget_mb=$({ (ulimit -v $((LIMIT_MB * 1024)); "$build/bench/korvale-load" budget 2>/dev/null) ||
  echo memory_budget=0; } | grep -o 'memory_budget=[0-9]*' | head -1 | awk -F= '{ printf "%.0f", $2 / 1048576 }')
sleep 2
idle=$(rss_mb "$agent_pid")
echo "agent under ${LIMIT_MB} MB of address space: budget ${budget_mb} MB, idle ${idle} MB"

# The agent's resident memory by mapping: its largest, and its sum by size.
mappings() {
  awk '/^[0-9a-f]+-/ { name = $6 } /^Size:/ { size = $2 } /^Rss:/ { n[$2 " of " size " " name]++ } END { for (k in n) print n[k] " x " k }' \
    "/proc/$agent_pid/smaps" | sort -k3 -rn | head -15 >&2
  awk '/^[0-9a-f]+-/ { name = $6 } /^Rss:/ { kb[name == "" ? "anonymous" : name] += $2 } END { for (k in kb) printf "%8.1f MB %s\n", kb[k] / 1024, k }' \
    "/proc/$agent_pid/smaps" | sort -rn | head -5 >&2
}

# connections NAME PID: how many of its TCP sockets are in each state, with
# bytes to read (1 0) or to be acknowledged (0 1).
connections() {
  echo "$1: $(ls "/proc/$2/fd" | wc -l) descriptors; sockets by state, unread, unacknowledged:"
  ss -tanp | grep "pid=$2," | awk '{ print $1, ($2 > 0), ($3 > 0) }' | sort | uniq -c
} >&2

# run_players N SEND: players connected and stalled, held until their stdin closes.
run_players() {
  mkfifo "$work/hold"
  timeout 900 python3 "$work/players.py" "${public%:*}" "${public##*:}" "$1" "$2" < "$work/hold" \
    > "$work/players.out" & players_pid=$!
  exec {hold}> "$work/hold"
  wait_for "$work/players.out" connected
}
stop_players() {
  exec {hold}>&-
  wait "$players_pid" 2>/dev/null || true
  rm -f "$work/hold"
}

run_players "$PLAYERS" 1
stalled=$(settled_rss "$agent_pid")
[ -n "${DIAG:-}" ] && mappings
echo "stalled: $PLAYERS players both ways: ${stalled} MB resident (budget + 30 = $((budget_mb + 30)) MB)"
# Every connection ends: the players leave and the game server stops (its
# connections reset), then comes back for the next run.
stop_players
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
if [ -n "${DIAG:-}" ]; then
  for t in 2 4 6 8 10; do sleep 2; echo "after ${t} s: $(rss_mb "$agent_pid") MB, $(ls "/proc/$agent_pid/fd" | wc -l) descriptors; relay $(ls "/proc/$relay_pid/fd" | wc -l)" >&2; done
else
  sleep 10
fi
echo "after: 10 s after the last player: $(rss_mb "$agent_pid") MB resident (idle + 10 = $(awk -v i="$idle" 'BEGIN { printf "%.1f", i + 10 }') MB)"
[ -n "${DIAG:-}" ] && { connections agent "$agent_pid"; connections relay "$relay_pid"; }
[ -n "${DIAG:-}" ] && mappings
start_server "${local_addr##*:}"

run_players "$HOSTILE" 0
hostile=$(settled_rss "$agent_pid")
stop_players
if kill -0 "$agent_pid" 2>/dev/null; then
  echo "hostile: $HOSTILE players that never read: agent alive, ${hostile} MB resident at most;" \
    "$(grep -c 'data connection failed' "$work/agent.err" || true) data connections failed," \
    "$(grep -c 'forward failed' "$work/agent.err" || true) rejected"
else
  echo "hostile: $HOSTILE players that never read: the agent died"
  tail -5 "$work/agent.err"
  exit 1
fi
