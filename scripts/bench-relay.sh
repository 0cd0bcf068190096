#!/usr/bin/env bash
# The relay's own figures, on loopback, through one relay process and one
# agent, plain and with TLS between them:
#  - held: PLAYERS players (default 6000) connect at once, each sends 64
#    bytes and checks their echo, and all stay connected while the relay is
#    looked at: the set-up time and rate, and the relay's threads,
#    descriptors and memory (RSS, PSS, anonymous), idle and with every player
#    held, and what each held player costs;
#  - door: SETUP players (default 1000) set up at once, alone and then while
#    NOISE connections (default 1000, from 40 source addresses) sit silent at
#    the relay's door, each one it lets go opened again at once: the set-up
#    time both ways and how many noise connections the door went through;
#  - names: where the relay has them, SETUP players by name (a game handshake
#    on the shared name port) beside SETUP by port, three runs each in turn,
#    and the median of each.
# Prints one markdown table a chain; exits non-zero when a run failed (every
# echo is checked).
#   PLAYERS=6000 SETUP=1000 NOISE=1000 scripts/bench-relay.sh [BUILD_DIR]
# BUILD_DIR (default build) gives the agent and the relay; the load tool is
# always this tree's, so that another revision's build can be compared.
# Every player costs two descriptors in the relay and two in the agent, one in
# the load tool and one (and a thread) in the echo server: 6000 is about what
# a limit of 20,000 descriptors a process allows.
set -euo pipefail
cd "$(dirname "$0")/.."
PLAYERS=${PLAYERS:-6000}
SETUP=${SETUP:-1000}
NOISE=${NOISE:-1000}
build=${1:-build}
for knob in PLAYERS SETUP NOISE; do
  [[ ${!knob} =~ ^[1-9][0-9]*$ ]] || { echo "bench-relay: $knob wants a positive whole number" >&2; exit 2; }
done
run_secs=180  # the deadline of one load run
hold_secs=4   # how long the players are held while the relay is looked at
life=$((120 + 6 * (run_secs + 15)))
source scripts/measure-common.sh
if [ ! -f build/CMakeCache.txt ]; then
  scripts/setup.sh >&2
  cmake -S . -B build -DKORVALE_WERROR=ON >/dev/null
fi
cmake --build build -j"$(nproc)" --target korvale-load >&2
load_tool=$(realpath build/bench/korvale-load)

say() { echo "bench-relay: $*" >&2; }

# look PID: "threads fds rss_kb pss_kb anon_kb" of a running process.
look() {
  local threads fds rss pss anon
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$1/status")
  fds=$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  rss=$(awk '/^Rss:/ { print $2 }' "/proc/$1/smaps_rollup")
  pss=$(awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup")
  anon=$(awk '/^Anonymous:/ { print $2 }' "/proc/$1/smaps_rollup")
  echo "$threads $fds $rss $pss $anon"
}

# field NAME LINE: the value of NAME=... in a key=value line.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# conns NAME ADDR K [load options...]: runs conns mode; prints its line.
conns() {
  if ! "$load_tool" conns "$2" -k "$3" -t "$run_secs" "${@:4}" >"$work/$1.out" 2>"$work/$1.err"; then
    say "$1 failed:"
    cat "$work/$1.err" >&2
    return 1
  fi
  cat "$work/$1.out"
}

spawn echo-server "$load_tool" server 127.0.0.1:0
wait_for "$work/echo-server.out" "listening on "
echo_server=$(sed -n 's/^listening on //p' "$work/echo-server.out")
tests/support/make_certs.sh "$work/certs" >/dev/null

failures=0
# Relays with names (older builds compared here have none).
usage=$("$relay_bin" --help 2>&1 || true)
names=0
[[ $usage == *name-listen* ]] && names=1
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else print v[int((NR + 1) / 2)] }'; }
for chain in plain tls; do
  relay_tls=() agent_tls=()
  if [ "$chain" = tls ]; then
    relay_tls=(--tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key")
    agent_tls=(-tls-ca "$work/certs/ca.pem")
  fi
  relay_names=() agent_name=()
  if [ $names -eq 1 ]; then
    relay_names=(--domain bench.test --name-listen 127.0.0.1:0)
    agent_name=(-name bench)
  fi
  spawn "relay-$chain" "$relay_bin" --listen 127.0.0.1:0 --ports 40000-40999 \
    $(one_host_players "$relay_bin" $(((PLAYERS > SETUP ? PLAYERS : SETUP) + 16))) \
    --drain 2 "${relay_tls[@]}" "${relay_names[@]}"
  relay_pid=$spawned_pid
  wait_for "$work/relay-$chain.err" 'msg="relay listening"'
  relay_addr=$(sed -n 's/.*msg="relay listening" addr=\([^ ]*\).*/\1/p' "$work/relay-$chain.err" | head -n 1)
  name_addr=$(sed -n 's/.*msg="names listening" addr=\([^ ]*\).*/\1/p' "$work/relay-$chain.err" | head -n 1)
  spawn "agent-$chain" "$agent_bin" -server "$relay_addr" -local "$echo_server" -token-file "$work/$chain.token" \
    -log-level warn "${agent_tls[@]}" "${agent_name[@]}"
  agent_pid=$spawned_pid
  wait_for "$work/agent-$chain.out" "Tunnel online: "
  # The public address, also where the line shows a name first ("NAME:PORT (or HOST:PORT) -> ...").
  public=$(sed -n 's/^Tunnel online: \([^ ]*\) (or \([^)]*\)).*/\2/p; t; s/^Tunnel online: \([^ ]*\) .*/\1/p' \
    "$work/agent-$chain.out" | head -n 1)

  # A few players first, so that what the first one starts is in the idle look.
  conns "warm-$chain" "$public" 8 >/dev/null || failures=$((failures + 1))
  sleep 1
  read -r idle_threads idle_fds idle_rss idle_pss idle_anon < <(look "$relay_pid")

  "$load_tool" conns "$public" -k "$PLAYERS" -t "$run_secs" -H "$hold_secs" \
    >"$work/held-$chain.out" 2>"$work/held-$chain.err" &
  held_load=$!
  held=""
  if wait_for "$work/held-$chain.err" holding; then
    held=$(look "$relay_pid")
  fi
  if ! wait "$held_load" || [ -z "$held" ]; then
    say "held ($chain) failed:"
    cat "$work/held-$chain.err" >&2
    failures=$((failures + 1))
    held="- - - - -"
  fi
  read -r held_threads held_fds held_rss held_pss held_anon <<<"$held"
  held_line=$(cat "$work/held-$chain.out")
  setup_ms=$(field setup_ms "$held_line")

  # By name beside by port, in turn.
  by_port=() by_name=()
  if [ $names -eq 1 ]; then
    for round in 1 2 3; do
      line=$(conns "port-$chain-$round" "$public" "$SETUP") && by_port+=("$(field setup_ms "$line")") ||
        failures=$((failures + 1))
      line=$(conns "name-$chain-$round" "$name_addr" "$SETUP" --name bench.bench.test) &&
        by_name+=("$(field setup_ms "$line")") || failures=$((failures + 1))
    done
  fi

  # The door: set-up alone, then beside silent connections.
  alone=$(conns "alone-$chain" "$public" "$SETUP") || failures=$((failures + 1))
  spawn "noise-$chain" "$load_tool" silent "$relay_addr" -k "$NOISE" -H $((run_secs / 2)) -t "$run_secs"
  noise_pid=$spawned_pid noise_wrapper=$spawned_wrapper
  beside=""
  noisy="- -"
  if wait_for "$work/noise-$chain.err" holding; then
    noisy=$(look "$relay_pid" | cut -d' ' -f1,2)
    beside=$(conns "beside-$chain" "$public" "$SETUP") || failures=$((failures + 1))
  fi
  read -r noisy_threads noisy_fds <<<"$noisy"
  kill "$noise_pid" 2>/dev/null || true
  wait "$noise_wrapper" 2>/dev/null || true
  noise_opened=$(field opened "$(cat "$work/noise-$chain.out")")
  rejected=$(grep -c 'level=WARN msg="forward failed"' "$work/agent-$chain.err" || true)

  per_player() { awk -v a="$1" -v b="$2" -v k="$PLAYERS" 'BEGIN { if (a == "-") print "-"; else printf "%.2f", (a - b) / k }'; }
  mib() { awk -v a="$1" 'BEGIN { if (a == "-") print "-"; else printf "%.1f", a / 1024 }'; }
  echo
  echo "### relay, $chain: $PLAYERS players held"
  echo
  echo "| figure | idle | $PLAYERS held | per player |"
  echo "|---|---:|---:|---:|"
  echo "| threads | $idle_threads | $held_threads | $(per_player "$held_threads" "$idle_threads") |"
  echo "| descriptors | $idle_fds | $held_fds | $(per_player "$held_fds" "$idle_fds") |"
  echo "| RSS MiB (KiB per player) | $(mib "$idle_rss") | $(mib "$held_rss") | $(per_player "$held_rss" "$idle_rss") |"
  echo "| PSS MiB (KiB per player) | $(mib "$idle_pss") | $(mib "$held_pss") | $(per_player "$held_pss" "$idle_pss") |"
  echo "| anonymous MiB (KiB per player) | $(mib "$idle_anon") | $(mib "$held_anon") | $(per_player "$held_anon" "$idle_anon") |"
  echo
  echo "| set-up | ms | players/s |"
  echo "|---|---:|---:|"
  rate() { awk -v k="$1" -v ms="$2" 'BEGIN { if (ms == "") print "-"; else printf "%.0f", k * 1000 / ms }'; }
  echo "| $PLAYERS at once | ${setup_ms:--} | $(rate "$PLAYERS" "$setup_ms") |"
  alone_ms=$(field setup_ms "$alone")
  beside_ms=$(field setup_ms "$beside")
  echo "| $SETUP at once | ${alone_ms:--} | $(rate "$SETUP" "$alone_ms") |"
  echo "| $SETUP at once beside $NOISE silent at the door | ${beside_ms:--} | $(rate "$SETUP" "$beside_ms") |"
  if [ $names -eq 1 ]; then
    port_ms=$(median "${by_port[@]}")
    name_ms=$(median "${by_name[@]}")
    echo "| $SETUP at once by port, median of 3 (${by_port[*]}) | ${port_ms:--} | $(rate "$SETUP" "$port_ms") |"
    echo "| $SETUP at once by name, median of 3 (${by_name[*]}) | ${name_ms:--} | $(rate "$SETUP" "$name_ms") |"
    echo
    echo "By name ÷ by port: $(awk -v a="$name_ms" -v b="$port_ms" 'BEGIN { if (a == "" || b == "") print "-"; else printf "%.2f", a / b }')."
  fi
  echo
  echo "With the noise at its door the relay had $noisy_threads threads and $noisy_fds descriptors." \
    "Noise connections opened in all: ${noise_opened:--}. The agent's forward failures: $rejected."
  kill "$agent_pid" "$relay_pid" 2>/dev/null || true
done
if [ "$failures" -gt 0 ]; then
  say "$failures run(s) failed"
  exit 1
fi
