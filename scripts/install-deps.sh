#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a Debian 12 machine.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev nlohmann-json3-dev libzip-dev zlib1g-dev
  libspeexdsp-dev libavcodec-dev libavformat-dev libavutil-dev libswresample-dev
  libicu-dev nodejs sox espeak-ng binutils
  ffmpeg libpocketsphinx-dev pocketsphinx-en-us pocketsphinx
  pulseaudio libpulse-dev
  libpng-dev
  libxtst-dev libxi-dev xvfb
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
apt_updated=""
apt_install() {
  echo "installing: $*"
  if [ -z "$apt_updated" ]; then
    $SUDO apt-get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

if ((${#missing[@]})); then
  apt_install "${missing[@]}"
fi

# Node's own headers declare the Node-API functions (we never link against a Node-API library).
# A Node from elsewhere may ship them with its nodejs package; Debian's nodejs leaves them to
# libnode-dev. RING_NODE_API_HEADER and RING_NODE_API_PACKAGE point this step elsewhere (its test
# does).
node_api_header=${RING_NODE_API_HEADER:-/usr/include/node/node_api.h}
node_api_package=${RING_NODE_API_PACKAGE:-libnode-dev}
if [ ! -f "$node_api_header" ]; then
  apt_install "$node_api_package"
fi
if [ ! -f "$node_api_header" ]; then
  echo "$node_api_header not found, even after installing $node_api_package: install the headers of the Node that will load the modules" >&2
  exit 1
fi

# The modules are compiled for one Node-API version (NAPI_VERSION in cmake/RingTargets.cmake):
# the headers must declare it and the node that loads the modules (the first on PATH, as for the
# tests) must offer it.
napi_needed=$(sed -n 's/.*NAPI_VERSION=\([0-9][0-9]*\).*/\1/p' cmake/RingTargets.cmake)
: "${napi_needed:?no NAPI_VERSION in cmake/RingTargets.cmake}"
node_version_header="$(dirname "$node_api_header")/node_version.h"
napi_headers=$(sed -n 's/^#define NAPI_VERSION[[:space:]][[:space:]]*\([0-9][0-9]*\).*/\1/p' "$node_version_header" 2>/dev/null || true)
if [ -z "$napi_headers" ] || [ "$napi_headers" -lt "$napi_needed" ]; then
  echo "the Node headers in $(dirname "$node_api_header") offer Node-API version ${napi_headers:-unknown}; the modules need $napi_needed" >&2
  exit 1
fi
napi_node=$(node -p 'process.versions.napi' 2>/dev/null || true)
if ! [[ "$napi_node" =~ ^[0-9]+$ ]] || [ "$napi_node" -lt "$napi_needed" ]; then
  echo "$(command -v node || echo node) offers Node-API version ${napi_node:-unknown}; the modules need $napi_needed" >&2
  exit 1
fi

if [ -f package-lock.json ] && [ ! -d node_modules ]; then
  npm ci --silent --no-audit --no-fund
fi
