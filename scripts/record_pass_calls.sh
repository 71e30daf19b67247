#!/usr/bin/env bash
# Records every call the pass tests make of the library's pass exports, so
# that a change can be checked to leave every pass output structurally equal:
#   scripts/record_pass_calls.sh BUILD_DIR OUT_DIR [OTHER_LIBRARY]...
# runs the pass test executables of BUILD_DIR (a finished build, of the tree
# after the change), one shard per core, with
# TALVEX_RECORD_PASS_CALLS=OUT_DIR/calls (one file per call, see
# tests/e2e/pass_call_recorder.cc), then replays the recording with
# BUILD_DIR/tests/replay_pass_calls against BUILD_DIR's own library (a
# self-check: it must match) and against each OTHER_LIBRARY (the tree before
# the change: its lib/libtalvex_frontend.so). Each replay's lines are in
# OUT_DIR/replay.<n>.log; a mismatch there names the recorded call and what
# differs. A recording can be replayed again later:
#   BUILD_DIR/tests/replay_pass_calls --lib LIBRARY OUT_DIR/calls
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
out=$2
shift 2
. scripts/deps.sh
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
t0=$(date +%s)
status=0
record_pass_calls "$build" "$out" || status=1
t1=$(date +%s)
echo "recorded $(find "$out/calls" -type f | wc -l) calls ($(grep -l '"skipped":' -r "$out/calls" | wc -l) skipped) in $((t1 - t0)) s"
r=0
for lib in "$build/lib/libtalvex_frontend.so" "$@"; do
  log=$out/replay.$r.log
  if ! "$build/tests/replay_pass_calls" --lib "$lib" "$out/calls" > "$log" 2>&1; then
    status=1
    echo "mismatches or a failed replay against $lib: see $log"
  fi
  tail -n 1 "$log"
  r=$((r + 1))
done
exit $status
