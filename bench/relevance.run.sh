#!/usr/bin/env bash
# Relevance on the Cranfield collection (../shared/relevance), through the
# real pipeline: relevance_bench ingests the documents on a temporary data
# folder and writes three run files (GET /search; retrieve with every
# ranking stage; retrieve with no stage), which ir_eval.py scores
# (nDCG@10, Recall@100, MAP), over all queries and over two halves of them
# (relevance_halves.py: decide a change on one half, confirm on the other).
#   bash bench/relevance.run.sh BUILD_DIR
# Both modes side by side: outside enterprise mode and in it (the ray
# engine's fusion), each in OUT/plain and OUT/enterprise (MODES picks them).
# Environment: RELEVANCE (default ../shared/relevance beside the repository),
# PIN (cores for taskset, e.g. "2,3"),
# BENCH_DATA (results go to $BENCH_DATA/results/relevance), LAYOUT: "given"
# (default) or "title-once", the same collection with each document's title
# given once (Cranfield's texts repeat their title line; most titled texts
# do not), written by relevance_title_once.py; its results go to
# .../relevance/title-once. A ranking change should hold on both layouts.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
BUILD="$(under_root "${1:-build-bench}")"
BIN="$BUILD/bin/relevance_bench"
REL="${RELEVANCE:-$ROOT/../shared/relevance}"
[ -d "$REL" ] || REL="$ROOT/../../shared/relevance"  # a worktree under wt/
COLLECTION="$REL/cranfield"
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}/results/relevance"
[ -x "$BIN" ] || { echo "missing $BIN: build the relevance_bench target first"; exit 1; }
[ -d "$COLLECTION/docs" ] || { echo "no relevance collection at $COLLECTION"; exit 1; }
case "${LAYOUT:-given}" in
  given) ;;
  title-once)
    OUT="$OUT/title-once"
    rm -rf "$OUT/collection"
    python3 "$ROOT/bench/relevance_title_once.py" "$COLLECTION" "$OUT/collection"
    COLLECTION="$OUT/collection" ;;
  *) echo "LAYOUT is given or title-once"; exit 1 ;;
esac
mkdir -p "$OUT"

# Each mode in its own folder: "plain" (the server outside enterprise mode)
# and "enterprise" (the same with the ray engine, as enterprise mode runs it).
for mode in ${MODES:-plain enterprise}; do
  dir="$OUT/$mode"
  mkdir -p "$dir"
  echo "== $mode; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  RELEVANCE_MODE="$mode" timeout 1200 ${PIN:+taskset -c "$PIN"} "$BIN" "$COLLECTION/docs" "$COLLECTION/queries.tsv" "$dir" \
    | tee "$dir/relevance_bench.txt"
  python3 "$REL/ir_eval.py" "$COLLECTION/qrels.tsv" "$dir/search.run" "$dir/stages.run" "$dir/core.run" --depth 100 \
    | tee "$dir/ir_eval.txt"
  python3 "$ROOT/bench/relevance_halves.py" "$REL/ir_eval.py" "$COLLECTION/qrels.tsv" "$COLLECTION/queries.tsv" \
    "$dir/search.run" "$dir/stages.run" "$dir/core.run" | tee "$dir/ir_eval_halves.txt"
done
if [ -f "$OUT/plain/search.run" ] && [ -f "$OUT/enterprise/search.run" ]; then
  echo "== GET /search side by side: outside enterprise mode, in it"
  python3 "$ROOT/bench/relevance_halves.py" "$REL/ir_eval.py" "$COLLECTION/qrels.tsv" "$COLLECTION/queries.tsv" \
    "$OUT/plain/search.run" "$OUT/enterprise/search.run" | tee "$OUT/side_by_side.txt"
fi
