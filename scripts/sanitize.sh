#!/usr/bin/env bash
# The sanitizer configurations, built with clang:
#  - address,undefined: the library, the stand-ins, the tests and the fuzz
#    targets; runs the test suite (without the type check of generated
#    modules, cargo's work, the same under the sanitizer, and the tests
#    labelled no_asan, each with its reason in tests/CMakeLists.txt) and a
#    short fuzz run over the committed corpora;
#  - thread: the concurrency tests only.
# Both run their tests with scripts/run_batched.py, each case under its own
# timeout.
# Usage: scripts/sanitize.sh [asan|tsan]... (default: both).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
talvex_ensure_packages

jobs=$(nproc)

# Warnings are the GCC build's gate; clang's own are not errors here.
sanitizer_configure() {
  # -O1 and line tables: a third of the -O2 -g compile time, with stack
  # traces that still name every line.
  talvex_configure "$1" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DTALVEX_BUILD_BENCH=OFF -DTALVEX_WERROR=OFF "${@:2}"
}

run_asan() {
  local dir=${TALVEX_ASAN_BUILD_DIR:-build-asan}
  sanitizer_configure "$dir" -DTALVEX_SANITIZE=address,undefined -DTALVEX_FUZZ=ON
  cmake --build "$dir" -j "$jobs"
  # The cases of each test executable run forty to a process: under the
  # sanitizer a process takes a tenth of a second to start, longer than
  # most cases, and one process a case spent a quarter of the phase's test
  # time starting.
  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0 UBSAN_OPTIONS=print_stacktrace=1 \
    python3 scripts/run_batched.py "$dir" -LE '^(rust_check|no_asan)$'
}

run_tsan() {
  local dir=${TALVEX_TSAN_BUILD_DIR:-build-tsan}
  sanitizer_configure "$dir" -DTALVEX_SANITIZE=thread
  cmake --build "$dir" -j "$jobs" --target concurrency_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 python3 scripts/run_batched.py "$dir" -L '^concurrency$'
}

for config in "${@:-asan tsan}"; do
  for c in $config; do
    start=$(date +%s)
    "run_$c"
    echo "$c: $(( $(date +%s) - start )) s"
  done
done
