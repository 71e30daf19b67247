#!/usr/bin/env bash
# Long fuzz runs for local use: builds the fuzz targets (clang, address and
# undefined-behaviour sanitizers) and runs each for RUNS executions (default
# 10 million), or at most SECONDS_EACH seconds when that is set, JOBS targets
# at a time (default 2), each on one core at the lowest priority (FORK=N: N
# worker processes of each target instead, which go on past a crash, a
# timeout or an out-of-memory and keep each input). New inputs go to
# $TALVEX_FUZZ_DIR/<target>/new (the committed corpus is only read); crashes
# to $TALVEX_FUZZ_DIR/<target>/, with the log.
# Every input is held to a call's limits: 60 seconds (TIMEOUT) and 2 GB of
# resident memory (RSS_LIMIT_MB); past either, it is kept as a finding.
# SANITIZE=none builds and runs the targets without sanitizers instead (in
# build-fuzz), to measure time and memory as a release build spends them.
# Usage: scripts/fuzz.sh [target...] (default: every target).
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${RUNS:-10000000}
JOBS=${JOBS:-2}
FORK=${FORK:-0}
SECONDS_EACH=${SECONDS_EACH:-0}
TIMEOUT=${TIMEOUT:-60}
RSS_LIMIT_MB=${RSS_LIMIT_MB:-2048}
SANITIZE=${SANITIZE:-asan}
if [ "$SANITIZE" = none ]; then
  dir=${TALVEX_FUZZ_BUILD_DIR:-build-fuzz}
else
  dir=${TALVEX_ASAN_BUILD_DIR:-build-asan}
fi
out=${TALVEX_FUZZ_DIR:-$dir/fuzz-runs}
all_targets=(host_abi_manifest_fuzz ptx_payload_fuzz compile_maps_fuzz json_graph_fuzz)
if [ "$SANITIZE" = none ]; then
  # Only the fuzz targets and what they link; up to date in a moment.
  if [ ! -f "$dir/build.ninja" ]; then
    . scripts/deps.sh
    talvex_ensure_packages
    talvex_configure "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
      -DTALVEX_BUILD_BENCH=OFF -DTALVEX_WERROR=OFF -DTALVEX_FUZZ=ON
  fi
  cmake --build "$dir" -j "$(nproc)" --target "${all_targets[@]}" >/dev/null
elif [ ! -x "$dir/fuzz/json_graph_fuzz" ]; then
  bash scripts/sanitize.sh asan
fi
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

run_one() {
  local t=$1 rc=0 dict=() extra=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  # The graph mutations grow inputs: room for a few thousand nodes.
  [ "$t" = json_graph_fuzz ] && extra+=(-max_len=32768)
  [ "$FORK" -gt 0 ] && extra+=(-fork="$FORK" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  mkdir -p "$out/$t/new"
  nice -n 19 "$dir/fuzz/$t" -runs="$RUNS" -max_total_time="$SECONDS_EACH" -timeout="$TIMEOUT" \
    -rss_limit_mb="$RSS_LIMIT_MB" -print_final_stats=1 "${dict[@]}" "${extra[@]}" \
    -artifact_prefix="$out/$t/" "$out/$t/new" "fuzz/corpus/$t" > "$out/$t/log" 2>&1 || rc=$?
  # A forked run prints no final statistics: its last progress line counts.
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t/log" | grep -o '[0-9]*$' || true)
  [ -z "$runs" ] && runs=$( (grep -o '^#[0-9]*' "$out/$t/log" || true) | tail -1 | tr -d '#')
  echo "$t: exit $rc, ${runs:-0} executions, $(ls "$out/$t" | grep -c '^timeout-') timeouts, $(ls "$out/$t" | grep -c '^oom-') out-of-memory, $(ls "$out/$t" | grep -c '^crash-') crashes"
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
