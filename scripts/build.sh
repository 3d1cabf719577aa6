#!/usr/bin/env bash
# Configures and builds one build directory.
#   scripts/build.sh [build-dir] [extra cmake args...]
# RING_BUILD_TARGET names a single target to build (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
jobs=${RING_JOBS:-$(nproc)}
# ccache (when present) hashes paths relative to the checkout, so clones share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
fi
cmake --build "$dir" --parallel "$jobs" ${RING_BUILD_TARGET:+--target "$RING_BUILD_TARGET"}
