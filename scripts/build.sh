#!/usr/bin/env bash
# Configures and builds one build directory.
#   scripts/build.sh [build-dir] [extra cmake args...]
# RING_BUILD_TARGET names a single target to build (default: all). Extra cmake arguments apply
# to an existing build directory too; the benchmarks, for instance, are built only when asked:
#   scripts/build.sh build -DRING_BENCHMARKS=ON      # then build/bench/<name>
# RING_WERROR=ON (CI sets it) makes a compiler warning in the project's own sources fail the build.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
jobs=${RING_JOBS:-$(nproc)}
# ccache (when present) hashes paths relative to the checkout, so clones share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
werror=()
if [ -n "${RING_WERROR:-}" ]; then werror=(-DRING_WERROR="$RING_WERROR"); fi
if [ ! -f "$dir/build.ninja" ] || [ $# -gt 0 ] || ((${#werror[@]})); then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${werror[@]}" "$@" >/dev/null
fi
cmake --build "$dir" --parallel "$jobs" ${RING_BUILD_TARGET:+--target "$RING_BUILD_TARGET"}
