#!/usr/bin/env bash
# What a change costs beside a full rebuild, in one run:
#   bash bench/incremental_bench.run.sh BUILD_DIR
# For each size of SIZES ("100k", "1m"): incremental_bench build (the whole
# core index with every ranking stage) and incremental_bench changes (one
# file added, 100 files added, a one-file source removed, a folder refreshed
# with one edited file, beside a full rebuild), each under /usr/bin/time and
# pinned to the cores of CORES (default "0,1": the 2-core CI machine); then
# incremental_bench engine (the core index's own share of the same changes).
# Environment:
#   BENCH_DATA  corpora and results (default ~/.cache/zirn-bench)
#   SIZES       default "100k"
#   REPS        samples per change (default 10; 100 files: REPS / 4)
#   MODES       which of "build changes engine" to run (default all three)
#   REF_BUILD   build folder of the previous version (its bin/incremental_bench,
#               built from this same bench source): measured first, same run
#   BIG_LOCK    a lock file: 1m runs take it with flock (one at a time on a
#               shared machine)
#   INCR_KEEP_DATA, INCR_QUIET, INCR_OPS, INCR_CHECK_GRAPH  passed to
#               `changes` (see the header of incremental_bench.cc): at 1M,
#               store the corpus once and time the calls without a settle
#               between samples; check the graph against a whole build
# Per change the table gives the call's time (p50), the peak RSS during it,
# and from its return until the background is done the CPU seconds of every
# thread (the core index's rebuild and the term graph; p50, and for the adds
# in a row the mean, which holds the whole rebuilds they earned) and the
# graph's share.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
BUILD="$(under_root "${1:-build-bench}")"
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}"
RES="$OUT/results"
SIZES="${SIZES:-100k}"
REPS="${REPS:-10}"
CORES="${CORES:-0,1}"
BIN="$BUILD/bin/incremental_bench"
[ -x "$BIN" ] || { echo "missing $BIN: build the incremental_bench target first"; exit 1; }
mkdir -p "$RES"

MODES="${MODES:-build changes engine}"
# The allocator as the server sets it up, for a previous build too (this
# one sets it up itself; the environment wins).
export MALLOC_MMAP_THRESHOLD_="${MALLOC_MMAP_THRESHOLD_:-262144}" MALLOC_ARENA_MAX="${MALLOC_ARENA_MAX:-4}"

run() {  # label binary mode corpus size
  local label="$1" bin="$2" mode="$3" corpus="$4" size="$5"
  case " $MODES " in *" $mode "*) ;; *) return 0 ;; esac
  local base="$RES/incr_${label}_${mode}_${size}"
  local cmd=(taskset -c "$CORES" /usr/bin/time -v -o "$base.time" timeout 7200 "$bin" "$mode" "$corpus" "$REPS")
  if [ "$size" = "1m" ] && [ -n "${BIG_LOCK:-}" ]; then cmd=(flock "$BIG_LOCK" "${cmd[@]}"); fi
  echo "   $label $mode (load $(cut -d' ' -f1-3 /proc/loadavg))"
  "${cmd[@]}" > "$base.out" 2> "$base.err" || echo "   $label $mode failed: see $base.err"
}

for size in $SIZES; do
  corpus="$OUT/chunks-$size.jsonl"
  [ -f "$corpus" ] || { echo "skipping $size: no $corpus"; continue; }
  echo "== $size: changes beside a full rebuild"
  labels="zirn"
  if [ -n "${REF_BUILD:-}" ] && [ -x "$REF_BUILD/bin/incremental_bench" ]; then
    labels="previous zirn"
    run previous "$REF_BUILD/bin/incremental_bench" build "$corpus" "$size"
    run previous "$REF_BUILD/bin/incremental_bench" changes "$corpus" "$size"
    run previous "$REF_BUILD/bin/incremental_bench" engine "$corpus" "$size"
  fi
  run zirn "$BIN" build "$corpus" "$size"
  run zirn "$BIN" changes "$corpus" "$size"
  run zirn "$BIN" engine "$corpus" "$size"
  echo "   load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 - "$RES" "$size" $labels <<'EOF'
import re, sys
res, size, labels = sys.argv[1], sys.argv[2], sys.argv[3:]

def read(path):
    try:
        return open(path, encoding="utf-8").read()
    except OSError:
        return ""

def value(text, label, key, op=None):
    for line in text.splitlines():
        if not line.startswith(label + "\t") or (op and f"\top={op}\t" not in line + "\t"):
            continue
        m = re.search(rf"\b{key}=([0-9.]+)", line)
        if m:
            return float(m.group(1))
    return None

def peak_gb(path):
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", read(path))
    return int(m.group(1)) / 1024 / 1024 if m else None

def fmt(v, unit=""):
    return "-" if v is None else (f"{v:,.0f}{unit}" if v >= 100 else f"{v:.1f}{unit}")

rows = [("full rebuild (core, stages, widener)", "incr_full_rebuild", None, "call_ms")] + [
    (name, "incr_op", op, "p50_ms") for name, op in [
        ("add one file (10 chunks)", "add_one_file"), ("add 100 files", "add_100_files"),
        ("remove a one-file source", "remove_one_file_source"),
        ("refresh, one edited file", "refresh_one_edited_file"),
        ("one-file adds in a row (bg: mean)", "add_files_in_a_row")]]
head = f"{'':40}" + "".join(f"{l + ' ms':>14}{l + ' peak MB':>16}{l + ' bg cpu s':>16}{l + ' graph cpu s':>18}"
                             for l in labels)
print(head)
for name, label, op, key in rows:
    line = f"{name:40}"
    for l in labels:
        text = read(f"{res}/incr_{l}_changes_{size}.out")
        peak = value(text, label, "peak_rss_MB", op)
        bg_key = "background_cpu_mean_s" if op == "add_files_in_a_row" else "background_cpu_p50_s"
        bg = value(text, label, bg_key, op) if op else value(text, label, "cpu_s", op)
        graph = value(text, label, "graph_cpu_p50_s", op) if op else None
        line += f"{fmt(value(text, label, key, op)):>14}{fmt(peak):>16}{fmt(bg):>16}{fmt(graph):>18}"
    print(line)
for l in labels:
    text = read(f"{res}/incr_{l}_changes_{size}.out")
    for line in text.splitlines():
        if line.startswith(("incr_graph\t", "incr_counts\t")):
            print(f"{l}: {line}")
print(f"{'core index alone (update_index), p50':40}" + "".join(f"{l + ' ms':>16}" for l in labels))
for files in (1, 100):
    for op in ("add", "replace", "remove"):
        line = f"{op + f' {files} file(s)':40}"
        for l in labels:
            text = read(f"{res}/incr_{l}_engine_{size}.out")
            got = [float(m.group(1)) for m in re.finditer(
                rf"^incr_engine\top={op}\tfiles={files}\t.*?\bp50_ms=([0-9.]+)", text, re.M)]
            line += f"{fmt(got[0] if got else None):>16}"
        print(line)
for l in labels:
    out = read(f"{res}/incr_{l}_build_{size}.out")
    print(f"{l}: whole core index with every ranking stage: "
          f"{fmt(value(out, 'incr_build', 'index_corpus_s'))} s wall, {fmt(value(out, 'incr_build', 'cpu_s'))} s CPU, "
          f"peak RSS {fmt(peak_gb(f'{res}/incr_{l}_build_{size}.time'))} GB "
          f"(texts loaded: {fmt(value(out, 'incr_build', 'rss_after_load_MB'))} MB)")
EOF
done
