#!/usr/bin/env bash
# Runs the libFuzzer targets built by `make fuzz` (build-fuzz/fuzz), each with
# its dictionary when it has one, for a while each.
#   scripts/run-fuzz.sh [seconds per target] [jobs at once] [target...]
# Defaults: 600 seconds, 3 targets at once, every target. Corpora grow in
# build-fuzz/corpus/<target>, findings land in build-fuzz/findings/<target>,
# and each run's log (with its executions and coverage) in
# build-fuzz/logs/<target>.log.
set -euo pipefail

seconds=${1:-600}
jobs=${2:-3}
shift $(( $# > 2 ? 2 : $# ))
root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_dir=$root/build-fuzz/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for binary in "$fuzz_dir"/fuzz-*; do
    [ -x "$binary" ] && [ "${binary%.dict}" = "$binary" ] && targets+=("$(basename "$binary")")
  done
fi

run_one() {
  local target=$1
  local corpus=$root/build-fuzz/corpus/$target findings=$root/build-fuzz/findings/$target
  mkdir -p "$corpus" "$findings" "$root/build-fuzz/logs"
  local dict=()
  [ -f "$fuzz_dir/$target.dict" ] && dict=("-dict=$fuzz_dir/$target.dict")
  # Deep nesting needs room: inputs up to 256 KB, and no leak checks (the
  # process-wide caches of the readers live until exit).
  ASAN_OPTIONS=${ASAN_OPTIONS:-max_malloc_fill_size=0} "$fuzz_dir/$target" "${dict[@]}" -max_total_time="$seconds" -max_len=262144 -timeout=60 -rss_limit_mb=2048 \
    -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" \
    > "$root/build-fuzz/logs/$target.log" 2>&1 || true
  echo "$target: $(grep -E '^stat::number_of_executed_units' "$root/build-fuzz/logs/$target.log" | tail -1)," \
       "findings: $(ls "$findings" | wc -l)"
}

export -f run_one
export root fuzz_dir seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
