#!/usr/bin/env bash
# Builds everything and runs all tests: C++ (GoogleTest) and JavaScript (node --test), both
# through CTest. Ends with CTest's summary; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
