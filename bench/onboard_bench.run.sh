#!/usr/bin/env bash
# The built-in model's benchmarks, run by bench/run.sh after the engine's:
#   bash bench/onboard_bench.run.sh BUILD_DIR
# Always: onboard_bench (load time, tokens/s on the tiny model).
# With ONBOARD_BUILD_BENCH=1: also times a fresh build of llama.cpp by the
# install script into a scratch cache, with ONBOARD_BUILD_JOBS jobs (default
# 2, as on CI). That build takes many minutes; it is skipped by default.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/bench/lib.sh"
BUILD="$(under_root "${1:-build-bench}")"

if [ -x "$BUILD/bin/onboard_bench" ]; then
  "$BUILD/bin/onboard_bench" "${REPS:-5}" 256 2>/dev/null | grep -v '^Loading model\|^Model loaded'
else
  echo "onboard_bench not built (llama.cpp missing?): skipped"
fi

if [ "${ONBOARD_BUILD_BENCH:-0}" = "1" ]; then
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  ZIRN_CACHE_DIR="$scratch" ZIRN_LLAMA_JOBS="${ONBOARD_BUILD_JOBS:-2}" bash "$ROOT/scripts/install-llama.sh" | tail -1
fi
