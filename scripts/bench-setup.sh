#!/usr/bin/env bash
# Set-up under a local server that accepts slowly (backlog 1, never
# accepting), through a real relay and agent on loopback:
#  - pile-up: OPENS players connect at once; prints how many the relay saw
#    rejected, the agent's "forward failed" lines, and the seconds until every
#    player's connection had ended (bounded by 60 s);
#  - bye: BYE_OPENS players connect, the relay is stopped (it says bye) and
#    started again on the same address; prints the seconds from the bye until
#    the agent is online again.
#   OPENS=2000 BYE_OPENS=60 scripts/bench-setup.sh [BUILD_DIR]   (default build)
# A benchmark, not a test: it prints figures and checks nothing but that the
# programs ran.
set -euo pipefail
cd "$(dirname "$0")/.."
OPENS=${OPENS:-2000}
BYE_OPENS=${BYE_OPENS:-60}
build=${1:-build}
source scripts/measure-common.sh

cat > "$work/slow_server.py" <<'PY'
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)                    # a queue of one, and nobody accepts
print(s.getsockname()[1], flush=True)
time.sleep(3600)
PY
# players.py HOST PORT N BOUND: opens N connections at once and waits until
# each has ended (EOF or reset), at most BOUND seconds; prints the seconds
# until the last ended and how many did.
cat > "$work/players.py" <<'PY'
import selectors, socket, sys, time
host, port, n, bound = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
start = time.monotonic()
sel = selectors.DefaultSelector()
for _ in range(n):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex((host, port))
    sel.register(s, selectors.EVENT_READ)
ended, last = 0, 0.0
while ended < n and time.monotonic() - start < bound:
    for key, _ in sel.select(timeout=0.5):
        try:
            data = key.fileobj.recv(4096)
        except (BlockingIOError, InterruptedError):
            continue
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            ended += 1
            last = time.monotonic() - start
print(f"{last:.1f} {ended}")
PY

timeout 900 python3 "$work/slow_server.py" > "$work/server.out" & pids+=($!)
wait_for "$work/server.out" '^[0-9]' 120
local_addr=127.0.0.1:$(head -1 "$work/server.out")

start_relay() {  # LOG: a relay on $relay_listen, until it logs that it listens
  timeout 900 "$relay_bin" --listen "$relay_listen" --ports 42000-42099 $(one_host_players "$relay_bin" 100000) --drain 1 \
    --heartbeat 5 2> "$1" & relay_pid=$!
  pids+=($relay_pid)
  wait_for "$1" 'relay listening' 120
}

# start_tunnel N: relay N and a fresh agent, online; sets relay_listen, public.
start_tunnel() {
  relay_listen=127.0.0.1:0
  start_relay "$work/relay$1.err"
  relay_listen=$(grep -o 'addr=[^ ]*' "$work/relay$1.err" | head -1 | cut -d= -f2)
  timeout 900 "$agent_bin" -server "$relay_listen" -local "$local_addr" -token-file "$work/token$1" \
    > "$work/agent$1.out" 2> "$work/agent$1.err" & agent_pid=$!
  pids+=($agent_pid)
  wait_for "$work/agent$1.out" 'Tunnel online' 120
  public=$(grep -o 'Tunnel online: [^ ]*' "$work/agent$1.out" | head -1 | cut -d' ' -f3)
}

# logged_count MSG FILE: how many MSG lines FILE holds, summaries of repeated
# lines ("more=N") counted as the N they stand for.
logged_count() {
  awk -v msg="msg=\"$1\"" 'index($0, msg) { n++; if (match($0, / more=[0-9]+/)) n += substr($0, RSTART + 6, RLENGTH - 6) - 1 }
    END { print n + 0 }' "$2"
}

start_tunnel 1
read -r secs ended < <(python3 "$work/players.py" "${public%:*}" "${public##*:}" "$OPENS" 60)
echo "pile-up: $OPENS opens: $ended ended within 60 s, the last after ${secs} s;" \
  "relay saw $(logged_count 'player rejected' "$work/relay1.err") rejects;" \
  "agent logged $(grep -c 'forward failed' "$work/agent1.err" || true) forward failed"
kill "$agent_pid" "$relay_pid" 2>/dev/null || true

start_tunnel 2
python3 "$work/players.py" "${public%:*}" "${public##*:}" "$BYE_OPENS" 5 > /dev/null &
players_pid=$!
sleep 1  # the opens on their way, the local dials under way
bye_at=$(date +%s.%N)
kill -TERM "$relay_pid"
wait "$relay_pid" 2>/dev/null || true
start_relay "$work/relay3.err"
if wait_for "$work/agent2.out" 'Tunnel online' 120 2; then
  back_at=$(date +%s.%N)
  echo "bye: $BYE_OPENS opens, then bye: online again after $(python3 -c "print(f'{$back_at - $bye_at:.1f}')") s"
else
  echo "bye: $BYE_OPENS opens, then bye: not online again within 120 s"
fi
wait "$players_pid" 2>/dev/null || true
