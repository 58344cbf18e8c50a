#!/usr/bin/env bash
# zirn-read of one file by two builds, in alternate runs on the same core:
# the previous build's time beside this one's (this build reads the file in
# a reader worker, whose start and hand-over the time includes).
#   bash bench/read_compare.sh REF_BUILD [BUILD_DIR] [FILE]
# FILE defaults to the R reference manual (/usr/share/R/doc/manual/refman.pdf,
# package r-doc-pdf). Environment: REPS (7 runs of each), CORES (taskset
# list, default "2"; "" unpinned).
# Prints each run's wall, user and system seconds and the peak RSS of the
# largest process, the load average beside it, then the medians and the
# ratio this/previous. The program runs below a subreaper that waits for
# every process below it, so the CPU of a reader worker that outlives
# zirn-read by a moment (it dies with it) is counted as well.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
[ $# -ge 1 ] || { echo "usage: $0 REF_BUILD [BUILD_DIR] [FILE]"; exit 2; }
REF="$(under_root "$1")"
BUILD="$(under_root "${2:-build-bench}")"
FILE="${3:-/usr/share/R/doc/manual/refman.pdf}"
REPS="${REPS:-7}"
CORES="${CORES-2}"
[ -f "$FILE" ] || { echo "no $FILE (apt-get install r-doc-pdf)"; exit 1; }
for build in "$REF" "$BUILD"; do
  [ -x "$build/bin/zirn-read" ] || { echo "no zirn-read in $build"; exit 1; }
done
pin=()
[ -n "$CORES" ] && pin=(taskset -c "$CORES")
WORK="$(mktemp -d "${TMPDIR:-/tmp}/zirn-read-compare.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }

# timed.py OUT PROGRAM ARGS...: runs it, its output to OUT, and prints
# "<wall s> <user s> <system s> <largest max RSS kB>" of it and every process
# below it.
cat > "$WORK/timed.py" <<'EOF'
import ctypes, os, subprocess, sys, time
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
start = time.monotonic()
with open(sys.argv[1], "w") as out:
    child = subprocess.Popen(sys.argv[2:], stdout=out, stderr=subprocess.STDOUT)
wall, user, system, peak = 0.0, 0.0, 0.0, 0
while True:
    try:
        pid, _, usage = os.wait4(-1, 0)
    except ChildProcessError:
        break
    if pid == child.pid:
        wall = time.monotonic() - start
    user += usage.ru_utime
    system += usage.ru_stime
    peak = max(peak, usage.ru_maxrss)
print(f"{wall:.2f} {user:.2f} {system:.2f} {peak}")
EOF

run() {  # label build -> wall seconds
  "${pin[@]}" python3 "$WORK/timed.py" "$WORK/out" "$2/bin/zirn-read" "$FILE" > "$WORK/time"
  local wall user system rss
  read -r wall user system rss < "$WORK/time"
  echo "   $1 wall_s=$wall user_s=$user sys_s=$system max_rss_MB=$((rss / 1024)) $(sed -n 2p "$WORK/out")" \
       "$(sed -n 3p "$WORK/out") load=$(load)" >&2
  cp "$WORK/out" "$WORK/out.$1"
  echo "$wall"
}

echo "file: $FILE ($(du -h "$FILE" | cut -f1)); cores: ${CORES:-all}; load before: $(load)"
run previous "$REF" > /dev/null  # warm the page cache
previous=()
this=()
for _ in $(seq 1 "$REPS"); do
  previous+=("$(run previous "$REF")")
  this+=("$(run this "$BUILD")")
done
echo "load after: $(load)"
cmp -s "$WORK/out.previous" "$WORK/out.this" && echo "same report" || echo "the reports differ"
python3 - "${previous[*]}" "${this[*]}" <<'EOF'
import statistics, sys
previous = [float(x) for x in sys.argv[1].split()]
this = [float(x) for x in sys.argv[2].split()]
a, b = statistics.median(previous), statistics.median(this)
print(f"median wall_s: previous={a:.2f} this={b:.2f}; ratio this/previous={b / a:.3f}")
EOF
