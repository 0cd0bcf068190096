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
