#!/usr/bin/env bash
# Installs the pinned npm packages: the web page's fonts, which zirn-server
# serves (third_party/web-fonts), and what the tests drive (playwright-core
# for the browser tests, the MCP SDK client; tests/node).
# Idempotent: a folder is skipped when its installed tree matches its
# package-lock.json.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"

install_locked() {
  local dir="$1"
  local stamp="$dir/node_modules/.zirn-lock-stamp"
  local lock_sum
  lock_sum="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$lock_sum" ]; then
    echo "install-node-deps: npm packages present in ${dir#"$ROOT"/}"
    return 0
  fi
  echo "install-node-deps: installing npm packages in ${dir#"$ROOT"/}"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" >"$stamp"
}

install_locked "$ROOT/third_party/web-fonts"
install_locked "$ROOT/tests/node"
