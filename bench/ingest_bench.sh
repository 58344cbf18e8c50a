#!/usr/bin/env bash
# Ingest speed and memory: zirn-server ingests the shared mixed folder (HTML,
# text, Markdown, PDF, e-mail, docx, odt, code) through POST /ingest; Recoll
# indexes the same folder the way ../shared/bench-anchors/run_anchors.sh runs
# it. Both are pinned to the same cores.
#   bash bench/ingest_bench.sh [BUILD_DIR]
# Environment:
#   BENCH_DATA  holds mixed/ from make_corpus.sh (default ~/.cache/zirn-bench)
#   BASE_BUILD  build folder of the previous version: measured first, in the
#               same run, so its figures can be read as ratios
#   CORES       taskset list for the servers and Recoll (default "0,1";
#               "" runs unpinned)
#   REPS        rounds of (previous, this build, Recoll); default 1
#   PORT        default 7898
#   SKIP_RECOLL=1  times ZIRN alone
#   RECOLL_TIMEOUT seconds Recoll may index (default 600; a loaded machine
#               may need more)
#   RSS_TRACE   a file: this build's memory of the last round, sampled every
#               100 ms ("<seconds since the ingest started> <VmRSS kB>
#               <RssAnon kB> <RssFile kB> <RSS kB of the server and its
#               workers> <their Pss kB>" per line)
# Per run: files/s, MB/s, time to the reply (wall) and to searchable, and
# peak memory. Documents are read in worker processes, so the server's own
# VmHWM no longer tells: the peak is the largest sum of the RSS of the
# server and every process below it (its reader workers), sampled every
# 100 ms, and so is Recoll's (recollindex and its filters); the Pss sums
# (shared pages shared out) are printed beside. For ZIRN also the server's
# VmHWM, the sampled peaks of its RssAnon and RssFile and both once the
# server idles after the ingest. Then a summary of every build beside
# Recoll: median wall time and peak tree RSS over the rounds and their ratios.
# Goal: at least 2x Recoll's files/s with a peak RSS at or under Recoll's.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
BUILD="$(under_root "${1:-build-bench}")"
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}"
MIXED="$OUT/mixed"
PORT="${PORT:-7898}"
CORES="${CORES-0,1}"
REPS="${REPS:-1}"
T="timeout ${RECOLL_TIMEOUT:-600}"

server_of() { echo "$1/bin/zirn-server"; }
[ -x "$(server_of "$BUILD")" ] || { echo "build zirn-server first (cmake --build $BUILD --target zirn-server)"; exit 1; }
if [ -n "${BASE_BUILD:-}" ]; then
  BASE_BUILD="$(under_root "$BASE_BUILD")"
  [ -x "$(server_of "$BASE_BUILD")" ] || { echo "no zirn-server in BASE_BUILD=$BASE_BUILD"; exit 1; }
fi
[ -d "$MIXED" ] || { echo "no mixed folder in $OUT: run BENCH_DATA=$OUT bash $ROOT/../shared/bench-anchors/make_corpus.sh"; exit 1; }

# Recoll and GNU time come from scripts/install-deps.sh.
for tool in curl bc python3; do command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }; done
pin=()
[ -n "$CORES" ] && pin=(taskset -c "$CORES")

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zirn-ingest-bench.XXXXXX")"
PID=""
SAMPLER=""
stop_server() {
  if [ -n "$SAMPLER" ]; then kill "$SAMPLER" 2>/dev/null || true; wait "$SAMPLER" 2>/dev/null || true; fi
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  SAMPLER=""
  PID=""
}
cleanup() {
  stop_server
  rm -rf "$WORK"
}
trap cleanup EXIT

files=$(find "$MIXED" -type f | wc -l)
mb=$(du -sm "$MIXED" | cut -f1)
now() { date +%s.%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
RESULTS="$WORK/results.tsv"  # label wall_s files_per_s searchable_s peak_rss_kB
: > "$RESULTS"

# A word of the folder's own text, to tell when it is searchable. Every
# stage reads its whole input: under pipefail, a reader that quits early
# (head, awk ... exit) kills its writer with SIGPIPE and, with set -e, the
# script, depending on which side wins the race.
first_txt="$(find "$MIXED" -name '*.txt' -type f | sort | sed -n 1p)"
probe=""
if [ -n "$first_txt" ]; then
  probe="$(tr -cs 'A-Za-z' '\n' < "$first_txt" | awk 'probe == "" && length($0) >= 7 { probe = tolower($0) } END { print probe }')"
fi
probe="${probe:-function}"

# VmRSS, RssAnon (heap) and RssFile (mapped files) of the server, and the
# RSS and Pss sums of it and its workers, every 100 ms from the start of the
# ingest.
rss_of() {
  awk '/^VmRSS/ {rss = $2} /^RssAnon/ {anon = $2} /^RssFile/ {file = $2}
       END {if (rss != "") print rss, anon, file}' "/proc/$1/status" 2>/dev/null
}
sample_rss() {
  local t0 kb
  t0=$(now)
  while kb=$(rss_of "$1") && [ -n "$kb" ]; do
    echo "$(echo "$(now) - $t0" | bc) $kb $(tree_memory_kb "$1")"
    sleep 0.1
  done
}
# The RSS and Pss sums of the processes below PID (Recoll's indexer under
# GNU time, and its filters) every 100 ms, until killed.
sample_tree_below() {
  local kb
  while :; do
    kb=$(tree_memory_kb "$1" below)
    [ "$kb" != "0 0" ] && echo "$kb"
    sleep 0.1
  done
}
peak_of() {  # FILE COLUMN: the largest value of the column, in kB
  awk -v col="$2" '$col > peak {peak = $col} END {print peak + 0}' "$1"
}

# Returns once process $1 has used at most 0.1 s of CPU in 3 s (the server
# keeps a little housekeeping going even when idle), or after 300 s.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null; }
wait_idle() {
  local last ticks hz deadline=$((SECONDS + 300))
  hz=$(getconf CLK_TCK)
  last=$(cpu_ticks "$1")
  while [ "$SECONDS" -lt "$deadline" ]; do
    sleep 3
    ticks=$(cpu_ticks "$1")
    [ -z "$ticks" ] && return 0
    [ $(((ticks - last) * 10)) -le "$hz" ] && return 0
    last=$ticks
  done
  echo "   (still busy after 300 s)"
}

# ---- ZIRN ---------------------------------------------------------------------
run_zirn() {  # label build
  local label="$1" server
  server="$(server_of "$2")"
  rm -rf "$WORK/data"
  ZIRN_DATA_DIR="$WORK/data" ZIRN_PORT="$PORT" "${pin[@]}" "$server" > "$WORK/server.log" 2>&1 &
  PID=$!
  await_health "http://127.0.0.1:$PORT"
  # Another server already on the port would answer in its place.
  kill -0 "$PID" 2>/dev/null || { echo "zirn-server exited (port $PORT taken?):"; cat "$WORK/server.log"; exit 1; }
  sample_rss "$PID" > "$WORK/rss.tsv" &
  SAMPLER=$!

  echo "== $label (load $(load))"
  local start ingested searchable reply hits
  start=$(now)
  reply=$(curl -s --max-time 3600 -H 'Content-Type: application/json' \
    -d "{\"paths\": [\"$MIXED\"]}" "http://127.0.0.1:$PORT/ingest")
  ingested=$(now)
  for _ in $(seq 1 3000); do
    hits=$(curl -s "http://127.0.0.1:$PORT/search?q=$probe&top_k=1" |
      python3 -c 'import json,sys; print(len(json.load(sys.stdin).get("results", [])))' 2>/dev/null || echo 0)
    [ "$hits" -gt 0 ] && break
    sleep 0.1
  done
  searchable=$(now)
  local rss_kb ready_rss_kb idle_anon_kb idle_file_kb peak_anon_kb peak_file_kb idle
  ready_rss_kb=$(awk '/VmHWM/ {print $2}' "/proc/$PID/status")
  # The background re-index the ingest started belongs to its cost: the
  # peak is read once the server has used no CPU for 3 s (at most 300 s).
  wait_idle "$PID"
  idle=$(now)
  rss_kb=$(awk '/VmHWM/ {print $2}' "/proc/$PID/status")
  read -r _ idle_anon_kb idle_file_kb <<< "$(rss_of "$PID")"
  stop_server
  if [ -n "${RSS_TRACE:-}" ] && [ "$label" = "zirn" ]; then cp "$WORK/rss.tsv" "$RSS_TRACE"; fi

  echo "   reply: $reply"
  local zirn_files wall ready fps mbps
  zirn_files=$(echo "$reply" | python3 -c 'import json,sys; print(json.load(sys.stdin)["files"])')
  wall=$(echo "$ingested - $start" | bc)
  ready=$(echo "$searchable - $start" | bc)
  fps=$(echo "scale=1; $zirn_files / $wall" | bc)
  mbps=$(echo "scale=2; $mb / $wall" | bc)
  local tree_kb tree_pss_kb
  tree_kb=$(peak_of "$WORK/rss.tsv" 5)
  tree_pss_kb=$(peak_of "$WORK/rss.tsv" 6)
  echo "   ${label}_ingest files=$files files_ingested=$zirn_files MB=$mb wall_s=$wall files_per_s=$fps" \
       "MB_per_s=$mbps searchable_s=$ready idle_s=$(echo "$idle - $start" | bc)" \
       "peak_rss_with_workers_MB=$((tree_kb / 1024)) peak_pss_with_workers_MB=$((tree_pss_kb / 1024))" \
       "server_vmhwm_MB=$((rss_kb / 1024)) server_vmhwm_at_searchable_MB=$((ready_rss_kb / 1024))"
  read -r peak_anon_kb peak_file_kb <<< "$(awk '$3 > anon {anon = $3} $4 > file {file = $4}
                                               END {print anon + 0, file + 0}' "$WORK/rss.tsv")"
  echo "   ${label}_memory peak_anon_MB=$((peak_anon_kb / 1024)) peak_file_MB=$((peak_file_kb / 1024))" \
       "idle_anon_MB=$((idle_anon_kb / 1024)) idle_file_MB=$((idle_file_kb / 1024))"
  # A build that reads in-process has no workers: its tree is the server.
  [ "$tree_kb" -lt "$rss_kb" ] && tree_kb=$rss_kb
  printf '%s\t%s\t%s\t%s\t%s\n' "$label" "$wall" "$fps" "$ready" "$tree_kb" >> "$RESULTS"
}

# ---- Recoll -------------------------------------------------------------------
run_recoll() {
  local C="$WORK/recoll-conf" wall rss_kb fps mbps
  rm -rf "$C" "$WORK/recoll-db"
  mkdir -p "$C" "$WORK/recoll-db"
  printf 'topdirs = %s\ndbdir = %s\nloglevel = 2\nnoaspell = 1\n' "$MIXED" "$WORK/recoll-db" > "$C/recoll.conf"
  echo "== recoll (load $(load))"
  "${pin[@]}" /usr/bin/time -f "%e %M" -o "$WORK/recoll.time" $T recollindex -c "$C" -z > /dev/null 2>&1 &
  local indexing=$! sampling tree_kb tree_pss_kb
  sample_tree_below "$indexing" > "$WORK/recoll-rss.tsv" &
  sampling=$!
  wait "$indexing" || true
  kill "$sampling" 2>/dev/null || true
  wait "$sampling" 2>/dev/null || true
  # GNU time puts "Command exited with non-zero status N" before its figures
  # when recollindex fails or passes RECOLL_TIMEOUT.
  read -r wall rss_kb <<< "$(tail -n 1 "$WORK/recoll.time")"
  local ended=""
  grep -q 'non-zero status' "$WORK/recoll.time" && ended=" ($(head -n 1 "$WORK/recoll.time"): unfinished, files/s an upper bound)"
  tree_kb=$(peak_of "$WORK/recoll-rss.tsv" 1)
  tree_pss_kb=$(peak_of "$WORK/recoll-rss.tsv" 2)
  [ "$tree_kb" -lt "$rss_kb" ] && tree_kb=$rss_kb
  fps=$(echo "scale=1; $files / $wall" | bc)
  mbps=$(echo "scale=2; $mb / $wall" | bc)
  echo "   recoll_index files=$files MB=$mb wall_s=$wall files_per_s=$fps MB_per_s=$mbps" \
       "peak_rss_with_filters_MB=$((tree_kb / 1024)) peak_pss_with_filters_MB=$((tree_pss_kb / 1024))" \
       "largest_process_max_rss_MB=$((rss_kb / 1024))$ended"
  printf 'recoll\t%s\t%s\t\t%s\n' "$wall" "$fps" "$tree_kb" >> "$RESULTS"
}

with_recoll=0
if [ "${SKIP_RECOLL:-0}" != "1" ]; then
  if command -v recollindex >/dev/null && [ -x /usr/bin/time ]; then with_recoll=1
  else echo "recollindex or /usr/bin/time missing (bash scripts/install-deps.sh): no comparison"; fi
fi
echo "mixed folder: $files files, $mb MB; cores: ${CORES:-all}; load before: $(load)"
for _ in $(seq 1 "$REPS"); do
  if [ -n "${BASE_BUILD:-}" ]; then run_zirn previous "$BASE_BUILD"; fi
  run_zirn zirn "$BUILD"
  if [ "$with_recoll" = "1" ]; then run_recoll; fi
done
echo "load after: $(load)"

python3 - "$RESULTS" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, wall, fps, ready, rss_kb = line.rstrip("\n").split("\t")
    rows.setdefault(label, []).append((float(wall), float(fps), float(ready) if ready else None, int(rss_kb)))
med = {label: (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
               statistics.median(r[3] for r in runs) / 1024) for label, runs in rows.items()}
print(f"summary ({len(next(iter(rows.values())))} round(s), medians)")
print(f"   {'build':<9} {'wall_s':>8} {'files/s':>8} {'peak_tree_rss_MB':>17}")
for label in ("previous", "zirn", "recoll"):
    if label in med:
        wall, fps, rss = med[label]
        print(f"   {label:<9} {wall:>8.2f} {fps:>8.1f} {rss:>17.0f}")
def ratio(a, b):
    if a in med and b in med:
        print(f"ratio {a}/{b}: wall={med[a][0] / med[b][0]:.2f} files_per_s={med[a][1] / med[b][1]:.2f}"
              f" peak_rss={med[a][2] / med[b][2]:.2f}")
ratio("zirn", "previous")
ratio("zirn", "recoll")
ratio("previous", "recoll")
EOF
