#!/usr/bin/env bash
# Builds the Debian package as users do (scripts/build-package.sh) and checks
# what a person installing it gets, on loopback only and with every wait
# bounded:
#   - cmake --install into a DESTDIR with another prefix: every file in its
#     place, and the units' paths following that prefix;
#   - the package's metadata (name, version naming the built revision,
#     dependencies covering every shared library the programs load, OpenSSL's
#     among them, maintainer scripts) and its exact list of files, owners and
#     modes; the copyright file carrying LICENSE;
#   - lintian at pedantic level: no error, no hardening tag;
#   - the manual pages: no warning from groff -ww nor from man --warnings, the
#     sections they must have, and each option of each program's -h with its
#     help text and a default (packaging/man/gen-man-page.py --check);
#   - systemd-analyze verify on both units (and an instance of the template)
#     in a root made of the package and the system's units: no message at all;
#   - the relay and then the agent started exactly as their units' ExecStart
#     lines say, with environment files made from the packaged examples: the
#     agent reaches the relay over TLS, prints the tunnel-online line, keeps its
#     token in $STATE_DIRECTORY, carries a player's line to a sample server and
#     back, stops on SIGTERM with status 0, and started again gets the same
#     public address back; status 2 (a command line that does not parse) is
#     what the units do not restart on;
#   - the maintainer scripts, run in a mount namespace with scratch /run,
#     /etc/systemd/system and /var/lib and a stub systemctl that records its
#     calls: remove stops every instance and the relay, an upgrade
#     try-restarts them and a first install does not, purge removes the
#     enable links and then the state.
#   scripts/check-package.sh [BUILD_DIR]    (default: build-pkg)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-pkg}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check-package: $*" >&2
  exit 1
}
step() { echo "check-package: $*"; }

# wait_for FILE TEXT [LOG]: until FILE holds TEXT, at most 20 s; else shows
# FILE and LOG and fails.
wait_for() {
  for _ in $(seq 200); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "check-package: no '$2' in $1 after 20 s:" >&2
  cat "$1" ${3:+"$3"} >&2 || true
  return 1
}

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

step "scripts/build-package.sh $build (release, Debian's build flags), the package users build"
deb_built=$(scripts/build-package.sh "$build" | tail -n 1)

# --- cmake --install, with a prefix other than the configured one -----------
step "cmake --install into a DESTDIR with the prefix /opt/korvale"
dest="$work/destdir"
DESTDIR="$dest" cmake --install "$build" --prefix /opt/korvale >/dev/null
expected_install="opt/korvale/bin/korvale-relay
opt/korvale/bin/korvale-tunnel
opt/korvale/lib/systemd/system/korvale-relay.service
opt/korvale/lib/systemd/system/korvale-tunnel@.service
opt/korvale/share/doc/korvale-tunnel/LICENSE
opt/korvale/share/doc/korvale-tunnel/README.md
opt/korvale/share/doc/korvale-tunnel/examples/korvale-relay.conf
opt/korvale/share/doc/korvale-tunnel/examples/korvale-tunnel.conf
opt/korvale/share/man/man1/korvale-relay.1.gz
opt/korvale/share/man/man1/korvale-tunnel.1.gz"
installed=$(cd "$dest" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$expected_install" ] ||
  fail "cmake --install put other files than expected:"$'\n'"$(diff <(echo "$expected_install") <(echo "$installed") || true)"
grep -qx 'ExecStart=/opt/korvale/bin/korvale-tunnel .*' "$dest/opt/korvale/lib/systemd/system/korvale-tunnel@.service" ||
  fail "the installed agent unit does not start /opt/korvale/bin/korvale-tunnel"
grep -qx 'EnvironmentFile=/etc/opt/korvale/korvale-tunnel/%i.conf' "$dest/opt/korvale/lib/systemd/system/korvale-tunnel@.service" ||
  fail "the installed agent unit does not read /etc/opt/korvale/korvale-tunnel/%i.conf"
grep -qx 'ExecStart=/opt/korvale/bin/korvale-relay .*' "$dest/opt/korvale/lib/systemd/system/korvale-relay.service" ||
  fail "the installed relay unit does not start /opt/korvale/bin/korvale-relay"
cmp -s LICENSE "$dest/opt/korvale/share/doc/korvale-tunnel/LICENSE" || fail "the installed LICENSE differs"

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
-rw-r--r-- root/root ./usr/share/doc/korvale-tunnel/README.md
-rw-r--r-- root/root ./usr/share/doc/korvale-tunnel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/korvale-tunnel/copyright
-rw-r--r-- root/root ./usr/share/doc/korvale-tunnel/examples/korvale-relay.conf
-rw-r--r-- root/root ./usr/share/doc/korvale-tunnel/examples/korvale-tunnel.conf
-rw-r--r-- root/root ./usr/share/man/man1/korvale-relay.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/korvale-tunnel.1.gz
-rwxr-xr-x root/root ./usr/bin/korvale-relay
-rwxr-xr-x root/root ./usr/bin/korvale-tunnel"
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
for program in korvale-tunnel korvale-relay; do
  page="$root/usr/share/man/man1/$program.1.gz"
  warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -ww -z -man -t 2>&1) || fail "groff failed on $program(1): $warnings"
  [ -z "$warnings" ] || fail "groff -ww warns on $program(1):"$'\n'"$warnings"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >"$work/$program.txt") ||
    fail "man -l failed on $program(1): $warnings"
  [ -z "$warnings" ] || fail "man --warnings warns on $program(1):"$'\n'"$warnings"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' SIGNALS FILES EXAMPLES 'SEE ALSO'; do
    grep -qx "$section" "$work/$program.txt" || fail "$program(1) has no $section section"
  done
  python3 packaging/man/gen-man-page.py --check "$page" --program "$root/usr/bin/$program" ||
    fail "$program(1) and $program -h disagree"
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
verify_out=$(MANPATH="$root/usr/share/man" timeout 60 systemd-analyze verify --root="$analyze_root" \
  korvale-tunnel@check.service korvale-relay.service 2>&1) || fail "systemd-analyze verify failed:"$'\n'"$verify_out"
[ -z "$verify_out" ] || fail "systemd-analyze verify has something to say:"$'\n'"$verify_out"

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
run_service() {
  local name assignments=(PATH=/usr/bin:/bin)
  for name in "${!service_env[@]}"; do assignments+=("$name=${service_env[$name]}"); done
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
wait_for "$work/server.out" "listening on "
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
service_env=()
load_environment "$etc/korvale-relay.conf"
relay_exec=$(unit_value "$relay_unit" ExecStart)
exec_argv "$relay_exec" "$instance"
run_service /dev/null "$work/relay.log"
relay_pid=$service_pid
wait_for "$work/relay.log" 'msg="relay listening"'
relay=$(sed -n 's/.*msg="relay listening" addr=\([^ ]*\).*/\1/p' "$work/relay.log" | sed -n 1p)

step "the agent as korvale-tunnel@$instance.service starts it"
agent_unit="$units/korvale-tunnel@.service"
agent_envfile=$(unit_value "$agent_unit" EnvironmentFile)
[ "$agent_envfile" = "/etc/korvale-tunnel/%i.conf" ] || fail "the agent unit reads '$agent_envfile'"
[ "$(unit_value "$agent_unit" StateDirectory)" = "korvale-tunnel/%i" ] || fail "the agent unit's StateDirectory= moved"
for setting in DynamicUser=yes Restart=on-failure RestartPreventExitStatus=2 NoNewPrivileges=yes \
    ProtectSystem=strict ProtectHome=yes PrivateTmp=yes; do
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
  wait_for "$work/agent-$1.out" "Tunnel online: " "$work/agent-$1.log"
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

step "the agent started again keeps its tunnel"
start_agent 2
again=$(sed -n 's/^Tunnel online: \([^ ]*\) .*/\1/p' "$work/agent-2.out" | sed -n 1p)
[ "$again" = "$public" ] || fail "the public address was $public, after a restart $again"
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
    mkdir -p /run/systemd/system /etc/systemd/system/multi-user.target.wants /var/lib/private/korvale-tunnel/home
    for unit in korvale-tunnel@home.service korvale-tunnel@club.service korvale-relay.service; do
      ln -s "/lib/systemd/system/${unit%%@*}" "/etc/systemd/system/multi-user.target.wants/$unit"
    done
    ln -s /etc/hostname /etc/systemd/system/multi-user.target.wants/other.service
    echo token > /var/lib/private/korvale-tunnel/home/token
    ln -s private/korvale-tunnel /var/lib/korvale-tunnel
    eval "$STEP"
    ls /etc/systemd/system/multi-user.target.wants | sed "s/^/link /"
    if [ -e /var/lib/private/korvale-tunnel ]; then echo state; fi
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
grep -q "^link korvale-tunnel@home.service$" "$work/maintainer.out" && grep -qx state "$work/maintainer.out" ||
  fail "postrm remove took links or state away: $(cat "$work/maintainer.out")"
maintainer '"$CONTROL/postrm" purge'
[ "$(grep '^link ' "$work/maintainer.out")" = "link other.service" ] ||
  fail "postrm purge left these links: $(grep '^link ' "$work/maintainer.out")"
! grep -qx state "$work/maintainer.out" || fail "postrm purge left the tunnels' state"
grep -qx "systemctl --system daemon-reload" "$work/systemctl.calls" || fail "postrm purge does not reload systemd"

echo "check-package: all checks passed ($(basename "$deb"))"
