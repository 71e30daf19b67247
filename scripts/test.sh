#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

talvex_ensure_packages
t0=$(date +%s)
talvex_build
t1=$(date +%s)
ctest --test-dir "$TALVEX_BUILD_DIR" --output-on-failure -j "$(nproc)"
t2=$(date +%s)
echo "build: $((t1 - t0)) s, tests: $((t2 - t1)) s"
