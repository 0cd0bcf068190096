#!/usr/bin/env bash
# The package's units under a real service manager: systemd-journald and a
# user manager (systemd --user) started in a mount namespace of their own
# with a scratch /run, so that no systemd needs to be booted on the machine
# and nothing of the host's is touched. Checks, each from what the manager
# and the journal report:
#   - the user template: each wrong configuration (an option's value, -tsl,
#     no NAME.conf, a misspelt or empty KORVALE_OPTIONS) fails the unit at
#     once (failed, result exit-code, no restart) with its one error line in
#     the journal; an unreachable relay leaves the agent retrying, and a
#     crash (SIGKILL) is restarted;
#   - the journal files the agent's lines under their levels: -p warning has
#     the WARN lines and no INFO one, -p err the final error line, each
#     without its priority prefix;
#   - the relay's system unit, stripped of what a user manager cannot do
#     (its user, sandbox and state directory), keeps its restart rules:
#     ports the wrong way round, a missing key and a LoadCredential= file
#     that is not there (systemd's 243) fail it, a listen address in use is
#     tried again.
# Where the machine cannot run a user manager (no mount namespaces, no
# systemd), it says so and exits 0: check-package.sh's systemd-analyze
# --user verify still covers the template.
#   scripts/check-services.sh ROOT    (an unpacked package)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
if [ -z "${KORVALE_SERVICES_NAMESPACE:-}" ]; then
  if ! unshare --mount --propagation private true 2>/dev/null || [ ! -x /lib/systemd/systemd ]; then
    echo "check-services: no mount namespace or no systemd here; the units were not run under a manager"
    exit 0
  fi
  exec unshare --mount --propagation private env KORVALE_SERVICES_NAMESPACE=1 "$0" "$@"
fi
root=$(realpath "$1")
work=$(mktemp -d)
pids=()
cleanup() {
  stop_started -TERM
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "check-services: $*" >&2
  [ ! -f "$work/manager.log" ] || tail -n 20 "$work/manager.log" >&2
  exit 1
}
say() { echo "check-services: $*"; }

# --- journald and a user manager on a scratch /run --------------------------
mount -t tmpfs scratch /run
mkdir -p /run/systemd/system  # what a booted system has: the manager asks
# journald keeps a persistent journal in /var/log/journal: never the host's.
mount -t tmpfs scratch /var/log
# Its own messages to the console (its log here), not the host's kernel log.
SYSTEMD_LOG_TARGET=console /lib/systemd/systemd-journald > "$work/journald.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S /run/systemd/journal/stdout ] && break; sleep 0.1; done
if [ ! -S /run/systemd/journal/stdout ]; then
  echo "check-services: systemd-journald does not start here; the units were not run under a manager"
  exit 0
fi
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset XDG_CONFIG_HOME XDG_DATA_HOME
mkdir -p "$HOME/.config/korvale-tunnel" "$HOME/.local/share/systemd/user" "$HOME/.config/systemd/user"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
# Units from this run and the system's own directory only: not the user
# units the host enables for everyone (/etc/systemd/user).
SYSTEMD_UNIT_PATH="$HOME/.config/systemd/user:$HOME/.local/share/systemd/user:/usr/lib/systemd/user" \
  /lib/systemd/systemd --user > "$work/manager.log" 2>&1 &
pids+=($!)
manager_state=""
for _ in $(seq 200); do
  manager_state=$(systemctl --user is-system-running 2>/dev/null || true)
  case "$manager_state" in running | degraded) break ;; esac
  sleep 0.1
done
case "$manager_state" in
  running | degraded) ;;
  *)
    echo "check-services: a user manager does not start here (${manager_state:-no answer}); the units were not run under a manager"
    exit 0
    ;;
esac
say "systemd-journald and systemd --user $(systemctl --user --version | sed -n '1s/systemd //p') on a scratch /run"

sc() { systemctl --user --no-pager "$@"; }
# show UNIT KEY: the manager's value of KEY for UNIT.
show() { sc show -p "$2" --value "$1"; }
# wait_until UNIT KEY VALUE: until the manager reports it (at most 20 s).
wait_until() {
  for _ in $(seq 200); do
    [ "$(show "$1" "$2")" = "$3" ] && return 0
    sleep 0.1
  done
  fail "$1: $2 is $(show "$1" "$2"), not $3, after 20 s"
}
# journal ARGS...: the journal's messages, oldest first.
journal() { journalctl --no-pager -q -o cat "$@"; }
# lines UNIT: what UNIT wrote: its main process's lines, or, when its check
# before start failed, that check's. (journald cannot tell a unit by its
# control group here, where the manager is not the machine's first process,
# so lines are told apart by process and by the instance they name.)
lines() {
  local pid
  pid=$(show "$1" ExecMainPID)
  if [ "$pid" != 0 ]; then
    journal "_PID=$pid"
  else
    journal SYSLOG_IDENTIFIER=sh | grep -F "${1%.service}: " || true
  fi
}
# wait_lines UNIT PATTERN [ARGS...]: until a line of UNIT's matches (at most
# 20 s: journald takes a stream's lines a moment after they are written).
wait_lines() {
  for _ in $(seq 200); do
    lines "$1" | grep -qE -- "$2" && return 0
    sleep 0.1
  done
  fail "$1: no line /$2/ in the journal after 20 s: $(lines "$1")"
}

# The user template as packaged, its program the package's.
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root/usr/lib/systemd/user/korvale-tunnel@.service" \
  > "$HOME/.local/share/systemd/user/korvale-tunnel@.service"
sc daemon-reload

closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# --- the user template: what fails, what runs ----------------------------------
# Instance | its NAME.conf ("-": none) | the status it ends with ("-": the
# check before it) | its one line in the journal, as a pattern.
say "the user template under the manager"
while IFS='|' read -r name conf status line; do
  [ "$conf" = - ] || printf '%s\n' "$conf" > "$HOME/.config/korvale-tunnel/$name.conf"
  unit="korvale-tunnel@$name.service"
  sc start "$unit" 2>/dev/null || true
  wait_until "$unit" ActiveState failed
  [ "$(show "$unit" Result)" = exit-code ] || fail "$unit: result $(show "$unit" Result), not exit-code"
  [ "$(show "$unit" NRestarts)" = 0 ] || fail "$unit: started again $(show "$unit" NRestarts) times"
  [ "$status" = - ] || [ "$(show "$unit" ExecMainStatus)" = "$status" ] ||
    fail "$unit: status $(show "$unit" ExecMainStatus), not $status"
  wait_lines "$unit" "$line"
  logged=$(lines "$unit")
  [ "$status" = 2 ] || [ "$(grep -c . <<<"$logged")" -eq 1 ] || fail "$unit: more than one line: $logged"
  say "  $name: failed at once, not started again: $(sed -n 1p <<<"$logged")"
done <<CASES
badlocal|KORVALE_OPTIONS=-server 127.0.0.1:$closed -local 127.0.0.1|1|^korvale-tunnel: invalid --local "127\.0\.0\.1"
noca|KORVALE_OPTIONS=-server 127.0.0.1:$closed -tls-ca $work/no-such-ca.pem|1|^korvale-tunnel: read --tls-ca: 
verbose|KORVALE_OPTIONS=-server 127.0.0.1:$closed -log-level verbose|1|^korvale-tunnel: invalid --log-level "verbose"$
shortname|KORVALE_OPTIONS=-server 127.0.0.1:$closed -name x|1|^korvale-tunnel: invalid --name "x"
typo|KORVALE_OPTIONS=-server 127.0.0.1:$closed -tsl|2|-tsl
missing|-|-|^korvale-tunnel@missing: no $HOME/\.config/korvale-tunnel/missing\.conf: copy 
misspelt|KORVALE_OPTION=-server 127.0.0.1:$closed|-|^korvale-tunnel@misspelt: $HOME/\.config/korvale-tunnel/misspelt\.conf sets no KORVALE_OPTIONS=$
empty|KORVALE_OPTIONS=|-|^korvale-tunnel@empty: $HOME/\.config/korvale-tunnel/empty\.conf sets no KORVALE_OPTIONS=$
CASES

# An unreachable relay: the agent keeps trying; a crash is restarted.
printf 'KORVALE_OPTIONS=-server 127.0.0.1:%s -token-file %s\n' "$closed" "$work/norelay.token" \
  > "$HOME/.config/korvale-tunnel/norelay.conf"
sc start korvale-tunnel@norelay.service
retries=0
for _ in $(seq 200); do
  retries=$(lines korvale-tunnel@norelay.service | grep -c 'msg="tunnel disconnected"' || true)
  [ "$retries" -ge 2 ] && break
  sleep 0.1
done
[ "$retries" -ge 2 ] || fail "korvale-tunnel@norelay: $retries retries in 20 s: $(lines korvale-tunnel@norelay.service)"
[ "$(show korvale-tunnel@norelay.service SubState)" = running ] ||
  fail "korvale-tunnel@norelay: $(show korvale-tunnel@norelay.service SubState) while its relay is away"
say "  norelay: running and retrying while its relay is away"

# The journal's levels: the agent's WARN lines under warning, its INFO line
# not, its final error line under err; none with its prefix left on.
pid=$(show korvale-tunnel@norelay.service MainPID)
warnings=$(journal -p warning "_PID=$pid")
grep -q '^time=[^ ]* level=WARN msg="tunnel disconnected" ' <<<"$warnings" ||
  fail "journalctl -p warning has no WARN line of korvale-tunnel@norelay: $warnings"
! grep -q 'level=INFO' <<<"$warnings" || fail "journalctl -p warning shows the INFO line: $warnings"
journal "_PID=$pid" | grep -q '^time=[^ ]* level=INFO msg=connecting ' ||
  fail "the INFO line is not in the journal as the plain line"
errors=$(journal -p err "_PID=$(show korvale-tunnel@badlocal.service ExecMainPID)")
grep -q '^korvale-tunnel: invalid --local' <<<"$errors" || fail "journalctl -p err has no final error line: $errors"
everything=$(journal)
! grep -q '^<[0-9]>' <<<"$everything" || fail "a line in the journal kept its priority prefix"
say "the journal files each line under its level: -p warning has the WARN lines, -p err the final error"

# A crash: killed by a signal (SIGKILL, so that no core is dumped).
kill -KILL "$pid"
wait_until korvale-tunnel@norelay.service NRestarts 1
wait_until korvale-tunnel@norelay.service SubState running
say "  norelay: started again after it was killed (SIGKILL)"
sc stop korvale-tunnel@norelay.service

# --- the relay's unit, its restart rules kept ---------------------------------
# Its settings a user manager has (the rest, the dynamic user, the sandbox
# and the state directory, take a privileged one), a configuration of its
# own and, where given, a LoadCredential= line.
say "the relay's unit (its restart rules) under the manager"
bash tests/support/make_certs.sh "$work/certs" >/dev/null
# A port someone else holds.
python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(); print(s.getsockname()[1], flush=True); time.sleep(300)' \
  > "$work/taken" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/taken" ] && break; sleep 0.1; done
while IFS='|' read -r name options credential want line; do
  unit="korvale-relay-$name.service"
  {
    grep -E '^(\[Unit\]|\[Service\]|Description=|Type=|ExecStart=|Restart=|RestartSec=|RestartPreventExitStatus=)' \
      "$root/usr/lib/systemd/system/korvale-relay.service" |
      sed -e "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" -e "s|\${STATE_DIRECTORY}|$work/state-$name|"
    echo "EnvironmentFile=$work/$name.conf"
    [ -z "$credential" ] || echo "LoadCredential=$credential"
  } > "$HOME/.config/systemd/user/$unit"
  mkdir -p "$work/state-$name"
  echo "KORVALE_RELAY_OPTIONS=$options" > "$work/$name.conf"
  sc daemon-reload
  sc start "$unit" 2>/dev/null || true
  if [ "$want" = again ]; then
    wait_until "$unit" NRestarts 1
    sc stop "$unit"
    say "  $name: status 1, started again"
    continue
  fi
  wait_until "$unit" ActiveState failed
  [ "$(show "$unit" NRestarts)" = 0 ] || fail "$unit: started again"
  [ "$(show "$unit" ExecMainStatus)" = "$want" ] || fail "$unit: status $(show "$unit" ExecMainStatus), not $want"
  [ -z "$line" ] || wait_lines "$unit" "$line"
  say "  $name: status $want, failed at once, not started again"
done <<CASES
ports|--listen 127.0.0.1:0 --ports 30999-30000||2|^korvale-relay: invalid --ports
key|--listen 127.0.0.1:0 --tls-cert $work/certs/server.pem --tls-key $work/no-such.key||2|^korvale-relay: .*no-such\.key
credential|--listen 127.0.0.1:0 --tls-cert $work/certs/server.pem --tls-key \${CREDENTIALS_DIRECTORY}/key|key:$work/no-such.key|243|
inuse|--listen 127.0.0.1:$(cat "$work/taken")||again|
CASES
say "all checks passed"
