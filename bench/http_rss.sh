#!/usr/bin/env bash
# Resident memory of zirn-server over a long run of mixed requests: searches,
# questions without an answer, memory stores, recalls and deletions,
# instruction, weight and depth changes, cleared answers, and a re-ingest of
# a small folder now and then. Prints the server's RSS every 10,000 requests.
# Every request must succeed: the first that does not (a status other than
# 2xx) stops the run, prints the request and the reply, and exits 1.
#   bash bench/http_rss.sh BUILD_DIR [REQUESTS]
# Environment: PORT (default 7897), CLIENTS (4), SERVER_CPUS (e.g. "0,1"),
# STEADY=1: memories cycle through 200 texts, so the stored data stops
# growing and any growth left is the server's own.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
BUILD="$(under_root "${1:-build-bench}")"
REQUESTS="${2:-100000}"
PORT="${PORT:-7897}"
CLIENTS="${CLIENTS:-4}"
SERVER="$BUILD/bin/zirn-server"
[ -x "$SERVER" ] || { echo "build zirn-server first"; exit 1; }

WORK="$(mktemp -d)"
PID=""
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT

python3 - "$WORK/notes" <<'PY'
import os, random, sys
random.seed(7)
words = ("heron reed water marsh stone river willow otter night dawn kestrel field moss lichen "
         "granite basalt tide harbour lantern copper orchard quarry meadow thistle bramble").split()
os.makedirs(sys.argv[1])
for n in range(300):
    with open(os.path.join(sys.argv[1], f"note{n}.txt"), "w") as out:
        for _ in range(12):
            out.write(" ".join(random.choice(words) for _ in range(60)) + "\n\n")
PY

ZIRN_DATA_DIR="$WORK/data" ZIRN_PORT="$PORT" ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$SERVER" > "$WORK/server.log" 2>&1 &
PID=$!
for _ in $(seq 1 200); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/health")" = "200" ] && break
  sleep 0.2
done

python3 - "$PORT" "$PID" "$REQUESTS" "$CLIENTS" "$WORK/notes" "${STEADY:-0}" <<'PY'
import http.client, json, random, sys, threading, time
port, pid, total, clients, notes = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
steady = sys.argv[6] == "1"
words = "heron reed water marsh stone river willow otter night dawn kestrel field moss lichen tide".split()
# Keys POST /config/weights takes (GET /config/weights lists them).
weight_keys = ["density", "compound", "phrase", "title", "filename_exact", "filename_sub", "all_present",
               "absence_penalty"]

def rss_mb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0

JSON = {"Content-Type": "application/json"}

class RequestFailed(Exception):
    pass

failure = []  # the first failed request, as text

def request(conn, method, path, body=None):
    conn.request(method, path, body=None if body is None else json.dumps(body), headers=JSON if body is not None else {})
    reply = conn.getresponse()
    data = reply.read()
    if not 200 <= reply.status < 300:
        raise RequestFailed(f"{method} {path} {json.dumps(body) if body is not None else ''} -> "
                            f"{reply.status} {data[:500].decode('utf-8', 'replace')}")
    return reply.status, data

def one(conn, i, rng, memories):
    q = " ".join(rng.choice(words) for _ in range(rng.randint(1, 3)))
    kind = i % 20
    if kind in (0, 10):
        text = f"memory {i % 200} about {words[i % 15]}" if steady else f"memory {i} about {q}"
        _, data = request(conn, "POST", "/memory", {"text": text, "tags": [f"t{i % 7}"]})
        memories.append(json.loads(data)["memory_id"])
    elif kind == 1:
        request(conn, "POST", "/query", {"q": q, "answer": False, "top_k": 5})
    elif kind == 2:
        request(conn, "GET", "/memory?q=" + q.replace(" ", "+"))
    elif kind == 3:
        request(conn, "POST", "/config/instructions", {"instructions": f"answer briefly ({i})"})
    elif kind == 4:
        request(conn, "POST", f"/search-depth?depth={rng.randint(0, 200)}")
    elif kind == 5 and memories:
        request(conn, "DELETE", "/memory/" + memories.pop(0))
    elif kind == 6:
        key = weight_keys[i % len(weight_keys)]
        _, data = request(conn, "POST", "/config/weights", {"weights": {key: round(rng.random() + 0.5, 3)}})
        if key not in json.loads(data)["weights"]:
            raise RequestFailed(f"POST /config/weights did not keep {key}: {data[:300]!r}")
    elif kind == 7:
        request(conn, "DELETE", "/artifacts")
    elif kind == 8:
        request(conn, "GET", "/memories?limit=20")
    elif kind == 9:
        request(conn, "POST", "/config/authority", {"source_file": f"{notes}/note{i % 300}.txt", "weight": 1.2})
    else:
        request(conn, "GET", "/search?q=" + q.replace(" ", "+") + "&top_k=10")

done = 0
lock = threading.Lock()
next_i = [0]

def worker(seed):
    global done
    rng = random.Random(seed)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    memories = []
    while True:
        with lock:
            i = next_i[0]
            if i >= total or failure:
                return
            next_i[0] += 1
        try:
            if i % 5000 == 4999:
                request(conn, "POST", "/ingest", {"paths": [notes], "name": "notes"})
            else:
                one(conn, i, rng, memories)
        except (RequestFailed, OSError, http.client.HTTPException) as error:
            with lock:
                failure.append(f"request {i}: {error}")
            return

conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
try:
    status, _ = request(conn, "POST", "/ingest", {"paths": [notes], "name": "notes"})
except RequestFailed as error:
    sys.exit(f"the first ingest failed: {error}")
print(f"ingest: {status}; rss after start and ingest: {rss_mb():.1f} MB", flush=True)
threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(clients)]
start = time.time()
for t in threads:
    t.start()
last = 0
while any(t.is_alive() for t in threads):
    time.sleep(0.2)
    with lock:
        i = next_i[0]
    if i // 10000 > last // 10000:
        last = i
        print(f"{i:>7} requests  {time.time() - start:6.1f} s  rss {rss_mb():7.1f} MB", flush=True)
for t in threads:
    t.join()
if failure:
    sys.exit(f"stopped after {next_i[0]} requests: {failure[0]}")
print(f"{total:>7} requests  {time.time() - start:6.1f} s  rss {rss_mb():7.1f} MB (end)", flush=True)
PY
