#!/usr/bin/env bash
# Long fuzz runs for local use: builds the fuzz targets (clang, address and
# undefined-behaviour sanitizers) and runs each for RUNS executions (default
# 10 million), or at most SECONDS_EACH seconds when that is set, JOBS targets
# at a time (default 2), each on one core at the lowest priority. New inputs
# go to $TALVEX_FUZZ_DIR/<target>/new (the committed corpus is only read);
# crashes to $TALVEX_FUZZ_DIR/<target>/, with the log.
# Usage: scripts/fuzz.sh [target...] (default: every target).
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${RUNS:-10000000}
JOBS=${JOBS:-2}
SECONDS_EACH=${SECONDS_EACH:-0}
dir=${TALVEX_ASAN_BUILD_DIR:-build-asan}
out=${TALVEX_FUZZ_DIR:-$dir/fuzz-runs}
if [ ! -x "$dir/fuzz/json_graph_fuzz" ]; then
  bash scripts/sanitize.sh asan
fi
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(host_abi_manifest_fuzz ptx_payload_fuzz compile_maps_fuzz json_graph_fuzz)

run_one() {
  local t=$1 rc=0 dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  mkdir -p "$out/$t/new"
  nice -n 19 "$dir/fuzz/$t" -runs="$RUNS" -max_total_time="$SECONDS_EACH" -rss_limit_mb=4096 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="$out/$t/" "$out/$t/new" "fuzz/corpus/$t" > "$out/$t/log" 2>&1 || rc=$?
  echo "$t: exit $rc, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t/log" | grep -o '[0-9]*$') executions"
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
