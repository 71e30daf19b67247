#!/usr/bin/env bash
# Installs what is missing, builds talvexc (with the library and the test
# host it loads) and shows what the front end does with an example kernel.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

talvex_ensure_packages
talvex_build --target talvexc >/dev/null
talvexc=$TALVEX_BUILD_DIR/bin/talvexc
out=$TALVEX_BUILD_DIR/demo
mkdir -p "$out"
run() {
  echo "\$ talvexc $*"
  local status=0
  "$talvexc" "$@" || status=$?
  echo "(exit status $status)"
  echo
}
run call talvex_frontend_identity
run post-order examples/ptx_barrier_kernel.json
run analyze examples/ptx_barrier_kernel.json -o "$out/manifest.json"
[ -f "$out/manifest.json" ] && run host-abi "$out/manifest.json"
run compile examples/ptx_barrier_kernel.json -o "$out/module.rs"
# The kernels that compile end to end, each into its generated module.
for kernel in examples/axpy_kernel.json examples/shared_sum_kernel.json examples/branch_loop_kernel.json; do
  run compile "$kernel" -o "$out/$(basename "$kernel" .json).rs"
done
run topology examples/dynamic_block_kernel.json
run topology examples/dynamic_block_kernel.json --launch n=256
run call tile_primitive_dispatch @examples/tile_fill_kernel.json
