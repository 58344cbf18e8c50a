#!/usr/bin/env bash
# HTTP load on GET /search: zirn-server on the 100k-chunk benchmark corpus,
# driven by wrk with the 200 benchmark queries (20 s, 64 connections, loopback).
#   bash bench/http_load.sh BUILD_DIR
# Environment: BENCH_DATA (default ~/.cache/zirn-bench), PORT (default 7899),
# DURATION (20s), CONNECTIONS (64), THREADS (2), SERVER_CPUS (e.g. "0,1" to pin
# the server to two cores), WRK_CPUS (e.g. "4,5": keep the load generator off
# the server's cores).
# Runs twice: without the retrieval cache (every search retrieves) and with
# the default cache. Target: >= 2,000 requests/s on 2 cores, p99 < 100 ms;
# /search p50 within 1 ms of the core index's retrieve p50.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-build-bench}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}"
PORT="${PORT:-7899}"
DURATION="${DURATION:-20s}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-2}"
SERVER="$BUILD/bin/zirn-server"
HELPER="$BUILD/bin/server_bench"
DATA="$OUT/server-100k"

[ -x "$SERVER" ] && [ -x "$HELPER" ] || { echo "build zirn-server and server_bench first"; exit 1; }
[ -f "$OUT/chunks-100k.jsonl" ] && [ -f "$OUT/queries.tsv" ] || {
  echo "no benchmark corpus in $OUT: run BENCH_DATA=$OUT bash ../shared/bench-anchors/make_corpus.sh"; exit 1; }
command -v wrk >/dev/null || { sudo apt-get install -y wrk || apt-get install -y wrk; }

if [ ! -f "$DATA/corpus.db" ]; then
  mkdir -p "$DATA"
  "$HELPER" load "$DATA" "$OUT/chunks-100k.jsonl"
fi

LUA="$(mktemp --suffix=.lua)"
PID=""
trap 'rm -f "$LUA"; [ -n "$PID" ] && kill $PID 2>/dev/null || true' EXIT
python3 - "$OUT/queries.tsv" > "$LUA" <<'PY'
import sys, urllib.parse
qs = [l.rstrip("\n").split("\t", 1)[1] for l in open(sys.argv[1]) if "\t" in l]
print("local paths = {")
for q in qs:
    print('  "/search?q=%s",' % urllib.parse.quote(q))
print("}")
print("local i = 0")
print("request = function() i = i % #paths + 1; return wrk.format('GET', paths[i]) end")
PY

# Starts the server with $1 retrievals cached and waits for the built index.
start_server() {
  ZIRN_SEARCH_CACHE="$1" ZIRN_DATA_DIR="$DATA" ZIRN_PORT="$PORT" ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} \
    "$SERVER" > "$OUT/server-load.log" 2>&1 &
  PID=$!
  for _ in $(seq 1 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/health")" = "200" ] && break
    sleep 0.5
  done
  for _ in $(seq 1 600); do
    curl -s "http://127.0.0.1:$PORT/health" | grep -q '"indexing"' || break
    sleep 0.5
  done
}

stop_server() {
  kill "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  PID=""
}

drive() {
  echo "== wrk, $1: $DURATION, $CONNECTIONS connections, $THREADS threads"
  ${WRK_CPUS:+taskset -c "$WRK_CPUS"} wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s "$LUA" "http://127.0.0.1:$PORT"
}

# Every search retrieves: the cost of the whole pipeline.
start_server 0
drive "no retrieval cache"
echo "== p50, one query at a time, no retrieval cache"
"$HELPER" p50 "$DATA" "$OUT/queries.tsv" "http://127.0.0.1:$PORT"
stop_server

# As served by default: repeated searches reuse their retrieval.
start_server "${ZIRN_SEARCH_CACHE:-1024}"
drive "retrieval cache of ${ZIRN_SEARCH_CACHE:-1024}"
stop_server
