#!/usr/bin/env bash
# End to end with the Windows agent under wine: korvale-tunnel.exe against the
# Linux korvale-relay (TLS on) and the sample echo server. Checks the
# tunnel-online line, a player's bytes both ways with half-close (checksums),
# Ctrl+C (SIGINT to the wine process arrives as CTRL_C_EVENT) ending it with
# status 0, and, with AppData in a folder with a non-ASCII name, the derived
# token file there, read back by a restarted agent (same public address).
# First, the program's own checks and error paths: for each case the .exe
# must print the same bytes and end with the same status as the Linux build.
#
#   scripts/windows-e2e.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
# Expects the wine prefix of scripts/build-windows.sh --test ($WINEPREFIX) to
# be up.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
linux=$(realpath "$1")
windows=$(realpath "$2")
exe="$windows/cmd/korvale-tunnel/korvale-tunnel.exe"
work=$(mktemp -d /tmp/korvale-win-e2e.XXXXXX)
pids=()
ssl_dir="${WINEPREFIX:-$HOME/.wine}/drive_c/Program Files/Common Files/SSL"
cleanup() {
  kill_started
  rm -rf "$work" "$ssl_dir"
}
trap cleanup EXIT
fail() { echo "windows-e2e: FAIL: $*" >&2; for f in "$work"/*.log; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }

bash "$(dirname "$0")/../tests/support/make_certs.sh" "$work" >/dev/null

# The program's checks, run in one folder with relative paths so that both
# builds name the same files alike. Each case: its arguments, one per line.
mkdir -p "$work/checks/token-dir"
head -c 5000 /dev/zero | tr '\0' x >"$work/checks/huge"
printf -- '-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n' >"$work/checks/key.pem"
checks=(
  "-h" "--help" "-bogus" "-server" "-tls=no" "---tls"
  "-log-level=verbose -server=relay"
  "-server=relay -local=nope"
  "-server=127.0.0.1:1 -local=[::1]:1:2"
  "-server=127.0.0.1:1 -name=WWW"
  "-server=127.0.0.1:1 -token-file=token -tls-ca=missing.pem"
  "-server=127.0.0.1:1 -token-file=token -tls-ca=key.pem"
  "-server=127.0.0.1:1 -token-file=token-dir"
  "-server=127.0.0.1:1 -token-file=huge"
)
for args in "${checks[@]}"; do
  # shellcheck disable=SC2086  # the arguments are split on purpose
  (cd "$work/checks" && { "$linux/cmd/korvale-tunnel/korvale-tunnel" $args >linux.out 2>linux.err </dev/null; echo $? >linux.status; }
   wine "$exe" $args >win.out 2>win.err </dev/null; echo $? >win.status) || true
  for f in out err status; do
    # The usage names the program as started: argv[0], a Windows path there.
    sed -i 's/^Usage of .*:$/Usage of PROGRAM:/' "$work/checks/linux.$f" "$work/checks/win.$f"
    cmp -s "$work/checks/linux.$f" "$work/checks/win.$f" ||
      fail "korvale-tunnel $args: standard $f differs: $(cat "$work/checks/linux.$f") / $(cat "$work/checks/win.$f")"
  done
done
[ "$(cat "$work/checks/win.status")" = 1 ] || fail "the last check did not end with status 1"
# Wine sets APPDATA from its registry whatever the environment says, unless
# that value is gone.
wine reg delete 'HKCU\Volatile Environment' /v APPDATA /f >/dev/null 2>&1 || true
status=0
APPDATA= wine "$exe" -server=127.0.0.1:1 >"$work/checks/win.out" 2>"$work/checks/win.err" </dev/null || status=$?
[ "$status" = 1 ] && [ "$(cat "$work/checks/win.err")" = \
  "korvale-tunnel: no --token-file and no user config dir: %AppData% is not defined" ] ||
  fail "empty AppData: status $status, $(cat "$work/checks/win.err")"
echo "windows-e2e: ${#checks[@]} checks print what the Linux build prints; an empty AppData is refused"

"$linux/demo/korvale-sample-server" 127.0.0.1:0 >"$work/server.log" 2>&1 &
pids+=($!)
wait_for "$work/server.log" "listening on" || fail "sample server did not start"
server=$(sed -n 's/^listening on //p' "$work/server.log")

"$(relay_program "$linux")" --listen 127.0.0.1:0 --heartbeat 5 --ports 32100-32199 \
  --tls-cert "$work/server.pem" --tls-key "$work/server.key" >"$work/relay.log" 2>&1 &
pids+=($!)
wait_for "$work/relay.log" 'msg="relay listening"' || fail "relay did not start"
relay=$(sed -n 's/.*addr=\([^ ]*\).*/\1/p' "$work/relay.log" | head -n 1)

# AppData in a folder with a non-ASCII name.
appdata="$work/J$(printf '\xc3\xbc')rgen/AppData/Roaming"
mkdir -p "$appdata"
winpath() { echo "Z:$1" | tr '/' '\\'; }

start_agent() {  # LOG, with the environment's TZ and OPENSSL_CONF
  APPDATA=$(winpath "$appdata") wine "$exe" -server "$relay" -local "$server" -tls-ca "$(winpath "$work/ca.pem")" \
    </dev/null >"$work/$1" 2>&1 &
  agent=$!
  pids+=($agent)
  wait_for "$work/$1" "Tunnel online: " || fail "no tunnel-online line"
  public=$(sed -n 's/^Tunnel online: \([^ ]*\) .*/\1/p' "$work/$1" | tr -d '\r' | head -n 1)
}
stop_agent() {
  kill -INT "$agent"
  local status=0
  wait "$agent" || status=$?
  [ "$status" -eq 0 ] || fail "agent ended with status $status after Ctrl+C"
}

# A stray OpenSSL configuration where the library's build looks for one, and
# then one named by OPENSSL_CONF: either would break every handshake if read.
mkdir -p "$ssl_dir"
cp "$(dirname "$0")/../tests/support/hostile-openssl.cnf" "$ssl_dir/openssl.cnf"
# A time zone west of UTC on a half hour: the log's offset is exact.
TZ='<-0330>3:30' start_agent agent1.log
grep -q -- '-03:30 ' "$work/agent1.log" || fail "log lines do not end their time with -03:30"
echo "windows-e2e: tunnel online at $public through $relay, a stray openssl.cnf ignored, local time at -03:30"
python3 - "$public" <<'PY' || fail "player's bytes"
import hashlib, os, socket, sys, threading, time
host, port = sys.argv[1].rsplit(":", 1)
body = os.urandom(4 << 20)
s = socket.create_connection((host, int(port)), timeout=30)
def send():
    s.sendall(body)
    s.shutdown(socket.SHUT_WR)
t = threading.Thread(target=send); t.start()
got = bytearray(); start = time.time()
while True:
    chunk = s.recv(65536)
    if not chunk: break
    got += chunk
t.join()
elapsed = time.time() - start
if hashlib.sha256(got).digest() != hashlib.sha256(body).digest():
    sys.exit(f"echo differs: {len(got)} of {len(body)} bytes")
print(f"windows-e2e: 4 MiB both ways intact in {elapsed:.2f} s ({2 * len(body) / elapsed / 1e6:.0f} MB/s through the relay and the agent)")
PY
stop_agent
token_file="$appdata/korvale-tunnel/token-${relay//:/_}"
[ -s "$token_file" ] || fail "no token file at $token_file"
first_public=$public

OPENSSL_CONF=$(winpath "$ssl_dir/openssl.cnf") start_agent agent2.log
[ "$public" = "$first_public" ] || fail "restarted agent got $public, not $first_public"
stop_agent
echo "windows-e2e: passed (token file $token_file read back after a restart, OPENSSL_CONF ignored)"
