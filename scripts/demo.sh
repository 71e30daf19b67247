#!/usr/bin/env bash
# Installs what is missing, builds, and shows what the library does.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

talvex_ensure_packages
talvex_build >/dev/null
B=$TALVEX_BUILD_DIR
run() {
  echo "\$ talvexc $*"
  "$B/bin/talvexc" "$@" || true
  echo
}
run talvex_frontend_identity
run talvex_split_thresholds
run talvex_ptx_payload_schema
run semantic-ir --tvm-version 0.21 examples/loop_let_kernel.json
run post-order examples/ptx_barrier_kernel.json
run analyze examples/ptx_barrier_kernel.json
run tile_primitive_dispatch @examples/tile_fill_kernel.json
