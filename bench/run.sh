#!/usr/bin/env bash
# `make bench`: the core index beside the performance anchors (SQLite FTS5,
# Xapian, a plain in-memory BM25), measured in the same run, as ratios.
#   bash bench/run.sh BUILD_DIR
# Environment:
#   BENCH_DATA    corpora and results (default ~/.cache/zirn-bench, as the anchors use)
#   SIZES         chunk corpora to run: "100k" (default), "100k 1m"
#   ANCHOR_STEPS  anchor measurements (default "fts5 inmem"; add "xapian", slow)
#   ANCHORS       the anchor scripts (default ../shared/bench-anchors beside the repository,
#                 else ../../shared/bench-anchors for a worktree under wt/)
#   REPS          runs per query after one warm-up (default 5)
# The corpora come from the anchors' make_corpus.sh; generated data stays
# outside the repository. Other benchmarks hook in as bench/<name>.run.sh:
# each runs after the engine's, as `bash <script> BUILD_DIR`, with the same
# environment (BENCH_DATA, SIZES, REPS).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
BUILD="$(under_root "${1:-build-bench}")"
BIN="$BUILD/bin/engine_bench"
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}"
ANCHORS="${ANCHORS:-$ROOT/../shared/bench-anchors}"
[ -d "$ANCHORS" ] || [ ! -d "$ROOT/../../shared/bench-anchors" ] || ANCHORS="$ROOT/../../shared/bench-anchors"  # a worktree under wt/
SIZES="${SIZES:-100k}"
ANCHOR_STEPS="${ANCHOR_STEPS:-fts5 inmem}"
REPS="${REPS:-5}"
RES="$OUT/results"

[ -x "$BIN" ] || { echo "missing $BIN: build the engine_bench target first"; exit 1; }
if [ ! -f "$OUT/chunks-100k.jsonl" ] || [ ! -f "$OUT/queries.tsv" ]; then
  echo "no benchmark corpus in $OUT: run BENCH_DATA=$OUT bash $ANCHORS/make_corpus.sh"
  exit 1
fi
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package: time)"; exit 1; }
mkdir -p "$RES"

for size in $SIZES; do
  corpus="$OUT/chunks-$size.jsonl"
  [ -f "$corpus" ] || { echo "skipping $size: no $corpus"; continue; }
  echo "== $size: anchors ($ANCHOR_STEPS)"
  if [ -f "$ANCHORS/run_anchors.sh" ]; then
    BENCH_DATA="$OUT" SIZES="$size" STEPS="$ANCHOR_STEPS" REPS="$REPS" \
      bash "$ANCHORS/run_anchors.sh" > "$RES/anchors_$size.log" 2>&1 || echo "   anchors failed: see $RES/anchors_$size.log"
  else
    echo "   no anchors at $ANCHORS: ZIRN figures only"
  fi
  echo "== $size: ZIRN core index"
  /usr/bin/time -v -o "$RES/zirn_$size.time" timeout 3600 "$BIN" "$corpus" "$OUT/queries.tsv" "$REPS" \
    > "$RES/zirn_$size.out"
  echo "load during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 "$ROOT/bench/report.py" "$RES" "$size"
done

for part in "$ROOT"/bench/*.run.sh; do
  [ -f "$part" ] || continue
  echo "== $(basename "$part" .run.sh)"
  BENCH_DATA="$OUT" SIZES="$SIZES" REPS="$REPS" bash "$part" "$BUILD" || echo "   $(basename "$part") failed"
done
