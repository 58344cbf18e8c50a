#!/usr/bin/env bash
# Document readers beside Recoll, in one run:
#   bash bench/readers_bench.run.sh BUILD_DIR
# 1. readers_bench: read_file over the anchors' mixed folder, files/s and
#    MB/s per format and per folder, and read_pdf beside pdftotext.
# 2. recollindex on each folder of the mixed folder (default configuration,
#    aspell off, a private configuration and index per folder), as the
#    anchors measure it.
# Environment: BENCH_DATA (default ~/.cache/zirn-bench, must hold mixed/),
# THREADS (readers_bench threads, default 1), PDF_REPEATS (default 3).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
BUILD="$(under_root "${1:-build-bench}")"
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}"
MIXED="$OUT/mixed"
RES="$OUT/results"
BIN="$BUILD/bin/readers_bench"
[ -x "$BIN" ] || { echo "missing $BIN: build the readers_bench target first"; exit 1; }
[ -d "$MIXED" ] || { echo "no $MIXED: run BENCH_DATA=$OUT bash ../shared/bench-anchors/make_corpus.sh"; exit 1; }
mkdir -p "$RES"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
timeout 900 "$BIN" "$MIXED" --threads "${THREADS:-1}" --pdf-repeats "${PDF_REPEATS:-3}" | tee "$RES/readers_bench.txt"

if ! command -v recollindex >/dev/null; then
  echo "recollindex not installed (Debian package recollcmd): no Recoll figures"
  exit 0
fi
echo
echo "Recoll, one folder at a time (recollindex -z, wall time):"
S="$(mktemp -d)"
trap 'rm -rf "$S"' EXIT
: > "$RES/readers_recoll_by_folder.txt"
for d in $(ls "$MIXED"); do
  rm -rf "$S/conf" "$S/db"; mkdir -p "$S/conf" "$S/db"
  printf 'topdirs = %s\ndbdir = %s\nloglevel = 2\nnoaspell = 1\n' "$MIXED/$d" "$S/db" > "$S/conf/recoll.conf"
  n=$(find "$MIXED/$d" -type f | wc -l); kb=$(du -sk "$MIXED/$d" | cut -f1)
  /usr/bin/time -f "%e" -o "$S/t" timeout 600 recollindex -c "$S/conf" -z >/dev/null 2>&1 || true
  e=$(tail -1 "$S/t")
  printf '%-18s files=%-5s MB=%-6s wall_s=%-7s files_per_s=%-7s MB_per_s=%s\n' "$d" "$n" \
    "$(echo "scale=1;$kb/1024" | bc)" "$e" "$(echo "scale=1;$n/$e" | bc)" "$(echo "scale=2;$kb/1024/$e" | bc)" \
    | tee -a "$RES/readers_recoll_by_folder.txt"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
