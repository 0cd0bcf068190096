#!/usr/bin/env bash
# Counts, through a real relay and agent on loopback, how many players get a
# full game server's last line: the server reads one byte of the player's
# greeting, writes "kicked: server full" and closes with the rest unread, so
# its reset follows the line at once. Plain and TLS between agent and relay.
#   scripts/kick-line.sh [ROUNDS] [BUILD_DIR]      (defaults: 100, build)
# Prints "plain: N/ROUNDS" and "tls: N/ROUNDS"; exits 1 unless every player
# got the line.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-100}
build=${2:-build}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "kick-line: ROUNDS wants a positive whole number" >&2; exit 2; }
source scripts/measure-common.sh
bash tests/support/make_certs.sh "$work/certs"

# The full server and the players, in one small Python program each.
cat > "$work/server.py" <<'PY'
import socket, sys, threading, time
lst = socket.create_server(("127.0.0.1", 0))
print(lst.getsockname()[1], flush=True)
def kick(c):
    c.recv(1)                              # one byte of the greeting; the rest stays unread
    for _ in range(1000):                  # until the rest is there (bounded)
        try:
            if c.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT): break
        except BlockingIOError:
            time.sleep(0.001)
    c.sendall(b"kicked: server full\n")
    c.close()                              # unread input: the kernel sends a reset
while True:
    conn, _ = lst.accept()
    threading.Thread(target=kick, args=(conn,), daemon=True).start()
PY
cat > "$work/players.py" <<'PY'
import socket, sys
host, port, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
got = 0
for _ in range(rounds):
    s = socket.create_connection((host, port), timeout=10)
    s.sendall(b"Klet me in\n")
    data = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk: break
            data += chunk
    except OSError:
        pass
    s.close()
    got += data == b"kicked: server full\n"
print(got)
PY

timeout 600 python3 "$work/server.py" > "$work/server.out" & pids+=($!)
wait_for "$work/server.out" '^[0-9]' 10
local_port=$(head -1 "$work/server.out")

failed=0
for mode in plain tls; do
  relay_args=(--listen 127.0.0.1:0 --ports 41000-41099 $(one_host_players "$relay_bin" 1000))
  agent_args=(-local "127.0.0.1:$local_port" -token-file "$work/token-$mode")
  if [ $mode = tls ]; then
    relay_args+=(--tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key")
    agent_args+=(-tls-ca "$work/certs/ca.pem" -tls-server-name localhost)
  fi
  timeout 600 "$relay_bin" "${relay_args[@]}" 2> "$work/relay-$mode.err" & pids+=($!)
  wait_for "$work/relay-$mode.err" 'relay listening' 10
  relay_addr=$(grep -o 'addr=[^ ]*' "$work/relay-$mode.err" | head -1 | cut -d= -f2)
  timeout 600 "$agent_bin" -server "$relay_addr" "${agent_args[@]}" > "$work/agent-$mode.out" 2> "$work/agent-$mode.err" & pids+=($!)
  wait_for "$work/agent-$mode.out" 'Tunnel online' 10
  public=$(grep -o 'Tunnel online: [^ ]*' "$work/agent-$mode.out" | head -1 | cut -d' ' -f3)
  got=$(timeout 300 python3 "$work/players.py" "${public%:*}" "${public##*:}" "$rounds")
  echo "$mode: $got/$rounds"
  [ "$got" = "$rounds" ] || failed=1
  kill "${pids[-1]}" "${pids[-2]}" 2>/dev/null || true
done
exit $failed
