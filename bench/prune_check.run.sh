#!/usr/bin/env bash
# Retrieve on the benchmark corpora: exactness of its pruning against the
# exhaustive path (prune_check; exits non-zero when any query differs) and
# its latency beside the BM25 first stage, with block routing's overlap
# (retrieve_bench).
#   bash bench/prune_check.run.sh BUILD_DIR
# Environment: BENCH_DATA (default ~/.cache/zirn-bench), SIZES ("100k"
# default; a 1m run needs ~8 GB: run it alone), REPS (default 5).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
BUILD="$(under_root "${1:-build-bench}")"
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}"
RES="$OUT/results"
for bin in prune_check retrieve_bench; do
  [ -x "$BUILD/bin/$bin" ] || { echo "missing $BUILD/bin/$bin: build the $bin target first"; exit 1; }
done
mkdir -p "$RES"
for size in ${SIZES:-100k}; do
  corpus="$OUT/chunks-$size.jsonl"
  [ -f "$corpus" ] || { echo "skipping $size: no $corpus"; continue; }
  echo "== $size (load $(cut -d' ' -f1-3 /proc/loadavg))"
  "$BUILD/bin/prune_check" "$corpus" "$OUT/queries.tsv" "${REPS:-5}" | tee "$RES/prune_check-$size.txt"
  "$BUILD/bin/retrieve_bench" "$corpus" "$OUT/queries.tsv" "${REPS:-5}" | tee "$RES/retrieve_bench-$size.txt"
done
