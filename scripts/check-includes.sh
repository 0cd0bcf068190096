#!/usr/bin/env bash
# Fails when an include runs upward: a library may include only itself and the
# libraries below it. From the bottom:
#   errors, text
#   platform/clock, sys, socket, task, loop, net, tls, datapath (each above the last)
#   logging, protocol (side by side: neither includes the other)
#   cli
#   client, relay (side by side)
# The programs (cmd/), the tests and the tools above them may include any
# library, but the agent's program not the relay's library and the relay's
# not the client's. Headers that say they are for the data path's own files
# are included only there and by the data path's tests. Also fails on a file
# that includes the same header twice.
#   scripts/check-includes.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The data path's own headers: their opening comment says so.
private=$(for h in internal/platform/datapath/*.h; do
  sed -n '1,/^#pragma/p' "$h" | tr '\n' ' ' | sed 's#// ##g' |
    grep -q "only from the data path's own files" && echo "${h#internal/}"
done | tr '\n' ' ')

# grep fails on a batch of files without any include: only awk's verdict counts.
{ find internal cmd tests bench demo fuzz -name '*.h' -o -name '*.cc' | sort | xargs grep -Hn '^#include ' ||
    true; } | awk -v private="$private" '
BEGIN {
  split("errors:0 text:0 platform/clock:1 platform/sys:2 platform/socket:3 platform/task:4 platform/loop:5 " \
        "platform/net:6 platform/tls:7 platform/datapath:8 logging:9 protocol:9 cli:10 client:11 relay:11", pairs, " ")
  for (i in pairs) { split(pairs[i], kv, ":"); rank[kv[1]] = kv[2] }
  n = split(private, list, " ")
  for (i = 1; i <= n; i++) own_only[list[i]] = 1
}
# The library of a path inside internal/ ("platform/net/dial.h" -> "platform/net").
function library(path, parts) {
  split(path, parts, "/")
  return parts[1] == "platform" ? parts[1] "/" parts[2] : parts[1]
}
function fail(message) { printf "check-includes: %s:%s includes %s: %s\n", file, line, header, message; bad = 1 }
{
  split($0, f, ":")
  file = f[1]; line = f[2]; text = substr($0, length(file) + length(line) + 3)
  if (seen[file, text]++) { printf "check-includes: %s:%s includes the same header twice: %s\n", file, line, text; bad = 1 }
  if (text !~ /^#include "[^"]*\//) next
  header = text; sub(/^#include "/, "", header); sub(/".*/, "", header)
  target = library(header)
  if (target == "support" && file ~ /^(tests|fuzz)\//) next  # their own helpers
  if (header in own_only && file !~ /^internal\/platform\/datapath\// && file !~ /^tests\/platform\/datapath\//) {
    fail("a header for the data path'"'"'s own files")
  }
  if (!(target in rank)) { fail("a library with no rank (" target ")"); next }
  if (file ~ /^cmd\/korvale-tunnel\// && target == "relay") fail("the agent'"'"'s program may not use the relay")
  if (file ~ /^cmd\/korvale-relay\// && target == "client") fail("the relay'"'"'s program may not use the client")
  if (file !~ /^internal\//) next
  own = library(substr(file, 10))
  if (target == own) next
  if (!(own in rank)) fail("a library with no rank (" own ")")
  else if (rank[target] >= rank[own]) fail(own " may not include " target)
}
END {
  if (bad) exit 1
  print "check-includes: every include runs downward"
}'
