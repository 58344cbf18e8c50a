# Shell helpers shared by the benchmark scripts (each sources it after
# setting ROOT, the project folder).

# under_root DIR: DIR, relative ones taken under ROOT (build folders given
# on the command line or in BASE_BUILD / REF_BUILD).
under_root() {
  case "$1" in /*) echo "$1" ;; *) echo "$ROOT/$1" ;; esac
}

# await_health URL [TRIES] [PAUSE]: waits until URL/health answers 200 and no
# longer says "indexing" (older builds answer 200 while they index), at most
# TRIES x PAUSE seconds for each.
await_health() {
  local url="$1" tries="${2:-600}" pause="${3:-0.2}"
  for _ in $(seq 1 "$tries"); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$url/health")" = "200" ] && break
    sleep "$pause"
  done
  for _ in $(seq 1 "$tries"); do
    curl -s "$url/health" | grep -q '"indexing"' || break
    sleep "$pause"
  done
}

# tree_pids PID: PID and every process below it (children of all its threads).
tree_pids() {
  local child
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree_pids "$child"; done
}

# tree_memory_kb PID [below]: the summed VmRSS and Pss (kB) of PID and every
# process below it ("below": of those below it only), as "<rss> <pss>".
# The RSS sum counts pages the processes share (libraries) once per
# process; the Pss sum shares them out.
tree_memory_kb() {
  local pid rss=0 pss=0 kb
  for pid in $(tree_pids "$1"); do
    [ "${2:-}" = below ] && [ "$pid" = "$1" ] && continue
    kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    rss=$((rss + ${kb:-0}))
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null)
    pss=$((pss + ${kb:-0}))
  done
  echo "$rss $pss"
}
