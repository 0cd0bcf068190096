#!/usr/bin/env bash
# A relay fleet's figures, on loopback: one etcd (started here), two relay
# nodes (a on 127.0.0.1, b on 127.0.0.2) and one agent, named, at node a.
#  - players by name at the owning node a against players at node b, which
#    forwards them one hop to a: SETUP players at once (set-up time and
#    rate), BYTES both ways on one connection, and PING_ROUNDS pings' p99,
#    ROUNDS runs each in turn, medians; ping p99 straight to the echo server
#    too, so that the forward's extra latency is told in hops;
#  - the time from node a's death (SIGKILL) to the agent's tunnel online at
#    node b with its name, the agent reaching the nodes through a stand-in
#    load balancer (scripts/fleet_lb.py), DEATHS times.
# Prints markdown tables; exits non-zero when a run failed (every echo is
# checked).
#   SETUP=1000 BYTES=256M PING_ROUNDS=5000 ROUNDS=3 DEATHS=3 scripts/bench-fleet.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
SETUP=${SETUP:-1000}
BYTES=${BYTES:-256M}
PING_ROUNDS=${PING_ROUNDS:-5000}
ROUNDS=${ROUNDS:-3}
DEATHS=${DEATHS:-3}
build=${1:-build}
for knob in SETUP PING_ROUNDS ROUNDS DEATHS; do
  [[ ${!knob} =~ ^[1-9][0-9]*$ ]] || { echo "bench-fleet: $knob wants a positive whole number" >&2; exit 2; }
done
run_secs=120
life=$((300 + ROUNDS * 3 * run_secs + DEATHS * 60))
source scripts/measure-common.sh
command -v etcd >/dev/null || scripts/setup.sh >&2
cmake --build build -j"$(nproc)" --target korvale-load >&2
load_tool=$(realpath build/bench/korvale-load)

say() { echo "bench-fleet: $*" >&2; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# load NAME MODE ADDR [options...]: one run of the load tool; prints its line.
load() {
  if ! "$load_tool" "$2" "$3" -t "$run_secs" "${@:4}" >"$work/$1.out" 2>"$work/$1.err"; then
    say "$1 failed:"
    cat "$work/$1.err" >&2
    return 1
  fi
  cat "$work/$1.out"
}

client=$(free_port) peer=$(free_port)
spawn etcd etcd --name bench --data-dir "$work/etcd" --listen-client-urls "http://127.0.0.1:$client" \
  --advertise-client-urls "http://127.0.0.1:$client" --listen-peer-urls "http://127.0.0.1:$peer" \
  --initial-advertise-peer-urls "http://127.0.0.1:$peer" --initial-cluster "bench=http://127.0.0.1:$peer" \
  --log-level error
cluster="http://127.0.0.1:$client"
for _ in $(seq 100); do
  curl -s -o /dev/null -X POST -d '{}' "$cluster/v3/maintenance/status" && break
  sleep 0.1
done
printf 'a secret the bench nodes share\n' >"$work/secret"

spawn echo-server "$load_tool" server 127.0.0.1:0
wait_for "$work/echo-server.out" "listening on "
echo_server=$(sed -n 's/^listening on //p' "$work/echo-server.out")

# node NAME HOST: starts a node; sets node_pid, node_control, node_names.
node() {
  spawn "node-$1" "$relay_bin" --listen "$2:0" --public-host "$2" --ports 41000-41999 \
    $(one_host_players "$relay_bin" $((SETUP + 16))) --domain bench.test --name-listen "$2:0" \
    --cluster "$cluster" --node "$1" --node-link "$2:0" --node-secret "$work/secret" --drain 1
  node_pid=$spawned_pid
  wait_for "$work/node-$1.err" 'msg="fleet node registered"'
  node_control=$(sed -n 's/.*msg="relay listening" addr=\([^ ]*\).*/\1/p' "$work/node-$1.err" | head -n 1)
  node_names=$(sed -n 's/.*msg="names listening" addr=\([^ ]*\).*/\1/p' "$work/node-$1.err" | head -n 1)
}

failures=0
node a 127.0.0.1
a_pid=$node_pid a_control=$node_control a_names=$node_names
node b 127.0.0.2
b_control=$node_control b_names=$node_names
spawn agent "$agent_bin" -server "$a_control" -local "$echo_server" -token-file "$work/token" -name bench \
  -log-level warn
agent_pid=$spawned_pid
wait_for "$work/agent.out" "Tunnel online: bench.bench.test"
# Node b routes by name once it has looked at the registry (every third of the lease).
for _ in $(seq 100); do
  "$load_tool" conns "$b_names" -k 1 -t 5 --name bench.bench.test >/dev/null 2>&1 && break
  sleep 0.1
done

setup_owner=() setup_fwd=() bidir_owner=() bidir_fwd=() p99_owner=() p99_fwd=() p99_direct=() p50_owner=() p50_fwd=() p50_direct=()
for round in $(seq "$ROUNDS"); do
  # Straight to the echo server: the owner's path adds two hops to it (the
  # node and the agent), so one hop is half the difference.
  if line=$(load "ping-direct-$round" ping "$echo_server" -r "$PING_ROUNDS" -s 64); then
    p99_direct+=("$(field p99_us "$line")") p50_direct+=("$(field p50_us "$line")")
  else failures=$((failures + 1)); fi
  for via in owner fwd; do
    names=$a_names
    [ $via = fwd ] && names=$b_names
    if line=$(load "conns-$via-$round" conns "$names" -k "$SETUP" --name bench.bench.test); then
      eval "setup_$via+=(\"\$(field setup_ms \"\$line\")\")"
    else failures=$((failures + 1)); fi
    if line=$(load "bidir-$via-$round" bidir "$names" -n "$BYTES" --name bench.bench.test); then
      eval "bidir_$via+=(\"\$(field mbps \"\$line\")\")"
    else failures=$((failures + 1)); fi
    if line=$(load "ping-$via-$round" ping "$names" -r "$PING_ROUNDS" -s 64 --name bench.bench.test); then
      eval "p99_$via+=(\"\$(field p99_us \"\$line\")\")"
      eval "p50_$via+=(\"\$(field p50_us \"\$line\")\")"
    else failures=$((failures + 1)); fi
  done
done

echo
echo "### players by name: at the owning node, and forwarded one hop ($ROUNDS runs each, medians)"
echo
echo "| figure | at the owner | forwarded | forwarded ÷ owner |"
echo "|---|---:|---:|---:|"
so=$(median "${setup_owner[@]}") sf=$(median "${setup_fwd[@]}")
echo "| $SETUP at once, set-up ms (${setup_owner[*]} / ${setup_fwd[*]}) | $so | $sf | $(ratio "$sf" "$so") |"
rate() { awk -v k="$SETUP" -v ms="$1" 'BEGIN { if (ms == "") print "-"; else printf "%.0f", k * 1000 / ms }'; }
ro=$(rate "$so") rf=$(rate "$sf")
echo "| set-up rate, players/s | $ro | $rf | $(ratio "$rf" "$ro") |"
bo=$(median "${bidir_owner[@]}") bf=$(median "${bidir_fwd[@]}")
echo "| both ways, MB/s ($BYTES each way) | $bo | $bf | $(ratio "$bf" "$bo") |"
po=$(median "${p99_owner[@]}") pf=$(median "${p99_fwd[@]}")
echo "| ping p99 µs ($PING_ROUNDS × 64 B) | $po | $pf | $(ratio "$pf" "$po") |"
mo=$(median "${p50_owner[@]}") mf=$(median "${p50_fwd[@]}")
echo "| ping p50 µs | $mo | $mf | $(ratio "$mf" "$mo") |"
# hops OWNER FORWARDED DIRECT: one hop is half of what the owner's path adds
# to the direct one; prints it and the forward's extra in hops.
hops() {
  awk -v o="$1" -v f="$2" -v d="$3" 'BEGIN { h = (o - d) / 2; printf "one hop %.1f µs, the forward adds %.1f µs (%.2f hops)", h, f - o, (h > 0 ? (f - o) / h : 0) }'
}
echo
echo "Straight to the echo server, ping p99 $(median "${p99_direct[@]}") µs and p50 $(median "${p50_direct[@]}") µs."
echo "- p99: $(hops "$po" "$pf" "$(median "${p99_direct[@]}")")"
echo "- p50: $(hops "$mo" "$mf" "$(median "${p50_direct[@]}")")"

# Deaths: the agent reaches the nodes through a balancer that takes the first
# node that answers; node a is killed, and comes back for the next round.
kill "$agent_pid" 2>/dev/null || true
lb_port=$(free_port)
spawn lb python3 scripts/fleet_lb.py "127.0.0.1:$lb_port" "$a_control" "$b_control"
wait_for "$work/lb.out" "listening on "
deaths=()
for death in $(seq "$DEATHS"); do
  rm -f "$work/lb-agent.out"
  spawn "lb-agent-$death" "$agent_bin" -server "127.0.0.1:$lb_port" -local "$echo_server" \
    -token-file "$work/lb-token" -name moving -log-level warn
  lb_agent=$spawned_pid
  wait_for "$work/lb-agent-$death.out" "Tunnel online: moving.bench.test" 30 || { failures=$((failures + 1)); continue; }
  started=$(date +%s.%N)
  kill -9 "$a_pid"
  if wait_for "$work/lb-agent-$death.out" "Tunnel online: moving.bench.test" 60 2; then
    deaths+=("$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')")
  else
    failures=$((failures + 1))
  fi
  kill "$lb_agent" 2>/dev/null || true
  # Node a again, on the same addresses, for the next round: its old lease
  # must expire first (its node name is still registered).
  sleep 6
  spawn "node-a-$death" "$relay_bin" --listen "$a_control" --public-host 127.0.0.1 --ports 41000-41999 \
    --domain bench.test --name-listen "$a_names" --cluster "$cluster" --node a \
    --node-link 127.0.0.1:0 --node-secret "$work/secret" --drain 1
  a_pid=$spawned_pid
  wait_for "$work/node-a-$death.err" 'msg="fleet node registered"' || failures=$((failures + 1))
done
echo
echo "### node a killed: its agent online at node b, with its name"
echo
echo "| runs | seconds, each | median |"
echo "|---:|---|---:|"
echo "| ${#deaths[@]} | ${deaths[*]} | $(median "${deaths[@]}") |"
echo
echo "The agent reached the nodes through scripts/fleet_lb.py; the lease's TTL is 5 s."
if [ "$failures" -gt 0 ]; then
  say "$failures run(s) failed"
  exit 1
fi
