# Shared by the scripts in scripts/: sourced after `cd` to the project root.

# The relay program of the build in $1; a build made before the relay moved
# to cmd/ (BUILD=... for comparing revisions) keeps it in relay/.
relay_program() {
  if [ -x "$1/cmd/korvale-relay/korvale-relay" ] || [ ! -x "$1/relay/korvale-relay" ]; then
    echo "$1/cmd/korvale-relay/korvale-relay"
  else
    echo "$1/relay/korvale-relay"
  fi
}

# one_host_players RELAY N: the options that let RELAY take N players at once
# from this one host: --max-players, and --max-conns-per-player and
# --max-waiting-per-source too where the relay counts players by source
# (older builds, compared in benches, do not). Unquoted use:
# $(one_host_players "$relay" 1000).
one_host_players() {
  echo --max-players "$2"
  local usage
  usage=$("$1" --help 2>&1 || true)
  if [[ $usage == *max-conns-per-player* ]]; then echo --max-conns-per-player "$2"; fi
  if [[ $usage == *max-waiting-per-source* ]]; then echo --max-waiting-per-source "$2"; fi
}

# The running script's name, for its messages: scripts/demo.sh says "demo".
script_name() {
  local name=${0##*/}
  echo "${name%.sh}"
}

# wait_for FILE PATTERN [SECONDS] [COUNT]: true once FILE holds COUNT (default
# 1) lines matching PATTERN, a grep basic regex; polls every 0.1 s for at most
# SECONDS (default 30), then shows FILE on stderr and returns 1.
wait_for() {
  local file=$1 pattern=$2 secs=${3:-30} count=${4:-1} found
  for _ in $(seq $((secs * 10))); do
    found=$(grep -c -- "$pattern" "$file" 2>/dev/null) || true
    [ "${found:-0}" -ge "$count" ] && return 0
    sleep 0.1
  done
  echo "$(script_name): no '$pattern' in $file after $secs s:" >&2
  cat "$file" >&2 || true
  return 1
}

# spawn NAME COMMAND...: COMMAND in the background under timeout "$life", its
# output in $work/NAME.out and .err, the timeout's pid added to pids; sets
# spawned_pid to COMMAND's own pid and spawned_wrapper to the timeout's.
# shellcheck disable=SC2034,SC2154  # the caller's variables, both ways
spawn() {
  local name=$1 t
  shift
  timeout "$life" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  t=$!
  pids+=("$t")
  spawned_wrapper=$t
  for _ in $(seq 100); do
    spawned_pid=$(awk '{ print $1 }' "/proc/$t/task/$t/children" 2>/dev/null || true)
    [ -n "$spawned_pid" ] && return 0
    sleep 0.01
  done
  echo "$(script_name): $name did not start" >&2
  return 1
}

# kill_started [SIGNAL]: SIGNAL (kill's default without one) to every pid in
# pids, newest first: what started later leans on what started before it.
# shellcheck disable=SC2120  # SIGNAL is optional
kill_started() {
  local started=(${pids[@]+"${pids[@]}"}) i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill ${1:+"$1"} "${started[i]}" 2>/dev/null || true; done
}

# stop_started [SIGNAL]: kill_started, then waits for the script's children.
# shellcheck disable=SC2120  # SIGNAL is optional
stop_started() {
  kill_started "$@"
  wait 2>/dev/null || true
}
