#!/usr/bin/env bash
# Ingest speed: zirn-server ingests the shared mixed folder (HTML, text,
# Markdown, PDF, e-mail, docx, odt, code) through POST /ingest; Recoll indexes
# the same folder the way ../shared/bench-anchors/run_anchors.sh runs it.
#   bash bench/ingest_bench.sh [BUILD_DIR]
# Environment: BENCH_DATA (default ~/.cache/zirn-bench, holding mixed/ from
# make_corpus.sh), PORT (default 7898), SKIP_RECOLL=1 to time ZIRN alone,
# RSS_TRACE=<file> to keep the server's memory sampled every 100 ms
# ("<seconds since the ingest started> <VmRSS kB> <RssAnon kB> <RssFile kB>"
# per line).
# Reports files/s, MB/s, time to searchable and peak RSS of both, and the
# ZIRN/Recoll ratio; for ZIRN also the peak of RssAnon and RssFile (as
# sampled) and both once the ingest is done and the server idles.
# Goal: at least 2x Recoll's files/s and MB/s with a peak RSS under
# Recoll's (~400 MB).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-build-bench}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}"
MIXED="$OUT/mixed"
PORT="${PORT:-7898}"
SERVER="$BUILD/bin/zirn-server"
T="timeout 600"

[ -x "$SERVER" ] || { echo "build zirn-server first (cmake --build $BUILD --target zirn-server)"; exit 1; }
[ -d "$MIXED" ] || { echo "no mixed folder in $OUT: run BENCH_DATA=$OUT bash $ROOT/../shared/bench-anchors/make_corpus.sh"; exit 1; }
for tool in curl bc python3; do command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }; done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zirn-ingest-bench.XXXXXX")"
PID=""
SAMPLER=""
cleanup() {
  if [ -n "$SAMPLER" ]; then kill "$SAMPLER" 2>/dev/null || true; wait "$SAMPLER" 2>/dev/null || true; fi
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

files=$(find "$MIXED" -type f | wc -l)
mb=$(du -sm "$MIXED" | cut -f1)
now() { date +%s.%N; }

# ---- ZIRN ---------------------------------------------------------------------
ZIRN_DATA_DIR="$WORK/data" ZIRN_PORT="$PORT" "$SERVER" > "$WORK/server.log" 2>&1 &
PID=$!
for _ in $(seq 1 600); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/health")" = "200" ] && break
  sleep 0.2
done
# Another server already on the port would answer in its place.
kill -0 "$PID" 2>/dev/null || { echo "zirn-server exited (port $PORT taken?):"; cat "$WORK/server.log"; exit 1; }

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

# VmRSS, RssAnon (heap) and RssFile (mapped files) of the server every
# 100 ms, from the start of the ingest.
rss_of() {
  awk '/^VmRSS/ {rss = $2} /^RssAnon/ {anon = $2} /^RssFile/ {file = $2}
       END {if (rss != "") print rss, anon, file}' "/proc/$1/status" 2>/dev/null
}
sample_rss() {
  local t0 kb
  t0=$(now)
  while kb=$(rss_of "$1") && [ -n "$kb" ]; do
    echo "$(echo "$(now) - $t0" | bc) $kb"
    sleep 0.1
  done
}
sample_rss "$PID" > "$WORK/rss.tsv" &
SAMPLER=$!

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
zirn_rss_kb=$(awk '/VmHWM/ {print $2}' "/proc/$PID/status")
read -r _ idle_anon_kb idle_file_kb <<< "$(rss_of "$PID")"
kill "$SAMPLER" 2>/dev/null || true; wait "$SAMPLER" 2>/dev/null || true; SAMPLER=""
kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""
if [ -n "${RSS_TRACE:-}" ]; then cp "$WORK/rss.tsv" "$RSS_TRACE"; fi

echo "zirn reply: $reply"
zirn_files=$(echo "$reply" | python3 -c 'import json,sys; print(json.load(sys.stdin)["files"])')
zirn_wall=$(echo "$ingested - $start" | bc)
zirn_ready=$(echo "$searchable - $start" | bc)
zirn_fps=$(echo "scale=1; $zirn_files / $zirn_wall" | bc)
zirn_mbps=$(echo "scale=2; $mb / $zirn_wall" | bc)
echo "zirn_ingest files=$files files_ingested=$zirn_files MB=$mb wall_s=$zirn_wall files_per_s=$zirn_fps" \
     "MB_per_s=$zirn_mbps searchable_s=$zirn_ready peak_rss_MB=$((zirn_rss_kb / 1024))"
read -r peak_anon_kb peak_file_kb <<< "$(awk '$3 > anon {anon = $3} $4 > file {file = $4}
                                             END {print anon + 0, file + 0}' "$WORK/rss.tsv")"
echo "zirn_memory peak_anon_MB=$((peak_anon_kb / 1024)) peak_file_MB=$((peak_file_kb / 1024))" \
     "idle_anon_MB=$((idle_anon_kb / 1024)) idle_file_MB=$((idle_file_kb / 1024))"

[ "${SKIP_RECOLL:-0}" = "1" ] && exit 0
command -v recollindex >/dev/null || { echo "recollindex missing: no comparison"; exit 0; }

# ---- Recoll -------------------------------------------------------------------
C="$WORK/recoll-conf"
mkdir -p "$C" "$WORK/recoll-db"
printf 'topdirs = %s\ndbdir = %s\nloglevel = 2\nnoaspell = 1\n' "$MIXED" "$WORK/recoll-db" > "$C/recoll.conf"
/usr/bin/time -f "%e %M" -o "$WORK/recoll.time" $T recollindex -c "$C" -z > /dev/null 2>&1
read -r recoll_wall recoll_rss_kb < "$WORK/recoll.time"
recoll_fps=$(echo "scale=1; $files / $recoll_wall" | bc)
recoll_mbps=$(echo "scale=2; $mb / $recoll_wall" | bc)
echo "recoll_index files=$files MB=$mb wall_s=$recoll_wall files_per_s=$recoll_fps MB_per_s=$recoll_mbps" \
     "peak_rss_MB=$((recoll_rss_kb / 1024))"
echo "ratio zirn/recoll: files_per_s=$(echo "scale=2; $zirn_fps / $recoll_fps" | bc)" \
     "MB_per_s=$(echo "scale=2; $zirn_mbps / $recoll_mbps" | bc)" \
     "peak_rss=$(echo "scale=2; $zirn_rss_kb / $recoll_rss_kb" | bc)"
