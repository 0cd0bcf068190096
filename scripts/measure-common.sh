# Shared by the measuring scripts (kick-line.sh, bench-setup.sh,
# bench-memory.sh); sourced after `cd` to the project root, with $build set.
# Builds the agent and the relay in $build when they are missing, sets
# agent_bin and relay_bin, raises the open-file limit (at most 65536), and
# makes $work, a temporary directory removed on exit together with every
# process whose pid is in pids (copied to $KEEP first when that is set).
source scripts/lib.sh
if [ ! -x "$build/cmd/korvale-tunnel/korvale-tunnel" ]; then
  scripts/setup.sh >&2
  cmake -S . -B "$build" -DKORVALE_WERROR=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target korvale-tunnel korvale-relay >&2
fi
agent_bin=$(realpath "$build/cmd/korvale-tunnel/korvale-tunnel")
relay_bin=$(realpath "$(relay_program "$build")")
hard=$(ulimit -Hn)
[ "$hard" = unlimited ] && hard=65536
ulimit -Sn $((hard < 65536 ? hard : 65536))

work=$(mktemp -d)
pids=()
cleanup() {
  stop_started
  if [ -n "${KEEP:-}" ]; then cp -r "$work" "$KEEP"; fi
  rm -rf "$work"
}
trap cleanup EXIT
