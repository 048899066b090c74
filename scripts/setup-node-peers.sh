#!/usr/bin/env bash
# Installs the Node peers' packages in tests/interop/node exactly as its lock
# file pins them, when node_modules is missing or older than the lock file.
# Quiet when there is nothing to do.
set -euo pipefail
dir="$(cd "$(dirname "$0")/.." && pwd)/tests/interop/node"
stamp="$dir/node_modules/.package-lock.json"  # npm rewrites it at every install
if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ] ||
  [ "$dir/package.json" -nt "$stamp" ]; then
  echo "setup-node-peers: npm ci in tests/interop/node"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
