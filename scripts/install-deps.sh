#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a Debian 12 machine.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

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

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node's own headers declare the Node-API functions (we never link against a Node-API library).
if [ ! -f /usr/include/node/node_api.h ]; then
  echo "node_api.h not found: install a nodejs package that ships /usr/include/node" >&2
  exit 1
fi

cd "$(dirname "$0")/.."
if [ -f package-lock.json ] && [ ! -d node_modules ]; then
  npm ci --silent --no-audit --no-fund
fi
