#!/usr/bin/env bash
# POST /query and /query/stream end to end on the benchmark corpus.
#   bash bench/query_bench_http.run.sh BUILD_DIR   (BENCH_DATA, SIZES as in bench/run.sh)
set -euo pipefail
BUILD="$1"
BIN="$BUILD/bin/query_bench_http"
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}"
[ -x "$BIN" ] || { echo "missing $BIN: build the query_bench_http target first"; exit 1; }
for size in ${SIZES:-100k}; do
  corpus="$OUT/chunks-$size.jsonl"
  [ -f "$corpus" ] || { echo "skipping $size: no $corpus"; continue; }
  echo "-- $size"
  "$BIN" "$corpus" "$OUT/queries.tsv" "${QUESTIONS:-200}" "${STREAMS:-5}"
done
