#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and non-interactive; runs apt-get only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libastcenc-dev libsnappy-dev liblz4-dev libtbb-dev nlohmann-json3-dev libspdlog-dev
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev
  libplist-dev qt6-base-dev qt6-multimedia-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg zip unzip xvfb xauth
  fonts-dejavu-core fonts-droid-fallback
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: run as root or install sudo" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
