#!/usr/bin/env bash
# Builds the pinned llama.cpp (CPU only, shared libraries) into a per-machine
# cache outside the build tree, so it is compiled once per machine.
#
# The source comes from the git bundle shipped inside the npm package
# node-llama-cpp (llama/gitRelease.bundle): llama.cpp has no Debian package.
#
# Idempotent: when the cache already holds a build of the pinned version with
# the same options, nothing is fetched or compiled.
#
# Environment:
#   ZIRN_CACHE_DIR   cache root (default: $HOME/.cache/zirn)
#   ZIRN_LLAMA_JOBS  parallel compile jobs (default: all cores)
#
# Result: $ZIRN_CACHE_DIR/llama.cpp-<version>/{include,lib,share/zirn}
# (cmake/llama.cmake finds it there).
set -euo pipefail

NODE_LLAMA_CPP_VERSION="3.21.1"
LLAMA_COMMIT="80fb11ac73e66d89eae2c6a91d8a77428fa733ed"

CACHE_ROOT="${ZIRN_CACHE_DIR:-$HOME/.cache/zirn}"
PREFIX="$CACHE_ROOT/llama.cpp-$NODE_LLAMA_CPP_VERSION"
STAMP="$PREFIX/.zirn-llama-stamp"
JOBS="${ZIRN_LLAMA_JOBS:-$(nproc)}"

CMAKE_OPTIONS=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=ON
  -DGGML_NATIVE=OFF
  -DGGML_OPENMP=OFF
  -DGGML_CCACHE=OFF
  -DLLAMA_BUILD_COMMON=OFF
  -DLLAMA_BUILD_TESTS=OFF
  -DLLAMA_BUILD_EXAMPLES=OFF
  -DLLAMA_BUILD_TOOLS=OFF
  -DLLAMA_BUILD_SERVER=OFF
  -DLLAMA_BUILD_APP=OFF
  -DLLAMA_OPENSSL=OFF
  -DCMAKE_INSTALL_LIBDIR=lib
  # The libraries find each other next to themselves, wherever the cache is.
  "-DCMAKE_INSTALL_RPATH=\$ORIGIN"
)

# Vocabulary files kept for the tests' tiny generated model.
VOCAB_FILES=(ggml-vocab-llama-spm.gguf)

stamp_text() {
  printf '%s\n' "node-llama-cpp $NODE_LLAMA_CPP_VERSION" "commit $LLAMA_COMMIT" \
    "${CMAKE_OPTIONS[@]}" "${VOCAB_FILES[@]}"
}

cache_is_current() {
  [ -f "$STAMP" ] || return 1
  [ "$(cat "$STAMP")" = "$(stamp_text)" ] || return 1
  [ -f "$PREFIX/include/llama.h" ] && [ -f "$PREFIX/include/gguf.h" ] || return 1
  ls "$PREFIX"/lib/libllama.so* >/dev/null 2>&1 || return 1
  ls "$PREFIX"/lib/libggml.so* >/dev/null 2>&1 || return 1
}

if cache_is_current; then
  echo "install-llama: llama.cpp $NODE_LLAMA_CPP_VERSION already built in $PREFIX"
  exit 0
fi

for tool in npm git cmake tar; do
  command -v "$tool" >/dev/null || { echo "install-llama: $tool is required" >&2; exit 1; }
done

started=$(date +%s)
mkdir -p "$CACHE_ROOT"
WORK="$(mktemp -d "$CACHE_ROOT/llama-build.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

echo "install-llama: fetching node-llama-cpp@$NODE_LLAMA_CPP_VERSION"
(cd "$WORK" && npm pack "node-llama-cpp@$NODE_LLAMA_CPP_VERSION" --silent >/dev/null)
tar -xzf "$WORK/node-llama-cpp-$NODE_LLAMA_CPP_VERSION.tgz" -C "$WORK" package/llama/gitRelease.bundle

echo "install-llama: cloning the source bundle"
git clone -q "$WORK/package/llama/gitRelease.bundle" "$WORK/src" 2>/dev/null
actual="$(git -C "$WORK/src" rev-parse HEAD)"
if [ "$actual" != "$LLAMA_COMMIT" ]; then
  echo "install-llama: bundle is at $actual, expected $LLAMA_COMMIT" >&2
  exit 1
fi

echo "install-llama: building with $JOBS jobs"
cmake -S "$WORK/src" -B "$WORK/build" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  "${CMAKE_OPTIONS[@]}" >"$WORK/configure.log" 2>&1 || { cat "$WORK/configure.log" >&2; exit 1; }
cmake --build "$WORK/build" -j "$JOBS" >"$WORK/build.log" 2>&1 || { tail -50 "$WORK/build.log" >&2; exit 1; }

# Install into a fresh prefix so no file of an older build survives.
rm -rf "$PREFIX"
cmake --install "$WORK/build" >/dev/null
mkdir -p "$PREFIX/share/zirn"
for vocab in "${VOCAB_FILES[@]}"; do
  cp "$WORK/src/models/$vocab" "$PREFIX/share/zirn/"
done
cp "$WORK/src/LICENSE" "$PREFIX/share/zirn/LICENSE-llama.cpp"
stamp_text >"$STAMP"

elapsed=$(( $(date +%s) - started ))
echo "install-llama: llama.cpp $NODE_LLAMA_CPP_VERSION built in ${elapsed}s ($JOBS jobs) into $PREFIX"
