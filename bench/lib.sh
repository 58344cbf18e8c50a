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
