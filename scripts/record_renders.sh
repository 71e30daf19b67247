#!/usr/bin/env bash
# Records every text the front end generates in the tests and for the
# examples, so that a change can be checked to leave them byte-identical:
#   scripts/record_renders.sh BUILD_DIR OUT_DIR    (on the tree before and after)
#   diff -r OUT_BEFORE OUT_AFTER     (ctest.log lists the tests that ran)
# The build directory must hold a finished build of the tree. Each compile or
# analysis call of a test is written to OUT_DIR/tests (see
# tests/e2e/render_recorder.cc); each recorded compile input and each example
# is compiled again at four settings of the split thresholds into
# OUT_DIR/thresholds (tests/e2e/replay_renders.cc); each example kernel is
# analysed and compiled (numeric, analysis-capable, racecheck) with talvexc
# into OUT_DIR/examples. A build without the replay tool (a tree before it
# existed) can borrow another's: TALVEX_REPLAY_RENDERS=OTHER/tests/replay_renders
# (it loads BUILD_DIR's library).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
out=$2
rm -rf "$out"
mkdir -p "$out/tests" "$out/examples"
out=$(cd "$out" && pwd)
# The concurrency test numbers its calls in the order threads happen to run.
TALVEX_RECORD_RENDERS="$out/tests" ctest --test-dir "$build" -j "$(nproc)" -E '^ConcurrentExports\.' -LE rust_check \
  --output-on-failure > "$out/ctest.log" 2>&1 || echo "some tests failed: see $out/ctest.log"
# Left out: the 100,000-level loop nest, each of whose texts is some 360 MB (the
# recorded one is compared).
replay=${TALVEX_REPLAY_RENDERS:-$build/tests/replay_renders}
if [ -x "$replay" ]; then
  "$replay" --lib "$build/lib/libtalvex_frontend.so" \
    --exclude DeepIrExports.CompilationOfADeepLoopNest. \
    "$out/tests" examples "$out/thresholds" > "$out/thresholds.log" 2>&1 ||
    echo "the replay at other split thresholds failed: see $out/thresholds.log"
else
  echo "no $replay: build the replay_renders target or set TALVEX_REPLAY_RENDERS (OUT_DIR/thresholds not written)"
fi
talvexc=$build/bin/talvexc
for kernel in examples/*_kernel.json examples/*_module.json; do
  name=$(basename "$kernel" .json)
  for mode in numeric analysis racecheck; do
    flags=()
    case $mode in
      analysis) flags=(--analysis-capable) ;;
      racecheck) flags=(--analysis-capable --checker racecheck) ;;
    esac
    "$talvexc" compile "${flags[@]}" "$kernel" -o "$out/examples/$name.$mode.rs" \
      --manifest "$out/examples/$name.$mode.manifest.json" > "$out/examples/$name.$mode.log" 2>&1 || true
  done
done
# The logs name OUT_DIR.
find "$out" -type f \( -name '*.json' -o -name '*.log' \) -print0 | xargs -0 -r sed -i -e "s|$out|OUT|g"
echo "recorded $(find "$out" -type f | wc -l) files in $out"
