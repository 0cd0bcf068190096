#!/usr/bin/env bash
# Measures what the tunnel costs against a direct connection, on loopback
# only, with bench/korvale-load: one-way and both-ways throughput, ping
# latency, the set-up time of CONNS connections at once (and the median
# wait from a player's open to its attach, as the relay logs it), and the
# agent's memory (idle: RSS, PSS and the anonymous part) and threads. Four
# chains in the same run: direct (load tool to its server), splice (through
# two of the load tool's minimal splice(2) forwarders in a row, a thread per
# direction: the baseline a relay and an agent are held to), tunnel (through
# korvale-relay and korvale-tunnel), tunnel-tls (the same with TLS between
# agent and relay). Prints one markdown table with
# ratios against direct, and a second on fairness: four pingers beside one
# bulk transfer both ways through the same agent (ping p99 and worst case),
# and a third on what TLS costs the agent: its CPU time per GiB carried one
# way, plain and TLS, against the cipher's own cost of a GiB on this machine
# (openssl speed, AES-128-GCM, 16 KiB blocks, measured in the same run);
# exits non-zero when any check failed.
#   BYTES=256M PING_ROUNDS=5000 PING_SIZE=64 CONNS=1000 ROUNDS=1 FAIR_PINGS=2000 scripts/bench.sh
# BUILD=DIR takes the agent and the relay from another build (the load tool
# stays this tree's), to compare revisions.
# With ROUNDS > 1 the chains take turns in every round and the table shows
# medians.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

BYTES=${BYTES:-256M}
PING_ROUNDS=${PING_ROUNDS:-5000}
PING_SIZE=${PING_SIZE:-64}
CONNS=${CONNS:-1000}
ROUNDS=${ROUNDS:-1}
FAIR_PINGS=${FAIR_PINGS:-2000}
BUILD=${BUILD:-build}
for knob in PING_ROUNDS PING_SIZE CONNS ROUNDS FAIR_PINGS; do
  [[ ${!knob} =~ ^[1-9][0-9]*$ ]] || { echo "bench: $knob wants a positive whole number, not '${!knob}'" >&2; exit 2; }
done
[[ $BYTES =~ ^[1-9][0-9]*[KMG]?$ ]] || { echo "bench: BYTES wants a count like 256M, not '$BYTES'" >&2; exit 2; }
run_secs=120       # the deadline of one load run; the run is killed 10 s after it
ports=40000-40999  # the relays' public ports
idle_secs=2        # how long the agents sit idle before their memory is read
chains=(direct splice tunnel tunnel-tls)
# Nothing started here outlives the run that needs it: the servers, relays
# and agents are bounded too, by the longest the whole run can take.
life=$((120 + ROUNDS * ${#chains[@]} * 4 * (run_secs + 15)))

if [ ! -f build/CMakeCache.txt ]; then
  scripts/setup.sh >&2
  cmake -S . -B build -DKORVALE_WERROR=ON >/dev/null
elif [ ! -d build/bench ]; then
  cmake -S . -B build >/dev/null  # configured before bench/ was there
fi
cmake --build build -j"$(nproc)" --target korvale-tunnel korvale-relay korvale-load >&2
load_tool=build/bench/korvale-load

# Every player costs descriptors in the agent, the relay and the load tool.
hard=$(ulimit -Hn)
[ "$hard" = unlimited ] && hard=20000
ulimit -Sn $((hard < 20000 ? hard : 20000))

work=$(mktemp -d)
pids=()  # the timeout processes of what runs in the background, in start order
cleanup() {
  stop_started  # bounded: each one is under timeout
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "bench: $*" >&2; }

# start_server NAME [--sink]: sets server_addr.
start_server() {
  spawn "$1" "$load_tool" server 127.0.0.1:0 "${@:2}"
  wait_for "$work/$1.out" "listening on " 10
  server_addr=$(sed -n 's/^listening on //p' "$work/$1.out")
}

# start_relay NAME [relay options...]: sets relay_addr.
start_relay() {
  spawn "$1" "$(relay_program "$BUILD")" --listen 127.0.0.1:0 --ports "$ports" \
    $(one_host_players "$(relay_program "$BUILD")" $((CONNS + 16))) \
    --drain 2 --log-level debug "${@:2}"
  wait_for "$work/$1.err" 'msg="relay listening"' 10
  relay_addr=$(grep -o 'addr=[^ ]*' "$work/$1.err" | head -n 1 | cut -d= -f2)
}

# start_agent NAME RELAY LOCAL [agent options...]: sets agent_pid and public_addr.
start_agent() {
  spawn "$1" "$BUILD/cmd/korvale-tunnel/korvale-tunnel" -server "$2" -local "$3" -token-file "$work/$1.token" \
    -log-level warn "${@:4}"
  agent_pid=$spawned_pid
  wait_for "$work/$1.out" "Tunnel online: " 10
  public_addr=$(sed -n 's/^Tunnel online: \([^ ]*\) .*/\1/p' "$work/$1.out" | head -n 1)
}

# Servers: echo for bidir, ping and conns; sink for send. Each tunnel chain
# has an agent for each, so that the echo agent's figures are its own.
declare -A echo_of sink_of agent_of sink_agent_of
start_server echo-server
echo_server=$server_addr
start_server sink-server --sink
sink_server=$server_addr
echo_of[direct]=$echo_server
sink_of[direct]=$sink_server

# start_forwarders TARGET: two forwarders in a row in front of TARGET, as a
# relay and an agent stand in front of the server; sets server_addr to the
# first one's address.
start_forwarders() {
  local target=$1 hop
  for hop in 2 1; do
    spawn "forward-$hop-$((++forwarders))" "$load_tool" forward 127.0.0.1:0 --to "$target"
    wait_for "$work/forward-$hop-$forwarders.out" "listening on " 10
    target=$(sed -n 's/^listening on //p' "$work/forward-$hop-$forwarders.out")
  done
  server_addr=$target
}
forwarders=0
start_forwarders "$echo_server"
echo_of[splice]=$server_addr
start_forwarders "$sink_server"
sink_of[splice]=$server_addr

tests/support/make_certs.sh "$work/certs"
start_relay relay
plain_relay=$relay_addr
start_relay relay-tls --tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key"
tls_relay=$relay_addr
tls=(-tls -tls-ca "$work/certs/ca.pem")
start_agent agent-echo "$plain_relay" "$echo_server"
echo_of[tunnel]=$public_addr
agent_of[tunnel]=$agent_pid
start_agent agent-sink "$plain_relay" "$sink_server"
sink_of[tunnel]=$public_addr
sink_agent_of[tunnel]=$agent_pid
start_agent agent-tls-echo "$tls_relay" "$echo_server" "${tls[@]}"
echo_of[tunnel-tls]=$public_addr
agent_of[tunnel-tls]=$agent_pid
start_agent agent-tls-sink "$tls_relay" "$sink_server" "${tls[@]}"
sink_of[tunnel-tls]=$public_addr
sink_agent_of[tunnel-tls]=$agent_pid

# The relays log each player's wait from its open to its attach (debug).
declare -A relay_log_of=([tunnel]=$work/relay.err [tunnel-tls]=$work/relay-tls.err)
declare -A rss_idle_kb pss_idle_kb anon_idle_kb
sleep "$idle_secs"
for chain in tunnel tunnel-tls; do
  rss_idle_kb[$chain]=$(awk '/^VmRSS:/ { print $2 }' "/proc/${agent_of[$chain]}/status")
  anon_idle_kb[$chain]=$(awk '/^RssAnon:/ { print $2 }' "/proc/${agent_of[$chain]}/status")
  pss_idle_kb[$chain]=$(awk '/^Pss:/ { print $2 }' "/proc/${agent_of[$chain]}/smaps_rollup")
done

failures=0
touch "$work/results"
# cpu_ticks PID: the clock ticks of user and system time the process has used.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# run_load CHAIN MODE ADDR OPTIONS...: one bounded run of the load tool; its
# line goes to the results, tagged with the chain. With CPU_OF=PID, the line
# also gets agent_cpu_s: the CPU time that process used during the run.
run_load() {
  local chain=$1 mode=$2 line status=0 ticks_before=""
  shift 2
  [ -n "${CPU_OF:-}" ] && ticks_before=$(cpu_ticks "$CPU_OF")
  line=$(timeout -k 5 $((run_secs + 10)) "$load_tool" "$mode" "$@" -t "$run_secs" 2>"$work/load.err") || status=$?
  if [ "$status" -eq 0 ]; then
    if [ -n "$ticks_before" ]; then
      line+=" agent_cpu_s=$(awk -v a="$ticks_before" -v b="$(cpu_ticks "$CPU_OF")" -v hz="$ticks_per_second" \
        'BEGIN { printf "%.3f", (b - a) / hz }')"
    fi
    echo "chain=$chain $line" >>"$work/results"
  else
    [ "$status" -eq 124 ] && echo "killed after $((run_secs + 10)) s" >>"$work/load.err"
    say "$chain $mode failed (exit status $status): $(cat "$work/load.err")"
    failures=$((failures + 1))
  fi
}

# run_fair CHAIN: four pingers beside a bulk transfer both ways through the
# same agent (and relay); the bulk runs until the pingers are done. Their
# lines go to the results as chain CHAIN+bulk.
run_fair() {
  local chain=$1 i status pingers=()
  timeout -k 5 $((run_secs + 10)) "$load_tool" bidir "${echo_of[$chain]}" -n 1024G -t "$run_secs" \
    >/dev/null 2>"$work/bulk.err" &
  local bulk=$!
  sleep 1  # the bulk under way first
  for i in 1 2 3 4; do
    timeout -k 5 $((run_secs + 10)) "$load_tool" ping "${echo_of[$chain]}" -r "$FAIR_PINGS" -s "$PING_SIZE" \
      -t "$run_secs" >"$work/fair$i.out" 2>"$work/fair$i.err" &
    pingers+=($!)
  done
  for i in 1 2 3 4; do
    status=0
    wait "${pingers[i - 1]}" || status=$?
    if [ "$status" -eq 0 ]; then
      echo "chain=$chain+bulk $(cat "$work/fair$i.out")" >>"$work/results"
    else
      say "$chain pinger $i beside the bulk failed (exit status $status): $(cat "$work/fair$i.err")"
      failures=$((failures + 1))
    fi
  done
  kill "$bulk" 2>/dev/null || true
  wait "$bulk" 2>/dev/null || true
}

# attach_p50_ms LOG SKIP: the median wait from open to attach, in ms, of the
# players the relay logged after the first SKIP lines of LOG.
attach_p50_ms() {
  tail -n +$(($2 + 1)) "$1" | grep 'msg="player attached"' | grep -o 'waited=[^ ]*' | cut -d= -f2 |
    awk '{ v = $0; n = v + 0
           if (v ~ /ms$/) ms = n; else if (v ~ /µs$/) ms = n / 1e3; else if (v ~ /ns$/) ms = n / 1e6
           else ms = n * 1e3
           print ms }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR > 0) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

for round in $(seq "$ROUNDS"); do
  for chain in "${chains[@]}"; do
    say "round $round of $ROUNDS: $chain"
    run_fair "$chain"
    CPU_OF=${sink_agent_of[$chain]:-} run_load "$chain" send "${sink_of[$chain]}" -n "$BYTES"
    run_load "$chain" bidir "${echo_of[$chain]}" -n "$BYTES"
    run_load "$chain" ping "${echo_of[$chain]}" -r "$PING_ROUNDS" -s "$PING_SIZE"
    pid_option=()
    [ -n "${agent_of[$chain]:-}" ] && pid_option=(-P "${agent_of[$chain]}")
    relay_log=${relay_log_of[$chain]:-}
    logged=0
    [ -n "$relay_log" ] && logged=$(wc -l <"$relay_log")
    run_load "$chain" conns "${echo_of[$chain]}" -k "$CONNS" "${pid_option[@]}"
    if [ -n "$relay_log" ]; then
      echo "chain=$chain mode=attach p50_ms=$(attach_p50_ms "$relay_log" "$logged")" >>"$work/results"
    fi
  done
done

# median CHAIN MODE KEY: the median of KEY over the chain's runs of MODE; empty when none passed.
median() {
  { grep "^chain=$1 mode=$2 " "$work/results" || true; } | tr ' ' '\n' | sed -n "s/^$3=//p" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) exit; if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# num VALUE FORMAT [DIVISOR]: VALUE/DIVISOR printed with FORMAT; FAIL when there is no value.
num() {
  if [ -z "$1" ]; then echo FAIL; else awk -v v="$1" -v f="$2" -v d="${3:-1}" 'BEGIN { printf f, v / d }'; fi
}

# ratio A B: A/B to two places; "-" when either is missing.
ratio() {
  if [ -z "$1" ] || [ -z "$2" ]; then echo -; else awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; fi
}

declare -A one both p50 p99 setup attach rss_k threads_k
for chain in "${chains[@]}"; do
  one[$chain]=$(median "$chain" send mbps)
  both[$chain]=$(median "$chain" bidir mbps)
  p50[$chain]=$(median "$chain" ping p50_us)
  p99[$chain]=$(median "$chain" ping p99_us)
  setup[$chain]=$(median "$chain" conns setup_ms)
  attach[$chain]=$(median "$chain" attach p50_ms)
  rss_k[$chain]=$(median "$chain" conns rss_kb)
  threads_k[$chain]=$(median "$chain" conns threads)
done

echo "BYTES=$BYTES PING_ROUNDS=$PING_ROUNDS PING_SIZE=$PING_SIZE CONNS=$CONNS ROUNDS=$ROUNDS" \
  "(medians over rounds; ratios against direct, and tunnel-tls against tunnel, in this run)"
echo
echo "| chain | one-way MB/s | ×direct | ×tunnel | both-ways MB/s | ×direct | ×tunnel | ping p50 µs | ×direct" \
  "| ping p99 µs | ×direct | $CONNS conns set-up ms | ×direct | open → attach p50 ms | agent RSS idle MiB" \
  "| PSS idle MiB | anonymous idle MiB | agent RSS at $CONNS MiB | agent threads at $CONNS |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for chain in "${chains[@]}"; do
  d=direct
  vs_tunnel_one=- vs_tunnel_both=-
  if [ "$chain" = tunnel-tls ]; then
    vs_tunnel_one=$(ratio "${one[$chain]}" "${one[tunnel]}")
    vs_tunnel_both=$(ratio "${both[$chain]}" "${both[tunnel]}")
  fi
  if [ "$chain" = direct ] || [ "$chain" = splice ]; then
    agent_cells="- | - | - | - | - | -"
  else
    agent_cells="$(num "${attach[$chain]}" %.1f) | $(num "${rss_idle_kb[$chain]:-}" %.1f 1024)"
    agent_cells+=" | $(num "${pss_idle_kb[$chain]:-}" %.2f 1024) | $(num "${anon_idle_kb[$chain]:-}" %.2f 1024)"
    agent_cells+=" | $(num "${rss_k[$chain]}" %.1f 1024) | $(num "${threads_k[$chain]}" %d)"
  fi
  echo "| $chain | $(num "${one[$chain]}" %.0f) | $(ratio "${one[$chain]}" "${one[$d]}") | $vs_tunnel_one" \
    "| $(num "${both[$chain]}" %.0f) | $(ratio "${both[$chain]}" "${both[$d]}") | $vs_tunnel_both" \
    "| $(num "${p50[$chain]}" %.1f) | $(ratio "${p50[$chain]}" "${p50[$d]}")" \
    "| $(num "${p99[$chain]}" %.1f) | $(ratio "${p99[$chain]}" "${p99[$d]}")" \
    "| $(num "${setup[$chain]}" %.1f) | $(ratio "${setup[$chain]}" "${setup[$d]}") | $agent_cells |"
done
echo
echo "$CONNS players set up at once, against the splice forwarders in this run: tunnel" \
  "$(ratio "${setup[tunnel]}" "${setup[splice]}")×, tunnel-tls $(ratio "${setup[tunnel-tls]}" "${setup[splice]}")×"

# worst CHAIN MODE KEY: the largest KEY over the chain's runs of MODE.
worst() {
  { grep "^chain=$1 mode=$2 " "$work/results" || true; } | tr ' ' '\n' | sed -n "s/^$3=//p" | sort -g | tail -n 1
}

echo
echo "Fairness: 4 pingers of $FAIR_PINGS rounds beside one bulk transfer both ways through the same agent"
echo
echo "| chain | ping p99 µs beside the bulk | ×direct | worst ping µs | ×direct |"
echo "|---|---:|---:|---:|---:|"
for chain in "${chains[@]}"; do
  fair_p99=$(median "$chain+bulk" ping p99_us)
  fair_max=$(worst "$chain+bulk" ping max_us)
  echo "| $chain | $(num "$fair_p99" %.0f) | $(ratio "$fair_p99" "$(median direct+bulk ping p99_us)")" \
    "| $(num "$fair_max" %.0f) | $(ratio "$fair_max" "$(worst direct+bulk ping max_us)") |"
done

# What TLS costs the agent, steered by CPU time rather than throughput: on two
# shared cores a chain's throughput mostly measures the relay and the load
# tool competing for them.
gib=$(awk -v b="$BYTES" 'BEGIN { n = b + 0; u = substr(b, length(b)); m = (u == "K") ? 2^10 : (u == "M") ? 2^20 : (u == "G") ? 2^30 : 1; print n * m / 2^30 }')
aes_kbps=$(openssl speed -evp aes-128-gcm -bytes 16384 -seconds 3 2>/dev/null | awk '/^AES-128-GCM/ { v = $NF } END { sub(/k$/, "", v); print v }')
aes_s_per_gib=$(awk -v k="$aes_kbps" 'BEGIN { if (k > 0) printf "%.3f", 2^30 / (k * 1000) }')
declare -A cpu_per_gib
for chain in tunnel tunnel-tls; do
  cpu=$(median "$chain" send agent_cpu_s)
  cpu_per_gib[$chain]=""
  [ -n "$cpu" ] && cpu_per_gib[$chain]=$(awk -v c="$cpu" -v g="$gib" 'BEGIN { printf "%.3f", c / g }')
done
tls_extra=-
if [ -n "${cpu_per_gib[tunnel]}" ] && [ -n "${cpu_per_gib[tunnel-tls]}" ] && [ -n "$aes_s_per_gib" ]; then
  tls_extra=$(awk -v t="${cpu_per_gib[tunnel-tls]}" -v p="${cpu_per_gib[tunnel]}" -v a="$aes_s_per_gib" \
    'BEGIN { printf "%.2f", (t - p) / a }')
fi
echo
echo "What TLS costs the agent: its CPU seconds per GiB carried one way (the send runs, medians), and the"
echo "cipher's own cost of a GiB here (openssl speed -evp aes-128-gcm, 16 KiB blocks)"
echo
echo "| agent CPU s/GiB plain | agent CPU s/GiB TLS | AES-128-GCM s/GiB | (TLS − plain) ÷ AES-128-GCM |"
echo "|---:|---:|---:|---:|"
echo "| $(num "${cpu_per_gib[tunnel]}" %.2f) | $(num "${cpu_per_gib[tunnel-tls]}" %.2f) | $(num "$aes_s_per_gib" %.2f) | $tls_extra |"

if [ "$failures" -gt 0 ]; then
  say "$failures run(s) failed; the agents' and relays' logs:"
  for log in agent-echo agent-sink agent-tls-echo agent-tls-sink relay relay-tls; do
    [ -s "$work/$log.err" ] && { echo "--- $log" >&2; tail -n 20 "$work/$log.err" >&2; }
  done
  exit 1
fi
