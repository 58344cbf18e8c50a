#!/usr/bin/env bash
# Plain text read in the server's own process against the same text read
# through a reader worker: two zirn-server builds ingest one folder of many
# small text files (POST /ingest), in alternate runs on the same cores.
#   bash bench/plain_text_bench.sh BUILD_DIR OTHER_BUILD_DIR
# OTHER_BUILD_DIR is a build of the same tree in which text goes through the
# workers too (read_in_process() in src/ingest/reader_pool.cc answering
# false); each folder needs bin/zirn-server and bin/zirn-read-worker.
# Environment: FILES (5000), FILE_BYTES (2000), REPS (5 runs of each),
# CORES (taskset list, default "0,1"; "" unpinned), PORT (7897).
# Prints, per run, the ingest's wall seconds and files/s; then the median
# of each build and their ratio, with the load average beside each run.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OTHER_BUILD_DIR"; exit 2; }
BUILD="$(under_root "$1")"
OTHER="$(under_root "$2")"
FILES="${FILES:-5000}"
FILE_BYTES="${FILE_BYTES:-2000}"
REPS="${REPS:-5}"
CORES="${CORES-0,1}"
PORT="${PORT:-7897}"
for build in "$BUILD" "$OTHER"; do
  [ -x "$build/bin/zirn-server" ] || { echo "no zirn-server in $build"; exit 1; }
done
pin=()
[ -n "$CORES" ] && pin=(taskset -c "$CORES")

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zirn-plain-text.XXXXXX")"
PID=""
stop_server() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  PID=""
}
trap 'stop_server; rm -rf "$WORK"' EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }
now() { date +%s.%N; }

# FILES files of FILE_BYTES bytes of words, in folders of 100.
python3 - "$WORK/texts" "$FILES" "$FILE_BYTES" <<'EOF'
import os, random, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(3, 9))) for _ in range(5000)]
for index in range(count):
    folder = os.path.join(root, f'{index // 100:03d}')
    os.makedirs(folder, exist_ok=True)
    text = []
    length = 0
    while length < size:
        word = rng.choice(words)
        text.append(word)
        length += len(word) + 1
    with open(os.path.join(folder, f'note{index}.txt'), 'w') as out:
        out.write(' '.join(text)[:size] + '\n')
EOF

run() {  # label build -> "<wall_s>"
  rm -rf "$WORK/data"
  ZIRN_DATA_DIR="$WORK/data" ZIRN_PORT="$PORT" "${pin[@]}" "$2/bin/zirn-server" > "$WORK/server.log" 2>&1 &
  PID=$!
  await_health "http://127.0.0.1:$PORT"
  kill -0 "$PID" 2>/dev/null || { echo "zirn-server exited (port $PORT taken?):" >&2; cat "$WORK/server.log" >&2; exit 1; }
  local start end reply
  start=$(now)
  reply=$(curl -s --max-time 3600 -H 'Content-Type: application/json' -d "{\"paths\": [\"$WORK/texts\"]}" \
    "http://127.0.0.1:$PORT/ingest")
  end=$(now)
  stop_server
  local files wall
  files=$(echo "$reply" | python3 -c 'import json,sys; print(json.load(sys.stdin)["files"])')
  wall=$(echo "$end - $start" | bc)
  echo "   $1 files=$files wall_s=$wall files_per_s=$(echo "scale=1; $files / $wall" | bc) load=$(load)" >&2
  echo "$wall"
}

echo "folder: $FILES text files of $FILE_BYTES bytes; cores: ${CORES:-all}; load before: $(load)"
here=()
there=()
for _ in $(seq 1 "$REPS"); do
  here+=("$(run in_process "$BUILD")")
  there+=("$(run through_worker "$OTHER")")
done
echo "load after: $(load)"
python3 - "${here[*]}" "${there[*]}" <<'EOF'
import statistics, sys
here = [float(x) for x in sys.argv[1].split()]
there = [float(x) for x in sys.argv[2].split()]
a, b = statistics.median(here), statistics.median(there)
print(f"median wall_s: in_process={a:.2f} through_worker={b:.2f}; ratio through_worker/in_process={b / a:.2f}")
EOF
