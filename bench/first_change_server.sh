#!/usr/bin/env bash
# What the first one-file add costs a served corpus: right after the ingest
# of the mixed folder, after a clean stop and start, and the second add
# after each, in background CPU seconds of the server process (from the
# call until it has used no CPU for 3 s and /health no longer says
# "indexing") and the time until its POST /ingest answered, and its peak
# RSS (the server's VmHWM; its reader workers are not counted here).
#   BASE_BUILD=<previous build dir> bash bench/first_change_server.sh [BUILD_DIR]
# Environment: CORES (default 0,1; empty: not pinned), PORT (7899),
# BENCH_DATA (~/.cache/zirn-bench, which holds mixed/), SERVER_LOG (a file
# that gets the servers' console), ADD_SUFFIX (txt, read in the server's
# process; html makes each added file one that a reader worker reads).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
BUILD="$(under_root "${1:-build-bench}")"
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}"
MIXED="$OUT/mixed"
PORT="${PORT:-7899}"
CORES="${CORES-0,1}"
pin=()
[ -n "$CORES" ] && pin=(taskset -c "$CORES")
[ -d "$MIXED" ] || { echo "no mixed folder in $OUT"; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zirn-first-change.XXXXXX")"
PID=""
stop_server() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  PID=""
}
trap 'stop_server; [ -n "${SERVER_LOG:-}" ] && cp "$WORK/server.log" "$SERVER_LOG"; rm -rf "$WORK"' EXIT

hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
wait_idle() {  # until 3 s without CPU and not "indexing" (at most 600 s)
  local last ticks deadline=$((SECONDS + 600))
  last=$(cpu_ticks "$PID")
  while [ "$SECONDS" -lt "$deadline" ]; do
    sleep 3
    ticks=$(cpu_ticks "$PID")
    if [ $(((ticks - last) * 10)) -le "$hz" ] && ! curl -s "http://127.0.0.1:$PORT/health" | grep -q '"indexing"'; then
      return 0
    fi
    last=$ticks
  done
  echo "   (still busy after 600 s)"
}
start_server() {  # build
  ZIRN_DATA_DIR="$WORK/data" ZIRN_PORT="$PORT" "${pin[@]}" "$1/bin/zirn-server" >> "$WORK/server.log" 2>&1 &
  PID=$!
  await_health "http://127.0.0.1:$PORT"
  kill -0 "$PID" 2>/dev/null || { echo "zirn-server exited:"; cat "$WORK/server.log"; exit 1; }
  wait_idle
}
# One new file of text from the folder, under a name of its own, with the
# suffix ADD_SUFFIX.
add_file() {  # name -> "<background CPU seconds>/<ms until the reply>"
  local file="$WORK/add/$1.${ADD_SUFFIX:-txt}" before after reply_s
  mkdir -p "$WORK/add"
  find "$MIXED" -name '*.txt' -type f | sort | sed -n "$((${#1} + 3))p" | xargs cat | head -c 20000 > "$file"
  echo "$1 $1 $1" >> "$file"
  before=$(cpu_ticks "$PID")
  reply_s=$(curl -s -o /dev/null -w '%{time_total}' --max-time 600 -H 'Content-Type: application/json' \
    -d "{\"paths\": [\"$file\"]}" "http://127.0.0.1:$PORT/ingest")
  wait_idle
  after=$(cpu_ticks "$PID")
  # The 3 s of quiet wait_idle ends with are no CPU; the change's cost is the rest.
  echo "$(echo "scale=2; ($after - $before) / $hz" | bc)/$(echo "$reply_s * 1000 / 1" | bc)"
}
peak_mb() { awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$PID/status"; }

run() {  # label build
  local label="$1" build="$2" ingest first second restarted again
  rm -rf "$WORK/data" "$WORK/add"
  echo "== $label (load $(load))"
  start_server "$build"
  local before
  before=$(cpu_ticks "$PID")
  curl -s --max-time 3600 -H 'Content-Type: application/json' -d "{\"paths\": [\"$MIXED\"]}" \
    "http://127.0.0.1:$PORT/ingest" > /dev/null
  wait_idle
  ingest=$(echo "scale=1; ($(cpu_ticks "$PID") - $before) / $hz" | bc)
  local ingest_peak
  ingest_peak=$(peak_mb)
  first=$(add_file firstadd)
  second=$(add_file secondadd)
  local added_peak
  added_peak=$(peak_mb)
  stop_server
  start_server "$build"
  restarted=$(add_file restartadd)
  again=$(add_file restartagain)
  local restart_peak
  restart_peak=$(peak_mb)
  stop_server
  local saved
  saved=$(du -sm "$WORK/data" | cut -f1)
  printf '%s\tingest_cpu_s=%s\tingest_peak_MB=%s\tfirst_add_cpu_s/reply_ms=%s\tsecond_add=%s\tpeak_MB=%s\tafter_restart_first=%s\tsecond=%s\tpeak_MB=%s\tdata_MB=%s\tload=%s\n' \
    "$label" "$ingest" "$ingest_peak" "$first" "$second" "$added_peak" "$restarted" "$again" "$restart_peak" \
    "$saved" "$(load)"
}

if [ -n "${BASE_BUILD:-}" ]; then
  BASE_BUILD="$(under_root "$BASE_BUILD")"
  run base "$BASE_BUILD"
fi
run this "$BUILD"
