#!/usr/bin/env bash
# Installs what is missing, builds, and shows what the library does.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

talvex_ensure_packages
talvex_build >/dev/null
B=$TALVEX_BUILD_DIR
if [ ! -x "$B/bin/talvexc" ]; then
  echo "The command-line host is not built yet. Built libraries:"
  ls -1 "$B/lib"
  exit 0
fi
run() {
  echo "\$ talvexc $*"
  "$B/bin/talvexc" "$@" || true
  echo
}
run talvex_frontend_identity
