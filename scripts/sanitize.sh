#!/usr/bin/env bash
# The C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and a short bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${RING_FUZZ_SECONDS:-20}
# Instrumented builds compile at -O1 with assertions on: quicker to build, and asserts catch more.
opt=(-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_C_FLAGS_RELEASE=-O1)

scripts/build.sh build-asan -DRING_SANITIZE=address,undefined -DRING_BENCHMARKS=OFF "${opt[@]}"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --parallel "$jobs"

RING_BUILD_TARGET=concurrency_tests scripts/build.sh build-tsan -DRING_SANITIZE=thread -DRING_BENCHMARKS=OFF "${opt[@]}"
if ctest --test-dir build-tsan -N -L concurrency | grep -q 'Total Tests: [1-9]'; then
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure --parallel "$jobs" -L concurrency
fi

CC=clang CXX=clang++ RING_BUILD_TARGET=fuzzers scripts/build.sh build-fuzz -DRING_FUZZERS=ON -DRING_SANITIZE=address,undefined \
  -DRING_BENCHMARKS=OFF "${opt[@]}"
if [ -d build-fuzz/fuzz ]; then
  for f in build-fuzz/fuzz/*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    # Seed inputs live beside the target's source, in <area>/fuzz/seeds/<target>/.
    seeds=$(find . -path ./build\* -prune -o -type d -path "*/fuzz/seeds/$name" -print | head -n 1)
    # libFuzzer cuts every input at 1 MiB unless told otherwise; a seed may be larger on purpose
    # (a line past a 1 MiB limit), and then the limit is the largest seed.
    max_len=()
    if [ -n "$seeds" ]; then
      largest=$(find "$seeds" -type f -printf '%s\n' | sort -n | tail -n 1)
      if [ "${largest:-0}" -gt 1048576 ]; then max_len=(-max_len="$largest"); fi
    fi
    echo "fuzzing $name for ${fuzz_seconds}s"
    "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "${max_len[@]}" "$corpus" $seeds 2>"build-fuzz/$name.log" \
      || { tail -n 60 "build-fuzz/$name.log"; exit 1; }
  done
fi
