#!/usr/bin/env bash
# Runs one MCP client test file with node's test runner. Skipped (77) when
# the pinned npm packages are not installed (scripts/install-node-deps.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ ! -d "$here/../node_modules/@modelcontextprotocol/sdk" ]; then
  echo "MCP SDK client not installed (run scripts/install-node-deps.sh)"
  exit 77
fi
exec node --test --test-concurrency=1 "$here/$1"
