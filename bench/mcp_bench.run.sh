#!/usr/bin/env bash
# The MCP search tool over stdio against GET /search over HTTP (bench/mcp_bench.mjs).
#   bash bench/mcp_bench.run.sh BUILD_DIR   (BENCH_DATA, SIZES as in bench/run.sh; QUERIES: count)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$1"
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}"
for bin in zirn-mcp zirn-server server_bench; do
  [ -x "$BUILD/bin/$bin" ] || { echo "missing $BUILD/bin/$bin: build it first"; exit 1; }
done
for size in ${SIZES:-100k}; do
  corpus="$OUT/chunks-$size.jsonl"
  [ -f "$corpus" ] || { echo "skipping $size: no $corpus"; continue; }
  data="$(mktemp -d)"
  trap 'rm -rf "$data"' EXIT
  "$BUILD/bin/server_bench" load "$data" "$corpus" > /dev/null
  echo "-- $size"
  node "$ROOT/bench/mcp_bench.mjs" "$BUILD" "$data" "$OUT/queries.tsv" "${QUERIES:-200}"
  rm -rf "$data"
done
