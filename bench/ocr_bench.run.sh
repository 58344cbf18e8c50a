#!/usr/bin/env bash
# OCR benchmarks, in one run:
#   bash bench/ocr_bench.run.sh BUILD_DIR [BEFORE_BUILD_DIR]
# 0. The image OCR driver on a dense A4 page and on a drawing with angled
#    labels: time per page and characters read, Tesseract alone, the region
#    pass reading every region (as it was) and leaving out the letters of
#    words already read (as it is), in one process (ocr_bench --deskew).
#    With BEFORE_BUILD_DIR (a build of the previous commit), also zirn-read
#    of both builds on the same two images, alternating, pinned to one CPU
#    (PIN_CPU, default 2), REPEAT times (default 2). DESKEW_ONLY=1 stops
#    after this part.
# 1. ocr_bench: pages/s and character accuracy of our OCR on generated
#    300-dpi pages beside the `tesseract` program (Debian tesseract-ocr).
# 2. Ingest of a folder of generated scanned PDFs (one page each, a JPEG
#    scan) through zirn-server's POST /ingest: files/s, time until a word of
#    the scans is searchable, peak RSS of the server (VmHWM).
# 3. Recoll (Debian recollcmd) on the same folder with its OCR helper on
#    (pdfocr = 1, tesseract), when recollindex and tesseract are installed:
#    files/s, peak RSS of the largest process (GNU time), and whether a word
#    of the scans is found.
# Environment: BENCH_DATA (default ~/.cache/zirn-bench; results go to its
# results/), OCR_PAGES (default 8), SCANS (default 50), PORT (default 7899).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
BUILD="$(under_root "${1:-build-bench}")"
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}"
RES="$OUT/results"
BIN="$BUILD/bin/ocr_bench"
SERVER="$BUILD/bin/zirn-server"
PORT="${PORT:-7899}"
SCANS="${SCANS:-50}"
[ -x "$BIN" ] || { echo "missing $BIN: build the ocr_bench target first"; exit 1; }
[ "${DESKEW_ONLY:-0}" = 1 ] || [ -x "$SERVER" ] || { echo "missing $SERVER: build zirn-server first"; exit 1; }
command -v tesseract >/dev/null || { echo "needs the tesseract program (Debian package tesseract-ocr)"; exit 1; }
for tool in curl bc; do command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }; done
mkdir -p "$RES"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zirn-ocr-bench.XXXXXX")"
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
now() { date +%s.%N; }

PIN="${PIN_CPU:-2}"
taskset -c "$PIN" timeout 3600 "$BIN" --deskew --repeat "${REPEAT:-2}" | tee "$RES/ocr_deskew.txt"
if [ -n "${2:-}" ]; then
  BEFORE="$(under_root "$2")"
  [ -x "$BEFORE/bin/zirn-read" ] || { echo "missing $BEFORE/bin/zirn-read"; exit 1; }
  "$BIN" --write-deskew-images "$WORK/deskew"
  echo "== zirn-read, previous build against this one, pinned to CPU $PIN (load $(cut -d' ' -f1-3 /proc/loadavg))" \
    | tee -a "$RES/ocr_deskew.txt"
  for image in "$WORK"/deskew/*.png; do
    for run in $(seq 1 "${REPEAT:-2}"); do
      for which in before after; do
        build="$BUILD"; [ "$which" = before ] && build="$BEFORE"
        t0=$(now)
        length=$(taskset -c "$PIN" "$build/bin/zirn-read" "$image" | sed -n 's/^Length: \([0-9]*\) chars$/\1/p')
        t1=$(now)
        printf '%-28s run %s %-6s %8.2f s  %6s characters\n' "$(basename "$image" .png)" "$run" "$which" \
          "$(echo "$t1 - $t0" | bc)" "$length" | tee -a "$RES/ocr_deskew.txt"
      done
    done
  done
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$RES/ocr_deskew.txt"
fi
[ "${DESKEW_ONLY:-0}" = 1 ] && exit 0

timeout 3600 "$BIN" --pages "${OCR_PAGES:-8}" | tee "$RES/ocr_bench.txt"

echo
"$BIN" --make-pdfs "$WORK/scans" "$SCANS"
files=$(find "$WORK/scans" -type f | wc -l)
probe="manifest"  # one of the words drawn on the scans

echo "== ZIRN: POST /ingest of $files scanned PDFs (load $(cut -d' ' -f1-3 /proc/loadavg))"
ZIRN_DATA_DIR="$WORK/data" ZIRN_PORT="$PORT" "$SERVER" > "$WORK/server.log" 2>&1 &
PID=$!
await_health "http://127.0.0.1:$PORT"
kill -0 "$PID" 2>/dev/null || { echo "zirn-server exited (port $PORT taken?):"; cat "$WORK/server.log"; exit 1; }
t0=$(now)
curl -s -o "$WORK/ingest.json" -X POST -H 'Content-Type: application/json' \
  -d "{\"paths\": [\"$WORK/scans\"]}" "http://127.0.0.1:$PORT/ingest"
t1=$(now)
until curl -s "http://127.0.0.1:$PORT/search?q=$probe" | grep -q '"source"'; do
  sleep 0.1
  [ "$(echo "$(now) - $t0 > 600" | bc)" = 1 ] && { echo "not searchable after 600 s"; break; }
done
t2=$(now)
peak=$(awk '/^VmHWM/ {print $2}' "/proc/$PID/status")
ingest=$(echo "$t1 - $t0" | bc)
{
  echo "zirn   files=$files ingest_s=$(printf %.2f "$ingest") files_per_s=$(echo "scale=2; $files / $ingest" | bc)" \
       "searchable_s=$(printf %.2f "$(echo "$t2 - $t0" | bc)") peak_rss_mb=$((peak / 1024)) reply=$(cat "$WORK/ingest.json")"
} | tee "$RES/ocr_ingest.txt"
kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""

if ! command -v recollindex >/dev/null; then
  echo "recollindex not installed (Debian package recollcmd): no Recoll figures" | tee -a "$RES/ocr_ingest.txt"
  exit 0
fi
echo "== Recoll: recollindex with pdfocr = 1 (load $(cut -d' ' -f1-3 /proc/loadavg))"
mkdir -p "$WORK/recoll/conf" "$WORK/recoll/db"
printf 'topdirs = %s\ndbdir = %s\nloglevel = 2\nnoaspell = 1\npdfocr = 1\nocrprogs = tesseract\n' \
  "$WORK/scans" "$WORK/recoll/db" > "$WORK/recoll/conf/recoll.conf"
/usr/bin/time -f "%e %M" -o "$WORK/recoll/time" timeout 3600 recollindex -c "$WORK/recoll/conf" -z \
  > "$WORK/recoll/log" 2>&1 || true
read -r wall rss < <(tail -1 "$WORK/recoll/time")
found=$(recollq -c "$WORK/recoll/conf" -b "$probe" 2>/dev/null | grep -c "scan-" || true)
echo "recoll files=$files index_s=$wall files_per_s=$(echo "scale=2; $files / $wall" | bc)" \
     "peak_rss_mb_largest_process=$((rss / 1024)) files_found_by_a_scanned_word=$found" | tee -a "$RES/ocr_ingest.txt"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
