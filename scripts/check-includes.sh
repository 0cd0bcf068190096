#!/usr/bin/env bash
# Fails when an include runs upward: a library may include only itself and the
# libraries below it. From the bottom:
#   errors, text
#   platform/clock, sys, socket, task, loop, net, tls, datapath (each above the last)
#   logging, protocol (side by side: neither includes the other)
#   cli
#   client
# The programs, the relay, the tests and the tools above them may include
# anything. Also fails on a file that includes the same header twice.
#   scripts/check-includes.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# grep fails on a batch of files without any include: only awk's verdict counts.
{ find internal cmd relay tests bench demo fuzz -name '*.h' -o -name '*.cc' | sort | xargs grep -Hn '^#include ' ||
    true; } | awk '
BEGIN {
  split("errors:0 text:0 platform/clock:1 platform/sys:2 platform/socket:3 platform/task:4 platform/loop:5 platform/net:6 " \
        "platform/tls:7 platform/datapath:8 logging:9 protocol:9 cli:10 client:11", pairs, " ")
  for (i in pairs) { split(pairs[i], kv, ":"); rank[kv[1]] = kv[2] }
}
# The library of a path inside internal/ ("platform/net/dial.h" -> "platform/net").
function library(path, parts) {
  split(path, parts, "/")
  return parts[1] == "platform" ? parts[1] "/" parts[2] : parts[1]
}
{
  split($0, f, ":")
  file = f[1]; line = f[2]; text = substr($0, length(file) + length(line) + 3)
  if (seen[file, text]++) { printf "check-includes: %s:%s includes the same header twice: %s\n", file, line, text; bad = 1 }
  if (file !~ /^internal\// || text !~ /^#include "[^"]*\//) next
  own = library(substr(file, 10))
  header = text; sub(/^#include "/, "", header); sub(/".*/, "", header)
  target = library(header)
  if (target == own) next
  if (!(own in rank) || !(target in rank)) {
    printf "check-includes: %s:%s includes %s: a library with no rank (%s or %s)\n", file, line, header, own, target
    bad = 1
  } else if (rank[target] >= rank[own]) {
    printf "check-includes: %s:%s includes %s: %s may not include %s\n", file, line, header, own, target
    bad = 1
  }
}
END {
  if (bad) exit 1
  print "check-includes: every include runs downward"
}'
