#!/usr/bin/env bash
# The kept-capture check: configures build-check (or $TALVEX_CHECK_BUILD_DIR)
# with -DTALVEX_CHECK_MOVES=ON, so that every kernel a compile lowers is
# lowered again at split caps 3, 4 and 16 with and without keeping declined
# captures and a difference raises, builds only the library and the
# front-end end-to-end tests, and runs the render end-to-end tests (every
# suite of tests/e2e/render/) there, one shard per core.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
talvex_ensure_packages

dir=${TALVEX_CHECK_BUILD_DIR:-build-check}
talvex_configure "$dir" -DTALVEX_CHECK_MOVES=ON -DTALVEX_BUILD_BENCH=OFF
cmake --build "$dir" -j "$(nproc)" --target frontend_e2e_tests
# Every suite the render tests define. None of them counts host calls or
# memory, which the check's own lowerings would change (they add nothing to
# the lowering counts), so none is left out.
suites=$(sed -n 's/^TEST\(_F\)\?(\([A-Za-z0-9_]*\),.*/\2.*/p' tests/e2e/render/*.cc | sort -u | paste -sd: -)
run_sharded "$dir/tests/frontend_e2e_tests" --gtest_filter="$suites"
