#!/usr/bin/env bash
# A memo never changes an answer: compares the library with the build of it
# whose memos are all off (target talvex_frontend_memos_off,
# src/support/memo_switch.h) on what the tests rendered and on every pass
# call they make:
#   scripts/compare_memos.sh BUILD_DIR
# BUILD_DIR is a finished build whose tests ran with
# TALVEX_RECORD_RENDERS=BUILD_DIR/rendered_modules (scripts/test.sh runs them
# so). Every recorded compile input is compiled again at the library's
# defaults by each library (two processes at once) and the two directories
# must be byte for byte the same; then the pass test executables run again
# with their calls recorded, and every call is made through both libraries
# and the answers compared (tests/e2e/replay_pass_calls.cc --against; a call
# either library's node net refuses is not compared, since work made again
# where a memo answers counts against the net). Logs and differences are in
# BUILD_DIR/memo_comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
build=$(cd "$1" && pwd)
cmake --build "$build" -j "$(nproc)" --target talvex_frontend_memos_off replay_renders replay_pass_calls >/dev/null
product=$build/lib/libtalvex_frontend.so
without=$build/lib/libtalvex_frontend_memos_off.so
out=$build/memo_comparison
rm -rf "$out"
mkdir -p "$out"
status=0

# The 100,000-level loop nest is left out, as in every replay: its texts are
# some 360 MB each.
pids=()
for side in with:"$product" without:"$without"; do
  "$build/tests/replay_renders" --lib "${side#*:}" --defaults-only --exclude DeepIrExports.CompilationOfADeepLoopNest. \
    "$build/rendered_modules" examples "$out/renders.${side%%:*}" > "$out/renders.${side%%:*}.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || { status=1; echo "a replay of the renders failed: see $out/renders.*.log"; }
done
if ! diff -r "$out/renders.with" "$out/renders.without" > "$out/renders.diff" 2>&1; then
  status=1
  echo "renders differ without memos ($(grep -c '^diff\|^Only' "$out/renders.diff") files): see $out/renders.diff"
fi
echo "renders: $(tail -n 1 "$out/renders.with.log")"

record_pass_calls "$build" "$out/passes" || status=1
if ! "$build/tests/replay_pass_calls" --lib "$product" --against "$without" "$out/passes/calls" > "$out/passes.log" 2>&1; then
  status=1
  echo "pass calls answer otherwise without memos: see $out/passes.log"
fi
tail -n 1 "$out/passes.log"
exit $status
