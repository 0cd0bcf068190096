#!/usr/bin/env bash
# Builds the Debian package as users do (scripts/build-package.sh) and checks
# what a person installing it gets, on loopback only and with every wait
# bounded:
#   - cmake --install into a DESTDIR with another prefix: every file in its
#     place, and the units' paths following that prefix; under ~/.local the
#     user unit where a user manager reads it;
#   - the package's metadata (name, version naming the built revision,
#     dependencies covering every shared library the programs load, OpenSSL's
#     among them, maintainer scripts) and its exact list of files, owners and
#     modes; the copyright file carrying LICENSE;
#   - lintian at pedantic level: no error, no hardening tag;
#   - the manual pages: no warning from groff -ww nor from man --warnings, the
#     sections they must have, and each option of each program's -h with its
#     help text and a default (packaging/man/gen-man-page.py --check; not for
#     korvale-tunnel-status(1), written by hand);
#   - systemd-analyze verify on both units (and an instance of the template)
#     in a root made of the package and the system's units, with the relay's
#     drop-ins from its manual page, and --user on the user unit: no message
#     at all;
#   - the relay and then the agent started exactly as their units' ExecStart
#     lines say, with environment files made from the packaged examples: the
#     agent reaches the relay over TLS, prints the tunnel-online line, keeps its
#     token in $STATE_DIRECTORY, carries a player's line to a sample server and
#     back, stops on SIGTERM with status 0, and started again gets the same
#     public address back; the relay keeps its tunnels in its $STATE_DIRECTORY
#     (mode 0600, the token's SHA-256, never the token) and, started again,
#     gives the agent the same address;
#   - each wrong configuration (an option's value, a missing NAME.conf or
#     KORVALE_OPTIONS, a relay's ports or key) run through the units'
#     command lines ends with its one error line and a status the unit is not
#     started again on, while an unreachable relay leaves the agent retrying;
#   - the maintainer scripts, run in a mount namespace with scratch /run,
#     /etc/systemd/system and /var/lib and a stub systemctl that records its
#     calls: remove stops every instance and the relay, an upgrade
#     try-restarts them and a first install does not, purge removes the
#     enable links and then the agents' and the relay's state;
#   - korvale-tunnel-status, in a mount namespace with scratch /run and
#     /etc/systemd/system and stubs of systemctl and journalctl: running,
#     failed, stopped and enabled-only instances, each on one line with the
#     address of its agent's last "Tunnel online" line of its current run only,
#     or since when it is down; the user manager's (--user); one NAME; no
#     instance; no systemctl;
#   - the units under a real journald and user manager, where the machine
#     can run them (scripts/check-services.sh).
#   scripts/check-package.sh [BUILD_DIR]    (default: build-pkg)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
build=${1:-build-pkg}
work=$(mktemp -d)
pids=()
cleanup() {
  stop_started -KILL
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check-package: $*" >&2
  exit 1
}
step() { echo "check-package: $*"; }

# stop_process PID: SIGTERM, then its exit status in stopped_status (124 when
# it has not ended within 20 s, after which it is killed).
stop_process() {
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  stopped_status=0
  if kill -0 "$1" 2>/dev/null; then
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    stopped_status=124
    return
  fi
  wait "$1" || stopped_status=$?
}

step "scripts/build-package.sh $build (release, Debian's build flags, warnings as errors), the package users build"
deb_built=$(KORVALE_WERROR=ON scripts/build-package.sh "$build" | tail -n 1)

# --- cmake --install, with a prefix other than the configured one -----------
step "cmake --install into a DESTDIR with the prefix /opt/korvale"
dest="$work/destdir"
DESTDIR="$dest" cmake --install "$build" --prefix /opt/korvale >/dev/null
expected_install="opt/korvale/bin/korvale-relay
opt/korvale/bin/korvale-tunnel
opt/korvale/bin/korvale-tunnel-status
opt/korvale/lib/systemd/system/korvale-relay.service
opt/korvale/lib/systemd/system/korvale-tunnel@.service
opt/korvale/share/doc/korvale-tunnel/LICENSE
opt/korvale/share/doc/korvale-tunnel/README.md
opt/korvale/share/doc/korvale-tunnel/examples/korvale-relay.conf
opt/korvale/share/doc/korvale-tunnel/examples/korvale-tunnel.conf
opt/korvale/share/man/man1/korvale-relay.1.gz
opt/korvale/share/man/man1/korvale-tunnel-status.1.gz
opt/korvale/share/man/man1/korvale-tunnel.1.gz
opt/korvale/share/systemd/user/korvale-tunnel@.service"
installed=$(cd "$dest" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$expected_install" ] ||
  fail "cmake --install put other files than expected:"$'\n'"$(diff <(echo "$expected_install") <(echo "$installed") || true)"
grep -qx 'ExecStart=/opt/korvale/bin/korvale-tunnel .*' "$dest/opt/korvale/lib/systemd/system/korvale-tunnel@.service" ||
  fail "the installed agent unit does not start /opt/korvale/bin/korvale-tunnel"
grep -qx 'EnvironmentFile=-/etc/opt/korvale/korvale-tunnel/%i.conf' "$dest/opt/korvale/lib/systemd/system/korvale-tunnel@.service" ||
  fail "the installed agent unit does not read /etc/opt/korvale/korvale-tunnel/%i.conf"
grep -qx 'ExecStart=/opt/korvale/bin/korvale-relay .*' "$dest/opt/korvale/lib/systemd/system/korvale-relay.service" ||
  fail "the installed relay unit does not start /opt/korvale/bin/korvale-relay"
cmp -s LICENSE "$dest/opt/korvale/share/doc/korvale-tunnel/LICENSE" || fail "the installed LICENSE differs"
grep -qx 'ExecStart=/opt/korvale/bin/korvale-tunnel $KORVALE_OPTIONS' "$dest/opt/korvale/share/systemd/user/korvale-tunnel@.service" ||
  fail "the installed user unit does not start /opt/korvale/bin/korvale-tunnel"
# Under ~/.local, the user unit lands where the user manager reads units
# ($XDG_DATA_HOME/systemd/user).
step "cmake --install into a DESTDIR with the prefix /home/ana/.local"
DESTDIR="$work/home-install" cmake --install "$build" --prefix /home/ana/.local >/dev/null
user_unit_installed="$work/home-install/home/ana/.local/share/systemd/user/korvale-tunnel@.service"
[ -f "$user_unit_installed" ] || fail "cmake --install --prefix ~/.local put no user unit in ~/.local/share/systemd/user"
grep -qx 'ExecStart=/home/ana/.local/bin/korvale-tunnel $KORVALE_OPTIONS' "$user_unit_installed" ||
  fail "the user unit under ~/.local does not start ~/.local/bin/korvale-tunnel"

# --- the package ----------------------------------------------------------
deb=$deb_built
echo "check-package: $(basename "$deb")"
root="$work/root"
dpkg-deb -x "$deb" "$root"
field() { dpkg-deb -f "$deb" "$1"; }

step "metadata"
[ "$(field Package)" = korvale-tunnel ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Description | sed -n 1p)" = "tunnel agent that makes a home game server reachable through a relay" ] ||
  fail "Description's synopsis is '$(field Description | sed -n 1p)'"
[ "$(field Description | wc -l)" -gt 3 ] || fail "Description has no extended text"
version=$(field Version)
revision=$("$root/usr/bin/korvale-tunnel" -version)
case "$revision" in
  unknown) want_version='^[0-9]+\.[0-9]+\.[0-9]+$' ;;
  *-dirty) want_version="^[0-9]+\.[0-9]+\.[0-9]+\+git[0-9]{14}\.${revision%-dirty}\.dirty$" ;;
  *) want_version="^[0-9]+\.[0-9]+\.[0-9]+\+git[0-9]{14}\.${revision}$" ;;
esac
[[ "$version" =~ $want_version ]] || fail "Version $version does not name the revision the agent reports ($revision)"
dpkg --validate-version "$version" || fail "Version $version is not a valid Debian version"
zcat "$root/usr/share/doc/korvale-tunnel/changelog.gz" | sed -n 1p | grep -qF "korvale-tunnel ($version) " ||
  fail "the changelog's entry is not for $version"
# Every shared library the programs load comes from a package in Depends.
depends=$(field Depends)
for binary in korvale-tunnel korvale-relay; do
  for soname in $(objdump -p "$root/usr/bin/$binary" | awk '$1 == "NEEDED" { print $2 }'); do
    path=$(ldconfig -p | awk -v s="$soname" '$1 == s && !found { print $NF; found = 1 }')
    [ -n "$path" ] || fail "$binary needs $soname, which ldconfig does not know"
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null) ||
      fail "no package holds $path ($soname)"
    owner=${owner%%:*}
    [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
      fail "$binary needs $soname from $owner, which is not in Depends: $depends"
  done
done
[[ "$depends" == *libssl3* ]] || fail "Depends has no OpenSSL runtime: $depends"

step "contents"
expected_files="-rw-r--r-- root/root ./usr/lib/systemd/system/korvale-relay.service
-rw-r--r-- root/root ./usr/lib/systemd/system/korvale-tunnel@.service
-rw-r--r-- root/root ./usr/lib/systemd/user/korvale-tunnel@.service
-rw-r--r-- root/root ./usr/share/doc/korvale-tunnel/README.md
-rw-r--r-- root/root ./usr/share/doc/korvale-tunnel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/korvale-tunnel/copyright
-rw-r--r-- root/root ./usr/share/doc/korvale-tunnel/examples/korvale-relay.conf
-rw-r--r-- root/root ./usr/share/doc/korvale-tunnel/examples/korvale-tunnel.conf
-rw-r--r-- root/root ./usr/share/man/man1/korvale-relay.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/korvale-tunnel-status.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/korvale-tunnel.1.gz
-rwxr-xr-x root/root ./usr/bin/korvale-relay
-rwxr-xr-x root/root ./usr/bin/korvale-tunnel
-rwxr-xr-x root/root ./usr/bin/korvale-tunnel-status"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort)
[ "$files" = "$expected_files" ] ||
  fail "the package holds other files than expected:"$'\n'"$(diff <(echo "$expected_files") <(echo "$files") || true)"
bad_dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { print }')
[ -z "$bad_dirs" ] || fail "directories with other modes or owners than drwxr-xr-x root/root:"$'\n'"$bad_dirs"
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - > "$work/control.list"
for script in prerm postinst postrm; do
  grep -qE "^-rwxr-xr-x root/root .* \./$script$" "$work/control.list" || fail "no executable $script in the control files"
done
for unexpected in preinst conffiles; do
  ! grep -qE " \./$unexpected$" "$work/control.list" || fail "the package has a $unexpected it should not need"
done
file "$root/usr/bin/korvale-tunnel" | grep -q ', stripped' || fail "korvale-tunnel is not stripped"
cmp -s packaging/systemd/korvale-tunnel-status "$root/usr/bin/korvale-tunnel-status" ||
  fail "the packaged korvale-tunnel-status differs from packaging/systemd/korvale-tunnel-status"
# The copyright file is LICENSE in the machine-readable format.
copyright="$root/usr/share/doc/korvale-tunnel/copyright"
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
grep -qx 'Copyright: 2026 The korvale-tunnel authors' "$copyright" || fail "the copyright file has not LICENSE's notice"
diff <(sed -n '/^Permission is hereby granted/,$p' LICENSE) \
     <(sed -n '/^ Permission is hereby granted/,$p' "$copyright" | sed 's/^ \.$//; s/^ //') >/dev/null ||
  fail "the copyright file's licence text differs from LICENSE"

step "lintian"
lintian_status=0
lintian --tag-display-limit 0 --display-info --pedantic --fail-on error "$deb" > "$work/lintian.out" 2>&1 ||
  lintian_status=$?
grep -v -e '^running with root privileges' "$work/lintian.out" | sed 's/^/    /' || true
[ $lintian_status -eq 0 ] || fail "lintian found errors (status $lintian_status)"
! grep -q '^E: ' "$work/lintian.out" || fail "lintian found errors"
! grep -q ' hardening-' "$work/lintian.out" || fail "lintian finds the build not hardened"

step "manual pages"
for program in korvale-tunnel korvale-relay korvale-tunnel-status; do
  page="$root/usr/share/man/man1/$program.1.gz"
  warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -ww -z -man -t 2>&1) || fail "groff failed on $program(1): $warnings"
  [ -z "$warnings" ] || fail "groff -ww warns on $program(1):"$'\n'"$warnings"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >"$work/$program.txt") ||
    fail "man -l failed on $program(1): $warnings"
  [ -z "$warnings" ] || fail "man --warnings warns on $program(1):"$'\n'"$warnings"
  sections=(NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' FILES EXAMPLES 'SEE ALSO')
  # The programs say what their signals do; korvale-tunnel-status handles none.
  [ "$program" = korvale-tunnel-status ] || sections+=(SIGNALS)
  for section in "${sections[@]}"; do
    grep -qx "$section" "$work/$program.txt" || fail "$program(1) has no $section section"
  done
  # The programs' OPTIONS are made from their -h; korvale-tunnel-status(1) is
  # written by hand.
  if [ "$program" != korvale-tunnel-status ]; then
    python3 packaging/man/gen-man-page.py --check "$page" --program "$root/usr/bin/$program" ||
      fail "$program(1) and $program -h disagree"
  fi
  # Every log message a page quotes (msg="...", as rendered) is one the
  # programs log, word for word.
  for quoted in $(grep -o 'msg="[^"]*"' "$work/$program.txt" | tr -s ' ' | sed 's/^msg=//; s/ /%20/g' | sort -u); do
    message=${quoted//%20/ }
    grep -rqF -- "$message" relay cmd internal ||
      fail "$program(1) shows the log message msg=$message, which no program logs"
  done
done

step "systemd-analyze verify"
# The package's files over a copy of the system's units, so that the targets
# and slices the units name exist; Documentation= is looked up in the
# package's manual pages.
analyze_root="$work/analyze-root"
mkdir -p "$analyze_root/usr/lib/systemd/system"
cp -a /usr/lib/systemd/system/. "$analyze_root/usr/lib/systemd/system/"
cp -a "$root/." "$analyze_root/"
# The shell the agent unit's pre-start check runs in, and the relay's reload command.
mkdir -p "$analyze_root/bin"
cp -L /bin/sh "$analyze_root/bin/sh"
cp -L /bin/kill "$analyze_root/bin/kill"
# With the drop-in settings korvale-relay(1) tells self-hosters to add (TLS
# credentials, ports below 1024), the relay's unit must verify just as clean.
dropin="$analyze_root/etc/systemd/system/korvale-relay.service.d"
mkdir -p "$dropin"
{
  echo "[Service]"
  zcat "$root/usr/share/man/man1/korvale-relay.1.gz" | grep -E '^(LoadCredential|AmbientCapabilities|CapabilityBoundingSet)='
} > "$dropin/from-the-manual.conf"
[ "$(grep -c = "$dropin/from-the-manual.conf")" -eq 4 ] ||
  fail "korvale-relay(1) no longer shows the drop-in settings this check verifies: $(cat "$dropin/from-the-manual.conf")"
verify_out=$(MANPATH="$root/usr/share/man" timeout 60 systemd-analyze verify --root="$analyze_root" \
  korvale-tunnel@check.service korvale-relay.service 2>&1) || fail "systemd-analyze verify failed:"$'\n'"$verify_out"
[ -z "$verify_out" ] || fail "systemd-analyze verify has something to say:"$'\n'"$verify_out"
# The user template, as a user manager loads it (its program at the
# package's path here, as --root does not reach a user manager).
user_units="$work/user-units"
mkdir -p "$user_units" "$work/user-runtime"
chmod 0700 "$work/user-runtime"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root/usr/lib/systemd/user/korvale-tunnel@.service" \
  > "$user_units/korvale-tunnel@.service"
verify_out=$(cd "$user_units" && MANPATH="$root/usr/share/man" XDG_RUNTIME_DIR="$work/user-runtime" HOME="$work" \
  timeout 60 systemd-analyze --user verify ./korvale-tunnel@check.service 2>&1) ||
  fail "systemd-analyze --user verify failed:"$'\n'"$verify_out"
[ -z "$verify_out" ] || fail "systemd-analyze --user verify has something to say:"$'\n'"$verify_out"

# --- the services' command lines, run here ---------------------------------
# unit_value UNIT KEY: the value of KEY= in UNIT (exactly one such line).
unit_value() {
  local values
  values=$(sed -n "s/^$2=//p" "$1")
  [ "$(printf '%s\n' "$values" | grep -c .)" -eq 1 ] || fail "$1 has not exactly one $2= line"
  printf '%s\n' "$values"
}
# load_environment FILE: declares each VAR=VALUE of an EnvironmentFile in the
# associative array service_env (quotes around a whole value dropped, as
# systemd does).
declare -A service_env
load_environment() {
  local line key value
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in '' | '#'* | ';'*) continue ;; esac
    [[ "$line" == *=* ]] || fail "$1: not VAR=VALUE: $line"
    key=${line%%=*}
    value=${line#*=}
    [[ "$key" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || fail "$1: bad variable name '$key'"
    if [[ "$value" =~ ^\"(.*)\"$ || "$value" =~ ^\'(.*)\'$ ]]; then value=${BASH_REMATCH[1]}; fi
    service_env[$key]=$value
  done < "$1"
}
# exec_argv LINE INSTANCE: the argument vector systemd makes of an ExecStart=
# line, in the array argv: %i and %% replaced, "$VAR" as a word split at white
# space, "${VAR}" replaced within its word, with the variables of service_env. Quotes,
# backslashes, other specifiers and unknown variables are refused: this check
# does not know them.
exec_argv() {
  local line=$1 instance=$2 word name words
  line=${line#[-@:+!]}
  [[ "$line" != *[\"\'\\]* ]] || fail "ExecStart with quotes or backslashes: $line"
  argv=()
  read -r -a words <<< "$line"
  for word in "${words[@]}"; do
    word=${word//%%/$'\x01'}
    word=${word//%i/$instance}
    [[ "$word" != *%* ]] || fail "ExecStart with a specifier this check does not know: $word"
    word=${word//$'\x01'/%}
    if [[ "$word" =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      name=${BASH_REMATCH[1]}
      [ -n "${service_env[$name]+set}" ] || fail "ExecStart uses \$$name, which nothing sets"
      local split
      read -r -a split <<< "${service_env[$name]}"
      argv+=("${split[@]}")
      continue
    fi
    while [[ "$word" =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
      name=${BASH_REMATCH[1]}
      [ -n "${service_env[$name]+set}" ] || fail "ExecStart uses \${$name}, which nothing sets"
      word=${word//"\${$name}"/${service_env[$name]}}
    done
    [[ "$word" != *'$'* ]] || fail "ExecStart with a \$ this check does not know: $word"
    argv+=("$word")
  done
  [[ "${argv[0]}" == /* ]] || fail "ExecStart's program is not an absolute path: ${argv[0]}"
  [ -x "$root${argv[0]}" ] || fail "ExecStart's program ${argv[0]} is not in the package"
  argv[0]="$root${argv[0]}"
}
# run_service OUT LOG: runs argv in the background with the environment of
# service_env only (and PATH), as systemd would; its pid in service_pid.
# service_environment: in assignments, service_env as env(1) takes it, with PATH.
service_environment() {
  local name
  assignments=(PATH=/usr/bin:/bin)
  for name in "${!service_env[@]}"; do assignments+=("$name=${service_env[$name]}"); done
}
run_service() {
  local assignments
  service_environment
  echo "check-package: ${argv[*]#"$root"}"
  env -i "${assignments[@]}" "${argv[@]}" > "$1" 2> "$2" &
  service_pid=$!
  pids+=($service_pid)
}

units="$root/usr/lib/systemd/system"
instance=check
etc="$work/etc"
mkdir -p "$etc/korvale-tunnel"

step "certificates and a sample game server"
certs="$work/certs"
mkdir -p "$certs"
(
  cd "$certs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=check-package CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout relay.key -out relay.csr \
    -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > relay.ext
  openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile relay.ext \
    -out relay.pem 2>/dev/null
)
"$build/demo/korvale-sample-server" 127.0.0.1:0 > "$work/server.out" 2>&1 &
pids+=($!)
wait_for "$work/server.out" "listening on " 20
game=$(sed -n 's/^listening on //p' "$work/server.out")

step "the relay as korvale-relay.service starts it"
relay_unit="$units/korvale-relay.service"
relay_envfile=$(unit_value "$relay_unit" EnvironmentFile)
[ "$relay_envfile" = "-/etc/korvale-relay.conf" ] || fail "the relay unit reads '$relay_envfile'"
grep -q '^KORVALE_RELAY_OPTIONS=' "$root/usr/share/doc/korvale-tunnel/examples/korvale-relay.conf" ||
  fail "the relay's example sets no KORVALE_RELAY_OPTIONS"
first_port=$((20000 + RANDOM % 9900))
printf 'KORVALE_RELAY_OPTIONS=--listen 127.0.0.1:0 --public-host 127.0.0.1 --ports %s-%s --tls-cert %s --tls-key %s\n' \
  "$first_port" "$((first_port + 99))" "$certs/relay.pem" "$certs/relay.key" > "$etc/korvale-relay.conf"
[ "$(unit_value "$relay_unit" StateDirectory)" = "korvale-relay" ] || fail "the relay unit's StateDirectory= moved"
relay_state="$work/var/lib/korvale-relay"
mkdir -p "$relay_state"
chmod 0700 "$relay_state"
relay_exec=$(unit_value "$relay_unit" ExecStart)
# start_relay N [LISTEN]: runs the relay as the unit says (on LISTEN instead
# of an open port when given), its log in relay-N.log.
start_relay() {
  service_env=()
  load_environment "$etc/korvale-relay.conf"
  [ -z "${2:-}" ] || service_env[KORVALE_RELAY_OPTIONS]=${service_env[KORVALE_RELAY_OPTIONS]/127.0.0.1:0/$2}
  service_env[STATE_DIRECTORY]=$relay_state
  exec_argv "$relay_exec" "$instance"
  run_service /dev/null "$work/relay-$1.log"
  relay_pid=$service_pid
  wait_for "$work/relay-$1.log" 'msg="relay listening"' 20
}
start_relay 1
relay=$(sed -n 's/.*msg="relay listening" addr=\([^ ]*\).*/\1/p' "$work/relay-1.log" | sed -n 1p)

step "the agent as korvale-tunnel@$instance.service starts it"
agent_unit="$units/korvale-tunnel@.service"
agent_envfile=$(unit_value "$agent_unit" EnvironmentFile)
[ "$agent_envfile" = "-/etc/korvale-tunnel/%i.conf" ] || fail "the agent unit reads '$agent_envfile'"
[ "$(unit_value "$agent_unit" StateDirectory)" = "korvale-tunnel/%i" ] || fail "the agent unit's StateDirectory= moved"
for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes; do
  grep -qx "$setting" "$agent_unit" || fail "the agent unit has no $setting"
  grep -qx "$setting" "$relay_unit" || fail "the relay unit has no $setting"
done
grep -q '^RestrictAddressFamilies=' "$agent_unit" || fail "the agent unit does not restrict address families"
# The packaged example, pointed at the relay and the sample server here, with
# the test CA trusted.
example="$root/usr/share/doc/korvale-tunnel/examples/korvale-tunnel.conf"
grep -qx 'KORVALE_OPTIONS=-server relay.example.org:7000 -tls -local 127.0.0.1:25565' "$example" ||
  fail "the agent's example does not hold the options this check adapts"
sed -e "s|relay\.example\.org:7000|$relay|" -e "s|127\.0\.0\.1:25565|$game -tls-ca $certs/ca.pem|" \
  "$example" > "$etc/korvale-tunnel/$instance.conf"
state="$work/var/lib/korvale-tunnel/$instance"
mkdir -p "$state"
chmod 0700 "$state"
# start_agent N: runs the agent as the unit says, output in agent-N.{out,log}.
agent_exec=$(unit_value "$agent_unit" ExecStart)
start_agent() {
  service_env=()
  load_environment "$etc/korvale-tunnel/$instance.conf"
  service_env[STATE_DIRECTORY]=$state
  exec_argv "$agent_exec" "$instance"
  run_service "$work/agent-$1.out" "$work/agent-$1.log"
  agent_pid=$service_pid
  # Not online: its log says why.
  wait_for "$work/agent-$1.out" "Tunnel online: " 20 || { cat "$work/agent-$1.log" >&2 || true; return 1; }
  sed 's/^/    /' "$work/agent-$1.out"
}
start_agent 1
[ -f "$state/token" ] || fail "no token file in \$STATE_DIRECTORY"
[ "$(stat -c %a "$state/token")" = 600 ] || fail "the token file's mode is $(stat -c %a "$state/token")"
public=$(sed -n 's/^Tunnel online: \([^ ]*\) .*/\1/p' "$work/agent-1.out" | sed -n 1p)
message="a player's line $RANDOM"
exec 3<>"/dev/tcp/${public%:*}/${public##*:}"
printf '%s\n' "$message" >&3
reply=""
IFS= read -r -t 20 reply <&3 || true
exec 3>&-
[ "$reply" = "$message" ] || fail "a player's line through $public came back as '$reply'"
stop_process "$agent_pid"
[ "$stopped_status" -eq 0 ] || fail "the agent ended with status $stopped_status on SIGTERM"

# Status 2 is what a command line that does not parse ends with, and what
# the units do not restart on.
for args in "korvale-tunnel -tsl" "korvale-relay --bogus"; do
  status=0
  # shellcheck disable=SC2086  # split on purpose
  "$root/usr/bin/"$args >/dev/null 2>&1 </dev/null || status=$?
  [ "$status" -eq 2 ] || fail "$args ended with status $status, not 2"
done

# --- a wrong configuration fails the unit, never loops ----------------------
# Each case runs the unit's ExecStartPre= and ExecStart= lines as systemd
# would (the configuration directory moved to the scratch one) and asks of
# the outcome what systemd does with it under the unit's Restart= and
# RestartPreventExitStatus=.
# restarts UNIT RESULT [STATUS]: whether systemd starts UNIT again after a
# run that ended with RESULT ("exit-code" with STATUS, or "signal"), by the
# table of systemd.service(5).
restarts() {
  local prevent
  prevent=" $(sed -n 's/^RestartPreventExitStatus=//p' "$1" | tr '\n' ' ') "
  [ "$2" != exit-code ] || [[ "$prevent" != *" $3 "* ]] || return 1
  case "$(unit_value "$1" Restart):$2" in
    always:* | on-failure:* | on-abnormal:signal | on-abort:signal) return 0 ;;
    *) return 1 ;;
  esac
}
# pre_script UNIT INSTANCE: in pre, the script of the unit's one
# ExecStartPre=[+]/bin/sh -c '...' line as systemd hands it to sh ($$ and %%
# made single, %i the instance), reading the scratch configuration directory.
pre_script() {
  local line
  line=$(unit_value "$1" ExecStartPre)
  [[ "$line" =~ ^\+?/bin/sh\ -c\ \'([^\']*)\'$ ]] || fail "$1: ExecStartPre= is not /bin/sh -c '...': $line"
  pre=${BASH_REMATCH[1]//%%/$'\x01'}
  pre=${pre//%i/$2}
  [[ "$pre" != *%* ]] || fail "ExecStartPre with a specifier this check does not know: $pre"
  pre=${pre//$'\x01'/%}
  pre=${pre//'$$'/'$'}
  pre=${pre//\/etc\/korvale-tunnel\//$etc/korvale-tunnel/}
}
# run_unit UNIT OUT LOG: the unit's pre-start check (pre, when it has one),
# then argv (from exec_argv), both with the environment of service_env only;
# ended_status is the status of what ended (the check's when it failed), or
# "running" when the program still runs after two "tunnel disconnected"
# lines (it is stopped then).
run_unit() {
  local assignments pid
  service_environment
  ended_status=0
  if grep -q '^ExecStartPre=' "$1"; then
    env -i "${assignments[@]}" /bin/sh -c "$pre" > "$2" 2> "$3" || ended_status=$?
    [ "$ended_status" -eq 0 ] || return 0
  fi
  env -i "${assignments[@]}" "${argv[@]}" > "$2" 2> "$3" < /dev/null &
  pid=$!
  pids+=($pid)
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    if [ "$(grep -c 'msg="tunnel disconnected"' "$3")" -ge 2 ]; then
      stop_process "$pid"
      ended_status=running
      return 0
    fi
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    stop_process "$pid"
    ended_status="still running after 20 s"
    return 0
  fi
  wait "$pid" || ended_status=$?
}

step "a wrong configuration fails the units with one line; an unreachable relay does not stop the agent"
wrong_state="$work/var/lib/korvale-tunnel/wrong"
mkdir -p "$wrong_state"
chmod 0700 "$wrong_state"
pre_script "$agent_unit" "$instance"
[ -n "$pre" ] || fail "the agent unit has no pre-start check"
closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# What | the line of NAME.conf ("-": no file) | the status | its first line of
# standard error, as a pattern.
while IFS='|' read -r what conf want first_line; do
  rm -f "$etc/korvale-tunnel/$instance.conf"
  [ "$conf" = - ] || printf '%s\n' "$conf" > "$etc/korvale-tunnel/$instance.conf"
  service_env=()
  [ "$conf" = - ] || load_environment "$etc/korvale-tunnel/$instance.conf"
  service_env[STATE_DIRECTORY]=$wrong_state
  # An unset variable: systemd's $VAR gives no word, as an empty one does.
  local_options_set=${service_env[KORVALE_OPTIONS]+set}
  service_env[KORVALE_OPTIONS]=${service_env[KORVALE_OPTIONS]-}
  exec_argv "$agent_exec" "$instance"
  [ -n "$local_options_set" ] || unset 'service_env[KORVALE_OPTIONS]'
  run_unit "$agent_unit" "$work/wrong.out" "$work/wrong.log"
  [ "$ended_status" = "$want" ] ||
    fail "agent, $what: ended with status $ended_status, not $want: $(cat "$work/wrong.log")"
  if [ "$want" = running ]; then
    ! grep -v -e 'level=WARN msg="tunnel disconnected"' -e 'level=INFO msg=connecting' "$work/wrong.log" ||
      fail "agent, $what: wrote other lines than its retries"
    echo "    agent, $what: keeps trying"
    continue
  fi
  ! restarts "$agent_unit" exit-code "$want" || fail "agent, $what: systemd would start it again (status $want)"
  head -n 1 "$work/wrong.log" | grep -qE -- "$first_line" ||
    fail "agent, $what: its error line is not /$first_line/: $(cat "$work/wrong.log")"
  # Options that do not parse are followed by the usage.
  [ "$want" -eq 2 ] || [ "$(wc -l < "$work/wrong.log")" -eq 1 ] ||
    fail "agent, $what: more than its one error line: $(cat "$work/wrong.log")"
  echo "    agent, $what: status $want, the unit fails: $(head -n 1 "$work/wrong.log")"
done <<CASES
a local address without a port|KORVALE_OPTIONS=-server $relay -local 127.0.0.1|1|^korvale-tunnel: invalid --local "127\.0\.0\.1"
a CA file that is not there|KORVALE_OPTIONS=-server $relay -tls-ca $work/no-such-ca.pem|1|^korvale-tunnel: read --tls-ca: .*no-such-ca\.pem
a log level that does not exist|KORVALE_OPTIONS=-server $relay -log-level verbose|1|^korvale-tunnel: invalid --log-level "verbose"$
a name too short|KORVALE_OPTIONS=-server $relay -name x|1|^korvale-tunnel: invalid --name "x"
a misspelt option|KORVALE_OPTIONS=-server $relay -tsl|2|-tsl
no NAME.conf|-|1|^korvale-tunnel@$instance: no $etc/korvale-tunnel/$instance\.conf: copy /usr/share/doc/korvale-tunnel/examples/korvale-tunnel\.conf there
a misspelt variable|KORVALE_OPTION=-server $relay|1|^korvale-tunnel@$instance: $etc/korvale-tunnel/$instance\.conf sets no KORVALE_OPTIONS=$
an empty variable|KORVALE_OPTIONS=|1|^korvale-tunnel@$instance: $etc/korvale-tunnel/$instance\.conf sets no KORVALE_OPTIONS=$
a relay that is not there|KORVALE_OPTIONS=-server 127.0.0.1:$closed -token-file $wrong_state/token|running|
CASES
restarts "$agent_unit" signal || fail "systemd would not start the agent again after a crash"
sed -e "s|relay\.example\.org:7000|$relay|" -e "s|127\.0\.0\.1:25565|$game -tls-ca $certs/ca.pem|" \
  "$example" > "$etc/korvale-tunnel/$instance.conf"

# The relay: options and keys it cannot use, and systemd's own status when a
# LoadCredential= file cannot be read (243), are not tried again; a listen
# address in use (status 1) is.
# What | KORVALE_RELAY_OPTIONS | the status | tried again | its one line, as a pattern.
mkdir -p "$work/relay-wrong"  # systemd makes the StateDirectory= before it starts the relay
while IFS='|' read -r what options want again first_line; do
  service_env=([STATE_DIRECTORY]="$work/relay-wrong" [KORVALE_RELAY_OPTIONS]=$options)
  exec_argv "$relay_exec" "$instance"
  run_unit "$relay_unit" "$work/wrong.out" "$work/wrong.log"
  [ "$ended_status" = "$want" ] || fail "relay, $what: ended with status $ended_status, not $want: $(cat "$work/wrong.log")"
  [ "$(wc -l < "$work/wrong.log")" -eq 1 ] && grep -qE -- "$first_line" "$work/wrong.log" ||
    fail "relay, $what: not its one error line /$first_line/: $(cat "$work/wrong.log")"
  if [ "$again" = yes ]; then
    restarts "$relay_unit" exit-code "$want" || fail "relay, $what: systemd would not try again"
  else
    ! restarts "$relay_unit" exit-code "$want" || fail "relay, $what: systemd would start it again (status $want)"
  fi
  echo "    relay, $what: status $want, $([ "$again" = yes ] && echo "tried again" || echo "the unit fails"): $(cat "$work/wrong.log")"
done <<CASES
ports the wrong way round|--listen 127.0.0.1:0 --ports 30999-30000|2|no|^korvale-relay: invalid --ports "30999-30000"
a listen address without a port|--listen 127.0.0.1|2|no|^korvale-relay: invalid --listen "127\.0\.0\.1": 
a key that is not there|--listen 127.0.0.1:0 --tls-cert $certs/relay.pem --tls-key $certs/no-such.key|2|no|^korvale-relay: .*no-such\.key
a listen address in use|--listen $relay|1|yes|^korvale-relay: .
CASES
! restarts "$relay_unit" exit-code 243 || fail "systemd would start the relay again after a LoadCredential= file it cannot read"
restarts "$relay_unit" signal || fail "systemd would not start the relay again after a crash"

step "the agent started again keeps its tunnel"
start_agent 2
again=$(sed -n 's/^Tunnel online: \([^ ]*\) .*/\1/p' "$work/agent-2.out" | sed -n 1p)
[ "$again" = "$public" ] || fail "the public address was $public, after a restart $again"

step "the relay started again gives the agent its tunnel back"
[ -f "$relay_state/tunnels" ] || fail "the relay keeps no tunnels file in \$STATE_DIRECTORY"
[ "$(stat -c %a "$relay_state/tunnels")" = 600 ] || fail "the tunnels file's mode is $(stat -c %a "$relay_state/tunnels")"
token=$(grep -o '[0-9a-f]\{32\}' "$state/token" | sed -n 1p)
[ -n "$token" ] || fail "no token in the agent's token file"
! grep -q "$token" "$relay_state/tunnels" || fail "the relay's tunnels file holds the token in the clear"
grep -q "^$(printf '%s' "$token" | sha256sum | cut -d' ' -f1) [0-9a-f]* ${public##*:} -\$" "$relay_state/tunnels" ||
  fail "the relay's tunnels file does not hold the token's SHA-256 with port ${public##*:}: $(cat "$relay_state/tunnels")"
stop_process "$relay_pid"
[ "$stopped_status" -eq 0 ] || fail "the relay ended with status $stopped_status on SIGTERM"
start_relay 2 "$relay"
wait_for "$work/relay-2.log" 'msg="tunnels restored"' 20
for _ in $(seq 300); do
  [ "$(grep -c '^Tunnel online: ' "$work/agent-2.out")" -ge 2 ] && break
  sleep 0.1
done
back=$(sed -n 's/^Tunnel online: \([^ ]*\) .*/\1/p' "$work/agent-2.out" | sed -n 2p)
[ "$back" = "$public" ] || fail "the public address was $public, after the relay's restart '$back': $(cat "$work/agent-2.log")"
stop_process "$agent_pid"
[ "$stopped_status" -eq 0 ] || fail "the agent ended with status $stopped_status on SIGTERM"
stop_process "$relay_pid"
[ "$stopped_status" -eq 0 ] || fail "the relay ended with status $stopped_status on SIGTERM"

# --- maintainer scripts ------------------------------------------------------
# Run as dpkg runs them, in a mount namespace of their own where /run, the
# units' links and /var/lib are scratch (never the host's), with stubs of
# systemctl and deb-systemd-invoke that record their calls. No systemd is
# booted.
step "maintainer scripts: remove stops, upgrade restarts, purge removes links and state"
dpkg-deb -e "$deb" "$work/control"
mkdir -p "$work/stub"
for stub in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$stub" "$work/systemctl.calls" > "$work/stub/$stub"
  chmod 755 "$work/stub/$stub"
done
# maintainer STEP: the scripts' calls and what is left, after one step in a
# fresh scratch system with two enabled instances, the relay and their state.
maintainer() {
  rm -f "$work/systemctl.calls"
  touch "$work/systemctl.calls"
  unshare --mount --propagation private env PATH="$work/stub:$PATH" CONTROL="$work/control" STEP="$1" sh -c '
    set -e
    for d in /run /etc/systemd/system /var/lib; do mount -t tmpfs scratch "$d"; done
    mkdir -p /run/systemd/system /etc/systemd/system/multi-user.target.wants /var/lib/private/korvale-tunnel/home \
      /var/lib/private/korvale-relay
    for unit in korvale-tunnel@home.service korvale-tunnel@club.service korvale-relay.service; do
      ln -s "/lib/systemd/system/${unit%%@*}" "/etc/systemd/system/multi-user.target.wants/$unit"
    done
    ln -s /etc/hostname /etc/systemd/system/multi-user.target.wants/other.service
    echo token > /var/lib/private/korvale-tunnel/home/token
    echo tunnels > /var/lib/private/korvale-relay/tunnels
    ln -s private/korvale-tunnel /var/lib/korvale-tunnel
    ln -s private/korvale-relay /var/lib/korvale-relay
    eval "$STEP"
    ls /etc/systemd/system/multi-user.target.wants | sed "s/^/link /"
    for state in korvale-tunnel korvale-relay; do
      if [ -e "/var/lib/private/$state" ] || [ -L "/var/lib/$state" ]; then echo "state $state"; fi
    done
  ' > "$work/maintainer.out" 2>&1 || { cat "$work/maintainer.out" >&2; fail "maintainer scripts: $1 failed"; }
}
maintainer '"$CONTROL/prerm" remove'
grep -qx "deb-systemd-invoke stop korvale-tunnel@\*.service korvale-relay.service" "$work/systemctl.calls" ||
  fail "prerm remove does not stop the instances and the relay: $(cat "$work/systemctl.calls")"
maintainer '"$CONTROL/prerm" upgrade 0.1.0'
! grep -q "stop" "$work/systemctl.calls" || fail "prerm upgrade stops the services: $(cat "$work/systemctl.calls")"
maintainer '"$CONTROL/postinst" configure 0.0.9'
grep -qx "deb-systemd-invoke try-restart korvale-tunnel@\*.service korvale-relay.service" "$work/systemctl.calls" ||
  fail "postinst after an upgrade does not try-restart the services: $(cat "$work/systemctl.calls")"
maintainer '"$CONTROL/postinst" configure'
! grep -q "restart" "$work/systemctl.calls" || fail "a first install restarts services: $(cat "$work/systemctl.calls")"
maintainer '"$CONTROL/postrm" remove'
grep -q "^link korvale-tunnel@home.service$" "$work/maintainer.out" &&
  [ "$(grep -c '^state ' "$work/maintainer.out")" = 2 ] ||
  fail "postrm remove took links or state away: $(cat "$work/maintainer.out")"
maintainer '"$CONTROL/postrm" purge'
[ "$(grep '^link ' "$work/maintainer.out")" = "link other.service" ] ||
  fail "postrm purge left these links: $(grep '^link ' "$work/maintainer.out")"
! grep -q '^state ' "$work/maintainer.out" || fail "postrm purge left state: $(grep '^state ' "$work/maintainer.out")"
grep -qx "systemctl --system daemon-reload" "$work/systemctl.calls" || fail "postrm purge does not reload systemd"

# --- korvale-tunnel-status -----------------------------------------------------
# The packaged script against stubs of systemctl and journalctl that answer
# from a table of instances and a journal, in a mount namespace where
# /etc/systemd/system and /run are scratch, holding the enable links of the
# run (never the host's). The stubs refuse arguments they do not know, so
# that the script cannot ask for something they would answer wrongly.
step "korvale-tunnel-status against stub systemctl and journalctl"
status_dir="$work/status"
mkdir -p "$status_dir/stub" "$status_dir/journal-only"
cat > "$status_dir/stub/systemctl" <<'EOF'
#!/bin/bash
# list-units over $STUB_DATA/units (UNIT LOAD ACTIVE SUB DESCRIPTION lines,
# inactive ones only with --all) and show over $STUB_DATA/show/UNIT (KEY=VALUE
# lines); a unit without a file there shows as systemd shows an instance it
# has not loaded. --user (first) answers from $STUB_DATA/user instead.
set -u
[ "$1" != --user ] || { STUB_DATA=$STUB_DATA/user; shift; }
command=$1
shift
all=0 plain=0 legend=1 wanted=() args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -a | --all) all=1 ;;
    --plain) plain=1 ;;
    --no-legend) legend=0 ;;
    -l | --full | --no-pager | --type=service) ;;
    -t | --type) shift; [ "$1" = service ] || { echo "stub systemctl: --type $1" >&2; exit 1; } ;;
    -p | --property) shift; IFS=, read -r -a more <<<"$1"; wanted+=("${more[@]}") ;;
    --property=*) IFS=, read -r -a more <<<"${1#*=}"; wanted+=("${more[@]}") ;;
    --) shift; args+=("$@"); break ;;
    -*) echo "stub systemctl: unknown option $1" >&2; exit 1 ;;
    *) args+=("$1") ;;
  esac
  shift
done
case "$command" in
  list-units)
    [ $legend -eq 0 ] || echo "  UNIT LOAD ACTIVE SUB DESCRIPTION"
    while read -r unit load active sub description; do
      matched=$((${#args[@]} == 0))
      for pattern in "${args[@]}"; do
        # shellcheck disable=SC2053  # a glob, as systemctl takes it
        [[ $unit != $pattern ]] || matched=1
      done
      [ $matched -eq 1 ] || continue
      [ $all -eq 1 ] || [ "$active" != inactive ] || continue
      bullet="  "
      [ "$active" != failed ] || bullet="● "
      [ $plain -eq 0 ] || bullet=""
      echo "$bullet$unit $load $active $sub $description"
    done < "$STUB_DATA/units"
    [ $legend -eq 0 ] || printf '\nLOAD   = Reflects whether the unit definition was properly loaded.\n' ;;
  show)
    first=1
    for unit in "${args[@]}"; do
      [ $first -eq 1 ] || echo
      first=0
      declare -A value=([Id]=$unit [LoadState]=loaded [ActiveState]=inactive [SubState]=dead [InvocationID]="")
      if [ -f "$STUB_DATA/show/$unit" ]; then
        while IFS='=' read -r key rest; do value[$key]=$rest; done < "$STUB_DATA/show/$unit"
      fi
      # In the manager's order, not the order asked for.
      for key in Id InvocationID LoadState ActiveState SubState; do
        if [ ${#wanted[@]} -eq 0 ] || [[ " ${wanted[*]} " == *" $key "* ]]; then echo "$key=${value[$key]}"; fi
      done
      unset value
    done ;;
  *) echo "stub systemctl: no $command here" >&2; exit 1 ;;
esac
EOF
cat > "$status_dir/stub/journalctl" <<'EOF'
#!/bin/bash
# journalctl over $STUB_DATA/journal (unit, invocation ID and message,
# tab-separated, oldest first): -u and the matches _SYSTEMD_UNIT= and
# _SYSTEMD_INVOCATION_ID= select, -n keeps the newest N, -r shows newest first,
# -o cat the message alone; --user reads $STUB_DATA/user/journal.
set -u
unit="" invocation="" reverse=0 output=short lines=""
while [ $# -gt 0 ]; do
  case "$1" in
    -q | --quiet | --no-pager) ;;
    --user) STUB_DATA=$STUB_DATA/user ;;
    -r | --reverse) reverse=1 ;;
    -o | --output) shift; output=$1 ;;
    --output=*) output=${1#*=} ;;
    -u | --unit) shift; unit=$1 ;;
    --unit=*) unit=${1#*=} ;;
    -n | --lines) shift; lines=$1 ;;
    --lines=*) lines=${1#*=} ;;
    _SYSTEMD_UNIT=*) unit=${1#*=} ;;
    _SYSTEMD_INVOCATION_ID=*) invocation=${1#*=} ;;
    *) echo "stub journalctl: unknown argument $1" >&2; exit 1 ;;
  esac
  shift
done
case "$unit" in '' | *.service) ;; *) unit=$unit.service ;; esac
awk -F '\t' -v unit="$unit" -v invocation="$invocation" -v output="$output" '
  (unit == "" || $1 == unit) && (invocation == "" || $2 == invocation) {
    if (output == "cat") print $3
    else printf "Dec 16 10:00:00 home korvale-tunnel[4242]: %s\n", $3
  }' "$STUB_DATA/journal" |
  if [ -n "$lines" ]; then tail -n "$lines"; else cat; fi |
  if [ $reverse -eq 1 ]; then tac; else cat; fi
EOF
chmod 755 "$status_dir/stub/systemctl" "$status_dir/stub/journalctl"
ln -s ../stub/journalctl "$status_dir/journal-only/journalctl"

# Two data sets: "some" and "none" (only the relay). An instance: its name,
# whether list-units shows it (else only its enable link, in /etc or /run),
# ActiveState, SubState and InvocationID.
for data_set in some none some/user; do
  mkdir -p "$status_dir/$data_set/show"
  echo "korvale-relay.service loaded active running korvale-relay" > "$status_dir/$data_set/units"
  : > "$status_dir/$data_set/links"
  : > "$status_dir/$data_set/journal"
done
while read -r name listed active sub invocation; do
  unit="korvale-tunnel@$name.service"
  case "$listed" in
    listed) echo "$unit loaded $active $sub korvale-tunnel agent for $name" >> "$status_dir/some/units" ;;
    etc) echo "/etc/systemd/system/multi-user.target.wants/$unit" >> "$status_dir/some/links" ;;
    run) echo "/run/systemd/system/multi-user.target.wants/$unit" >> "$status_dir/some/links" ;;
  esac
  [ "$invocation" = - ] ||
    printf 'ActiveState=%s\nSubState=%s\nInvocationID=%s\n' "$active" "$sub" "$invocation" > "$status_dir/some/show/$unit"
done <<'EOF'
survival listed active running 1b0c4f6e2a9d4f7e8c3b5a6d7e8f9a01
creative listed failed failed 2b0c4f6e2a9d4f7e8c3b5a6d7e8f9a02
lobby listed active running 3b0c4f6e2a9d4f7e8c3b5a6d7e8f9a03
skyblock listed active running 4b0c4f6e2a9d4f7e8c3b5a6d7e8f9a04
arcade listed active running 5b0c4f6e2a9d4f7e8c3b5a6d7e8f9a05
hub listed active running 6b0c4f6e2a9d4f7e8c3b5a6d7e8f9a06
spare listed inactive dead -
club etc inactive dead -
minigames run inactive dead -
EOF
# survival is also linked: listed and enabled, it is one line.
echo "/etc/systemd/system/multi-user.target.wants/korvale-tunnel@survival.service" >> "$status_dir/some/links"
echo "/etc/systemd/system/multi-user.target.wants/korvale-relay.service" >> "$status_dir/some/links"
# The journal, oldest first: survival announced 30001 in an earlier run and
# 30002 then 30003 (after a reconnection) in this one; creative announced one
# before it failed; lobby runs again but has announced nothing since; club
# and spare ran before; arcade announced 30007 and has lost the relay since,
# twice; hub has never reached it.
tab=$'\t'
sed "s/ | /$tab/g" > "$status_dir/some/journal" <<'EOF'
korvale-tunnel@survival.service | 0b0c4f6e2a9d4f7e8c3b5a6d7e8f9a00 | Tunnel online: 127.0.0.1:30001 -> 127.0.0.1:25565 (players at once: 8)
korvale-tunnel@club.service | 0b0c4f6e2a9d4f7e8c3b5a6d7e8f9a05 | Tunnel online: 127.0.0.1:30008 -> 127.0.0.1:25568 (players at once: 8)
korvale-tunnel@survival.service | 1b0c4f6e2a9d4f7e8c3b5a6d7e8f9a01 | Tunnel online: 127.0.0.1:30002 -> 127.0.0.1:25565 (players at once: 8)
korvale-tunnel@creative.service | 2b0c4f6e2a9d4f7e8c3b5a6d7e8f9a02 | Tunnel online: 127.0.0.1:30004 -> 127.0.0.1:25566 (players at once: 8)
korvale-tunnel@lobby.service | 0b0c4f6e2a9d4f7e8c3b5a6d7e8f9a06 | Tunnel online: 127.0.0.1:30005 -> 127.0.0.1:25569 (players at once: 8)
korvale-tunnel@spare.service | 0b0c4f6e2a9d4f7e8c3b5a6d7e8f9a07 | Tunnel online: 127.0.0.1:30009 -> 127.0.0.1:25570 (players at once: 8)
korvale-tunnel@creative.service | 2b0c4f6e2a9d4f7e8c3b5a6d7e8f9a02 | korvale-tunnel: error: local server 127.0.0.1:25566: connection refused
korvale-tunnel@survival.service | 1b0c4f6e2a9d4f7e8c3b5a6d7e8f9a01 | time=2026-12-16T10:00:00.000Z level=WARN msg="tunnel disconnected" err="relay is shutting down" retry_in=1s
korvale-tunnel@arcade.service | 5b0c4f6e2a9d4f7e8c3b5a6d7e8f9a05 | Tunnel online: 127.0.0.1:30007 -> 127.0.0.1:25571 (players at once: 8)
korvale-tunnel@arcade.service | 5b0c4f6e2a9d4f7e8c3b5a6d7e8f9a05 | time=2026-12-16T11:00:00.125+01:00 level=WARN msg="tunnel disconnected" err="relay is shutting down" retry_in=1s
korvale-tunnel@hub.service | 6b0c4f6e2a9d4f7e8c3b5a6d7e8f9a06 | time=2026-12-16T10:00:01.000Z level=WARN msg="tunnel disconnected" err=EOF retry_in=1.1s
korvale-tunnel@arcade.service | 5b0c4f6e2a9d4f7e8c3b5a6d7e8f9a05 | time=2026-12-16T11:00:01.250+01:00 level=WARN msg="tunnel disconnected" err="dial relay: dial tcp 127.0.0.1:7000: connection refused" retry_in=2.2s
korvale-tunnel@lobby.service | 3b0c4f6e2a9d4f7e8c3b5a6d7e8f9a03 | time=2026-12-16T10:00:01Z level=WARN msg="relay is shutting down"
korvale-tunnel@skyblock.service | 4b0c4f6e2a9d4f7e8c3b5a6d7e8f9a04 | Tunnel online: skyblock.relay.example.org:7000 (or 127.0.0.1:30006) -> 127.0.0.1:25567 (players at once: 4)
korvale-tunnel@survival.service | 1b0c4f6e2a9d4f7e8c3b5a6d7e8f9a01 | Tunnel online: 127.0.0.1:30003 -> 127.0.0.1:25565 (players at once: 8)
korvale-tunnel@survival.service | 1b0c4f6e2a9d4f7e8c3b5a6d7e8f9a01 | time=2026-12-16T10:00:02Z level=INFO msg="player connected"
EOF

# The user manager's: home runs and has announced 30010; away is only enabled,
# by a link in the user's own configuration.
status_home="$status_dir/home"
echo "korvale-tunnel@home.service loaded active running korvale-tunnel agent for home" >> "$status_dir/some/user/units"
printf 'ActiveState=active\nSubState=running\nInvocationID=7b0c4f6e2a9d4f7e8c3b5a6d7e8f9a07\n' \
  > "$status_dir/some/user/show/korvale-tunnel@home.service"
printf 'korvale-tunnel@home.service\t7b0c4f6e2a9d4f7e8c3b5a6d7e8f9a07\tTunnel online: 127.0.0.1:30010 -> 127.0.0.1:25565 (players at once: 8)\n' \
  > "$status_dir/some/user/journal"
echo "$status_home/.config/systemd/user/default.target.wants/korvale-tunnel@away.service" >> "$status_dir/some/links"

# The runs: name, data set, PATH (the stubs first, or journalctl alone),
# arguments and exit status; expected_out holds the exact output of each,
# expected_err the exact standard error (none if not given).
declare -A expected_out expected_err
expected_out[all]="INSTANCE   STATE             PUBLIC ADDRESS
arcade     active (running)  down since 2026-12-16T11:00:00.125+01:00: dial relay: dial tcp 127.0.0.1:7000: connection refused
club       inactive (dead)   -
creative   failed            -
hub        active (running)  down since 2026-12-16T10:00:01.000Z: EOF
lobby      active (running)  none yet
minigames  inactive (dead)   -
skyblock   active (running)  skyblock.relay.example.org:7000 (or 127.0.0.1:30006)
spare      inactive (dead)   -
survival   active (running)  127.0.0.1:30003"
expected_out[named]="INSTANCE  STATE             PUBLIC ADDRESS
survival  active (running)  127.0.0.1:30003
club      inactive (dead)   -"
expected_out[none]="No korvale-tunnel@ instances (none loaded, none enabled)."
expected_out[user]="INSTANCE  STATE             PUBLIC ADDRESS
away      inactive (dead)   -
home      active (running)  127.0.0.1:30010"
expected_out[no-systemctl]=""
expected_err[no-systemctl]="korvale-tunnel-status: systemctl not found; the state of the korvale-tunnel@ services is read from systemd"
while IFS='|' read -r run_case data_set path args want_status; do
  case "$path" in
    stubs) path="$status_dir/stub:$PATH" ;;
    journalctl) path="$status_dir/journal-only" ;;
  esac
  out="$status_dir/$run_case.out"
  err="$status_dir/$run_case.err"
  run_status=0
  # shellcheck disable=SC2016,SC2086  # the inner shell expands; the arguments split on purpose
  unshare --mount --propagation private env RUN_PATH="$path" STUB_DATA="$status_dir/$data_set" \
    STATUS="$root/usr/bin/korvale-tunnel-status" HOME="$status_home" bash -c '
      set -e
      for d in /run /etc/systemd/system /etc/systemd/user; do [ ! -d "$d" ] || mount -t tmpfs scratch "$d"; done
      while read -r link; do
        unit=${link##*/}
        case "$unit" in *@*) unit=${unit%%@*}@.service ;; esac
        mkdir -p "${link%/*}"
        ln -sfn "/usr/lib/systemd/system/$unit" "$link"
      done < "$STUB_DATA/links"
      exec timeout 20 env -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR PATH="$RUN_PATH" "$STATUS" "$@"
    ' korvale-tunnel-status $args < /dev/null > "$out" 2> "$err" || run_status=$?
  [ "$run_status" -eq "$want_status" ] ||
    fail "korvale-tunnel-status ($run_case) ended with status $run_status, not $want_status: $(cat "$err")"
  [ "$(cat "$out")" = "${expected_out[$run_case]}" ] ||
    fail "korvale-tunnel-status ($run_case) printed other lines than expected:"$'\n'"$(diff <(echo "${expected_out[$run_case]}") "$out" || true)"
  [ "$(cat "$err")" = "${expected_err[$run_case]-}" ] ||
    fail "korvale-tunnel-status ($run_case) wrote to standard error: $(cat "$err")"
done <<'EOF'
all|some|stubs||0
user|some|stubs|--user|0
named|some|stubs|survival korvale-tunnel@club.service|0
none|none|stubs||0
no-systemctl|some|journalctl||1
EOF
help=$("$root/usr/bin/korvale-tunnel-status" --help | sed -n 1p)
[ "$help" = "Usage: korvale-tunnel-status [--user] [NAME...]" ] || fail "korvale-tunnel-status --help begins '$help'"
run_status=0
"$root/usr/bin/korvale-tunnel-status" --bogus >/dev/null 2>&1 || run_status=$?
[ "$run_status" -eq 2 ] || fail "korvale-tunnel-status --bogus ended with status $run_status, not 2"

step "the units under a real service manager (scripts/check-services.sh)"
if ! scripts/check-services.sh "$root" | sed 's/^/    /'; then
  fail "the units misbehave under a real service manager"
fi

echo "check-package: all checks passed ($(basename "$deb"))"
