#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ (clang 16, libc++) into build-fuzz/
# and runs each one for SECONDS (default 60) over a copy of its checked-in
# corpus, so new finds stay in build-fuzz/runs/ and the corpus in git does not
# grow. Prints each target's executions and coverage; exits 1 when any target
# found a crash (its input is in build-fuzz/runs/<target>/).
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build="build-fuzz"

packages=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev cmake make libssl-dev nlohmann-json3-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "fuzz: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build" -j"$jobs"

# Longest input per target: protocol lines may pass the 4096-byte limit twice
# over; command lines, log values and report texts are short.
declare -A max_len=([protocol_stream]=8192 [protocol_line]=8192 [cert_pem]=8192
                    [flags]=1024 [log_quote]=1024 [online_report]=1024 [first_bytes]=20480)

failed=()
summary=()
for target in protocol_stream protocol_line cert_pem flags log_quote online_report first_bytes; do
  run="$build/runs/$target"
  rm -rf "$run"
  mkdir -p "$run/corpus"
  cp fuzz/corpus/"$target"/* "$run/corpus/"
  log="$build/runs/$target.log"
  echo "== fuzz $target for ${seconds}s"
  status=0
  "$build/$target" "$run/corpus" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$run/" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  line="$target: ${execs:-?} executions, ${coverage:-no coverage line}"
  if [ $status -ne 0 ]; then
    failed+=("$target")
    line+=", CRASHED (exit $status): $(find "$run" -maxdepth 1 -type f -printf '%f ')"
    tail -n 40 "$log"
  fi
  echo "$line"
  summary+=("$line")
done

echo "== fuzz summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: crashes in ${failed[*]}; inputs and logs under $build/runs/"
  exit 1
fi
