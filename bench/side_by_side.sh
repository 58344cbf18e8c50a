#!/usr/bin/env bash
# Two builds' background CPU per change, measured at the same time, twice,
# with their cores swapped between the runs:
#   bash bench/side_by_side.sh REF_BUILD [BUILD]
# A shared machine's speed drifts from one minute to the next, and its cores
# need not run alike: a build measured after another, or always on the same
# cores, carries both into the ratio. Here both run `incremental_bench
# changes` at once, the previous one (REF_BUILD) on CORES_A and this one on
# CORES_B, then the other way round; the table gives each run's p50s and the
# geometric mean of the two ratios (this / previous).
# Environment:
#   BENCH_DATA      corpora and results (default ~/.cache/zirn-bench)
#   SIZE            corpus size (default 100k: chunks-100k.jsonl)
#   REPS            samples per change (default 5; at least 3: the first add of
#                   a run counts the whole corpus)
#   INCR_OPS        changes to measure (default: one file added, a one-file
#                   source removed, a folder refreshed with one edited file,
#                   files added in a row)
#   INCR_ROW        files added in a row (default 20)
#   INCR_KEEP_DATA  the stored corpus to start from (default BENCH_DATA/keepSIZE
#                   when it exists: see incremental_bench.cc)
#   CORES_A, CORES_B  the two core sets (default 4,5 and 6,7)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
REF="$(under_root "${1:?usage: side_by_side.sh REF_BUILD [BUILD]}")"
BUILD="$(under_root "${2:-build-bench}")"
for dir in REF BUILD; do
  [ -x "${!dir}/bin/incremental_bench" ] || { echo "missing ${!dir}/bin/incremental_bench"; exit 1; }
done
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}"
SIZE="${SIZE:-100k}"
CORPUS="$OUT/chunks-$SIZE.jsonl"
[ -f "$CORPUS" ] || { echo "missing $CORPUS: see bench/README.md"; exit 1; }
RES="$OUT/results"
mkdir -p "$RES"
export INCR_OPS="${INCR_OPS:-add_one_file,remove_one_file_source,refresh_one_edited_file,add_files_in_a_row}"
export INCR_ROW="${INCR_ROW:-20}"
if [ -z "${INCR_KEEP_DATA:-}" ] && [ -d "$OUT/keep$SIZE" ]; then export INCR_KEEP_DATA="$OUT/keep$SIZE"; fi
# The allocator as the server sets it up (this build does it itself; the environment wins).
export MALLOC_MMAP_THRESHOLD_="${MALLOC_MMAP_THRESHOLD_:-262144}" MALLOC_ARENA_MAX="${MALLOC_ARENA_MAX:-4}"
A="${CORES_A:-4,5}"
B="${CORES_B:-6,7}"
measure() {  # run ref_cores this_cores
  echo "   run $1: previous on $2, this on $3 (load $(cut -d' ' -f1-3 /proc/loadavg))"
  taskset -c "$2" "$REF/bin/incremental_bench" changes "$CORPUS" "${REPS:-5}" > "$RES/side_$1_previous.out" 2>&1 &
  local ref=$!
  taskset -c "$3" "$BUILD/bin/incremental_bench" changes "$CORPUS" "${REPS:-5}" > "$RES/side_$1_zirn.out" 2>&1 &
  local this=$!
  wait "$ref" || echo "   previous failed: see $RES/side_$1_previous.out"
  wait "$this" || echo "   this build failed: see $RES/side_$1_zirn.out"
}
measure 1 "$A" "$B"
measure 2 "$B" "$A"
echo "   load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$RES" <<'EOF'
import math, re, sys
res = sys.argv[1]

def p50s(path):
    found = {}
    for line in open(path, encoding="utf-8", errors="replace"):
        op = re.search(r"^incr_op\top=(\w+)\t", line)
        cpu = re.search(r"\tbackground_cpu_p50_s=([0-9.]+)", line)
        if op and cpu:
            found[op.group(1)] = float(cpu.group(1))
    return found

runs = [(p50s(f"{res}/side_{n}_previous.out"), p50s(f"{res}/side_{n}_zirn.out")) for n in (1, 2)]
print(f"{'background CPU s, p50':32}{'run 1 prev / this':>20}{'run 2 prev / this':>20}{'this / prev':>14}")
for op in runs[0][0]:
    pairs = [(prev.get(op), this.get(op)) for prev, this in runs]
    cells = "".join(f"{'-' if p is None else f'{p:.2f}'} / {'-' if t is None else f'{t:.2f}'}".rjust(20) for p, t in pairs)
    ratios = [t / p for p, t in pairs if p and t]
    mean = math.exp(sum(map(math.log, ratios)) / len(ratios)) if ratios else None
    print(f"{op:32}{cells}{'-' if mean is None else f'{mean:.2f}':>14}")
EOF
