#!/usr/bin/env bash
# Sets everything up, builds, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
build/Release/bin/ring-demo
echo
node examples/voice-demo.js
echo
node examples/ring-link-demo.js
echo
node examples/ring-demo.js
