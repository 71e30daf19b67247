#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test; then
# builds the host side against the stand-in installed as a TVM FFI package
# and runs the end-to-end tests there.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

talvex_ensure_packages

t0=$(date +%s)
talvex_build
t1=$(date +%s)
# The tests record every module they render (and what they compiled it
# from); then the modules are type-checked against the stand-in engine
# crate (tests/rust_check), where a new enough cargo is installed.
rendered=$(cd "$TALVEX_BUILD_DIR" && pwd)/rendered_modules
rm -rf "$rendered"
TALVEX_RECORD_RENDERS=$rendered ctest --test-dir "$TALVEX_BUILD_DIR" --output-on-failure -j "$(nproc)" -LE rust_check
t_check=$(date +%s)
ctest --test-dir "$TALVEX_BUILD_DIR" --output-on-failure -V -L rust_check
t_memos=$(date +%s)
# The same renders and every pass call the tests make, answered by the
# library with its memos off: a memo never changes an answer.
bash scripts/compare_memos.sh "$TALVEX_BUILD_DIR"
t2=$(date +%s)

# The test host, talvexc and the end-to-end tests speak only the C ABI: built
# against a runtime that find_package(tvm_ffi) finds (the stand-in, installed
# as a package), they must build and pass. Only what those tests need is built.
package=$TALVEX_BUILD_DIR/tvm_ffi_package
cmake --install "$TALVEX_BUILD_DIR" --component tvm_ffi_package --prefix "$package" >/dev/null
against=$TALVEX_BUILD_DIR-installed-runtime
talvex_configure "$against" -DCMAKE_PREFIX_PATH="$(cd "$package" && pwd)" -DTALVEX_BUILD_BENCH=OFF
cmake --build "$against" -j "$(nproc)" --target e2e_tests frontend_e2e_tests
run_sharded "$against/tests/e2e_tests"
run_sharded "$against/tests/frontend_e2e_tests"
t3=$(date +%s)
echo "build: $((t1 - t0)) s, tests: $((t_check - t1)) s, type check of generated modules: $((t_memos - t_check)) s," \
  "answers without memos: $((t2 - t_memos)) s, against an installed runtime: $((t3 - t2)) s"
