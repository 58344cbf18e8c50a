#!/usr/bin/env bash
# Installs the pinned npm packages the tests drive (playwright-core for the
# browser tests, the MCP SDK client) into tests/node/node_modules.
# Idempotent: skipped when the installed tree matches package-lock.json.
set -euo pipefail

NODE_DIR="$(cd "$(dirname "$0")/../tests/node" && pwd)"
STAMP="$NODE_DIR/node_modules/.zirn-lock-stamp"

lock_sum="$(sha256sum "$NODE_DIR/package-lock.json" | cut -d' ' -f1)"
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$lock_sum" ]; then
  echo "install-node-deps: npm packages present"
  exit 0
fi

echo "install-node-deps: installing npm packages"
(cd "$NODE_DIR" && npm ci --no-audit --no-fund --loglevel=error)
echo "$lock_sum" >"$STAMP"
