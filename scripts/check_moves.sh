#!/usr/bin/env bash
# The kept-capture check: builds the checking library (target
# talvex_frontend_check: every kernel a compile lowers is lowered again at
# split caps 3, 4 and 16 with and without keeping declined captures, and a
# difference raises) and the front-end end-to-end tests in $TALVEX_BUILD_DIR
# (default: build, configured when it is not), and runs the render
# end-to-end tests (every suite of tests/e2e/render/) against that library,
# one shard per core.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
talvex_ensure_packages

talvex_build --target talvex_frontend_check frontend_e2e_tests
# Every suite the render tests define. None of them counts host calls or
# memory, which the check's own lowerings would change (they add nothing to
# the lowering counts), so none is left out.
suites=$(sed -n 's/^TEST\(_F\)\?(\([A-Za-z0-9_]*\),.*/\2.*/p' tests/e2e/render/*.cc | sort -u | paste -sd: -)
TALVEX_TEST_FRONTEND_LIBRARY=$(cd "$TALVEX_BUILD_DIR/lib" && pwd)/libtalvex_frontend_check.so \
  run_sharded "$TALVEX_BUILD_DIR/tests/frontend_e2e_tests" --gtest_filter="$suites"
