#!/usr/bin/env bash
# The C++ tests and a short bounded run of every fuzz target, both from one clang build under
# AddressSanitizer + UndefinedBehaviorSanitizer; then the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${RING_FUZZ_SECONDS:-20}
# Instrumented builds compile at -O1 with assertions on: quicker to build, and asserts catch more.
opt=(-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_C_FLAGS_RELEASE=-O1)

# One build serves the tests and the fuzz targets: everything is compiled with the fuzzer's
# coverage hooks (inert outside a fuzz target), and only the fuzz targets link libFuzzer's main.
CC=clang CXX=clang++ scripts/build.sh build-san -DRING_SANITIZE=address,undefined -DRING_FUZZERS=ON \
  -DRING_BENCHMARKS=OFF "${opt[@]}"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-san --output-on-failure --parallel "$jobs"

# One fuzz target for fuzz_seconds; its log is shown when it finds something.
fuzz_one() {
  local f=$1 name corpus seeds largest
  name=$(basename "$f")
  corpus="build-san/corpus/$name"
  mkdir -p "$corpus"
  # Seed inputs live beside the target's source, in <area>/fuzz/seeds/<target>/.
  seeds=$(find . -path ./build\* -prune -o -type d -path "*/fuzz/seeds/$name" -print | head -n 1)
  # libFuzzer cuts every input at 1 MiB unless told otherwise; a seed may be larger on purpose
  # (a line past a 1 MiB limit), and then the limit is the largest seed.
  local max_len=()
  if [ -n "$seeds" ]; then
    largest=$(find "$seeds" -type f -printf '%s\n' | sort -n | tail -n 1)
    if [ "${largest:-0}" -gt 1048576 ]; then max_len=(-max_len="$largest"); fi
  fi
  echo "fuzzing $name for ${fuzz_seconds}s"
  if ! "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "${max_len[@]}" "$corpus" $seeds \
    >"build-san/$name.log" 2>&1; then
    echo "FUZZ FAILURE: $name"
    tail -n 60 "build-san/$name.log"
    return 1
  fi
}
export -f fuzz_one
export fuzz_seconds
if [ -d build-san/fuzz ]; then
  # Each target runs on one core: as many at once as there are cores.
  find build-san/fuzz -maxdepth 1 -type f -executable -print0 | sort -z \
    | xargs -0 -n 1 -P "$jobs" bash -c 'fuzz_one "$1"' _
fi

RING_BUILD_TARGET=concurrency_tests scripts/build.sh build-tsan -DRING_SANITIZE=thread -DRING_BENCHMARKS=OFF "${opt[@]}"
if ctest --test-dir build-tsan -N -L concurrency | grep -q 'Total Tests: [1-9]'; then
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure --parallel "$jobs" -L concurrency
fi
