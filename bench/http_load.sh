#!/usr/bin/env bash
# HTTP load on GET /search: zirn-server on the 100k-chunk benchmark corpus,
# driven by wrk with the 200 benchmark queries (20 s, 64 connections, loopback).
#   bash bench/http_load.sh BUILD_DIR
# Environment: BENCH_DATA (default ~/.cache/zirn-bench), PORT (default 7899),
# DURATION (20s), CONNECTIONS (64), THREADS (2), SERVER_CPUS (e.g. "0,1" to pin
# the server to two cores), WRK_CPUS (e.g. "4,5": keep the load generator off
# the server's cores).
# Three runs:
#   1. no retrieval cache: every search retrieves. The headline, what users
#      get for queries nobody asked before. Target: >= 2,000 requests/s on 2
#      cores, p99 < 100 ms; /search p50 within 1 ms of the core index's
#      retrieve p50.
#   2. a stream that never repeats (each query crossed with two words of
#      other queries, every wrk thread its own share), without and then with
#      the default cache: the cost of the cache on misses is the difference.
#   3. default cache, the same 200 queries in a loop: nearly every request is
#      a hit; shows what the cache saves, not what a new query costs.
# Then the enterprise run, on a copy of the same corpus with the same
# settings (no retrieval cache), /search with an API key: the enterprise
# layer's cost (the same routes on the core index with and without it,
# alternated; target < 5% throughput loss), and zirn-server in enterprise
# mode, whose searches go through the ray engine, against the open server:
# /search throughput and p50/p95, and the ray engine's own time per ray.
# ENTERPRISE=0 skips it; ENTERPRISE_ONLY=1 runs only it. HEADLINE_ONLY=1 runs
# the headline and its p50 alone (two builds side by side in one sitting).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
BUILD="$(under_root "${1:-build-bench}")"
OUT="${BENCH_DATA:-$HOME/.cache/zirn-bench}"
PORT="${PORT:-7899}"
DURATION="${DURATION:-20s}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-2}"
SERVER="$BUILD/bin/zirn-server"
HELPER="$BUILD/bin/server_bench"
ENT_HELPER="$BUILD/bin/enterprise_bench"
DATA="$OUT/server-100k"

[ -x "$SERVER" ] && [ -x "$HELPER" ] || { echo "build zirn-server and server_bench first"; exit 1; }
[ -f "$OUT/chunks-100k.jsonl" ] && [ -f "$OUT/queries.tsv" ] || {
  echo "no benchmark corpus in $OUT: run BENCH_DATA=$OUT bash ../shared/bench-anchors/make_corpus.sh"; exit 1; }
if ! command -v wrk >/dev/null; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y wrk; else sudo apt-get install -y wrk; fi
fi

if [ ! -f "$DATA/corpus.db" ]; then
  mkdir -p "$DATA"
  "$HELPER" load "$DATA" "$OUT/chunks-100k.jsonl"
fi

LUA="$(mktemp --suffix=.lua)"
FRESH="$(mktemp --suffix=.lua)"
PID=""
trap 'rm -f "$LUA" "$FRESH"; [ -n "$PID" ] && kill $PID 2>/dev/null || true' EXIT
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
# Never repeats within a run, across all wrk threads: request k of the whole
# run is query a, a word b and a word c (k = a + Q*(b + W*c) for Q distinct
# queries and W distinct words, the first words of the queries: Q*W*W
# requests before the first repeat). Thread t of THREADS sends k = t,
# t + THREADS, t + 2*THREADS, ..., so no two threads send the same k.
python3 - "$OUT/queries.tsv" "$THREADS" > "$FRESH" <<'PY'
import sys, urllib.parse
qs = list(dict.fromkeys(l.rstrip("\n").split("\t", 1)[1] for l in open(sys.argv[1]) if "\t" in l))
words = list(dict.fromkeys(q.split()[0] for q in qs if q.split()))
print("local queries = {")
for q in qs:
    print('  "%s",' % urllib.parse.quote(q))
print("}")
print("local words = {")
for w in words:
    print('  "%s",' % urllib.parse.quote(w))
print("}")
print("local stride = %d" % int(sys.argv[2]))
print("local thread_no = 0")
print("setup = function(thread) thread:set('first', thread_no); thread_no = thread_no + 1 end")
print("local k = nil")
print("request = function()")
print("  if k == nil then k = first or 0 else k = k + stride end")
print("  local q = queries[k % #queries + 1]")
print("  local rest = math.floor(k / #queries)")
print("  local b = words[rest % #words + 1]")
print("  local c = words[math.floor(rest / #words) % #words + 1]")
print("  return wrk.format('GET', '/search?q=' .. q .. '+' .. b .. '+' .. c)")
print("end")
PY

# Starts the server with $1 retrievals cached and waits for the built index.
start_server() {
  ZIRN_SEARCH_CACHE="$1" ZIRN_DATA_DIR="$DATA" ZIRN_PORT="$PORT" ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} \
    "$SERVER" > "$OUT/server-load.log" 2>&1 &
  PID=$!
  await_health "http://127.0.0.1:$PORT" 600 0.5
}

stop_server() {
  kill "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  PID=""
}

# drive LABEL [wrk options...]; SCRIPT picks the request script (default: the 200 queries)
drive() {
  local label="$1"
  shift
  echo "== wrk, $label: $DURATION, $CONNECTIONS connections, $THREADS threads"
  ${WRK_CPUS:+taskset -c "$WRK_CPUS"} wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" -s "${SCRIPT:-$LUA}" \
    "http://127.0.0.1:$PORT" | tee "$OUT/wrk-last.log"
}

requests_per_second() { awk '/^Requests\/sec:/ {print $2}' "$OUT/wrk-last.log"; }

if [ "${ENTERPRISE_ONLY:-0}" != "1" ]; then
  # The headline: every search retrieves, the cost of the whole pipeline.
  start_server 0
  drive "HEADLINE, no retrieval cache"
  if [ "${HEADLINE_ONLY:-0}" = "1" ]; then
    echo "== p50, one query at a time, no retrieval cache"
    "$HELPER" p50 "$DATA" "$OUT/queries.tsv" "http://127.0.0.1:$PORT"
    stop_server
    exit 0
  fi
  # The never-repeating stream without the cache: its own cost, against which
  # the cached run below shows what the cache costs a miss.
  SCRIPT="$FRESH" drive "no retrieval cache, queries never repeat"
  echo "== p50, one query at a time, no retrieval cache"
  "$HELPER" p50 "$DATA" "$OUT/queries.tsv" "http://127.0.0.1:$PORT"
  stop_server

  # As served by default, first with queries that never repeat (every request
  # a cache miss), then with the 200 queries in a loop (nearly every one a hit).
  start_server "${ZIRN_SEARCH_CACHE:-1024}"
  SCRIPT="$FRESH" drive "retrieval cache of ${ZIRN_SEARCH_CACHE:-1024}, queries never repeat"
  drive "retrieval cache of ${ZIRN_SEARCH_CACHE:-1024}, 200 queries repeated (cache hits)"
  stop_server
fi

[ "${ENTERPRISE:-1}" = "0" ] && exit 0
[ -x "$ENT_HELPER" ] || { echo "build enterprise_bench for the enterprise run"; exit 1; }
ENT_DATA="$OUT/server-100k-enterprise"
BASE="http://127.0.0.1:$PORT"

# A fresh copy of the corpus: the accounts and audit rows stay out of $DATA.
fresh_enterprise_data() {
  rm -rf "$ENT_DATA"
  mkdir -p "$ENT_DATA"
  cp "$DATA/corpus.db" "$DATA/sources.json" "$ENT_DATA/"
}

wait_ready() {
  await_health "$BASE" 600 0.5
}

# Logs in as the first admin (password "bench") and makes an API key.
make_key() {
  local jar
  jar="$(mktemp)"
  curl -s -c "$jar" -H 'Content-Type: application/json' -d '{"username": "admin", "password": "bench"}' \
    "$BASE/admin/login" > /dev/null
  curl -s -b "$jar" -H 'Content-Type: application/json' -d '{"name": "bench"}' "$BASE/admin/api-keys" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["api_key"])'
  rm -f "$jar"
}

# helper_server open|enterprise: the same routes on the core index.
helper_server() {
  fresh_enterprise_data
  ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$ENT_HELPER" serve "$ENT_DATA" "$PORT" "$1" > "$OUT/server-load.log" 2>&1 &
  PID=$!
  wait_ready
}

echo "== enterprise layer: the same routes with and without it (core index, no cache), alternated"
declare -a OPEN_RATES=() ENT_RATES=()
for round in 1 2; do
  helper_server open
  drive "open, round $round"
  OPEN_RATES+=("$(requests_per_second)")
  stop_server
  helper_server enterprise
  KEY="$(make_key)"
  drive "enterprise layer with an API key, round $round" -H "X-API-Key: $KEY"
  ENT_RATES+=("$(requests_per_second)")
  stop_server
done
python3 - "${OPEN_RATES[@]}" "${ENT_RATES[@]}" <<'PY'
import sys
rates = [float(x) for x in sys.argv[1:]]
half = len(rates) // 2
open_rate, ent_rate = sum(rates[:half]) / half, sum(rates[half:]) / half
print(f"enterprise layer: open {open_rate:.0f} req/s, enterprise {ent_rate:.0f} req/s, "
      f"throughput loss {100 * (1 - ent_rate / open_rate):.1f}% (target < 5%)")
PY

echo "== zirn-server in enterprise mode: searches fused by the ray engine, against the open server"
start_server 0
echo "open server (core index):"
"$ENT_HELPER" latency "$BASE" "$OUT/queries.tsv"
drive "open server, core index"
CORE_RATE="$(requests_per_second)"
stop_server
fresh_enterprise_data
ZIRN_ENTERPRISE=1 ZIRN_HOST=127.0.0.1 ZIRN_ADMIN_PASSWORD=bench ZIRN_SEARCH_CACHE=0 ZIRN_DATA_DIR="$ENT_DATA" \
  ZIRN_PORT="$PORT" ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$SERVER" > "$OUT/server-load.log" 2>&1 &
PID=$!
wait_ready
KEY="$(make_key)"
for _ in $(seq 1 1200); do
  curl -s -H "X-API-Key: $KEY" "$BASE/admin/rt-stats" | grep -q '"enabled": true' && break
  sleep 0.5
done
echo "enterprise server (ray engine):"
"$ENT_HELPER" latency "$BASE" "$OUT/queries.tsv" "$KEY"
drive "enterprise server, ray engine, API key" -H "X-API-Key: $KEY"
RAY_RATE="$(requests_per_second)"
curl -s -H "X-API-Key: $KEY" "$BASE/admin/rt-stats" | python3 -c '
import json, sys
m = json.load(sys.stdin)
print("ray engine, mean per query over %d queries: anchors %.2f ms, ranked %.2f ms, keyword %.2f ms, fusion %.2f ms"
      % (m["query_count"], m["avg_bvh_ms"], m["avg_bm25_ms"], m["avg_keyword_ms"], m["avg_fusion_ms"]))'
stop_server
echo "ray engine path: $RAY_RATE req/s against the core path's $CORE_RATE req/s"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
