#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark,
# package and run its demo. Idempotent: prints nothing and touches nothing when
# all are present; runs `apt-get update` only when something is missing.
#
# It installs packages and does nothing else: it never starts, stops or
# disables a service of the machine. The tests and benchmarks start their own
# nginx and tinyproxy with their own configuration on free ports of 127.0.0.1,
# so a packaged nginx that holds port 80 is no obstacle.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config g++
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zlib1g-dev libcurl4-openssl-dev libssl-dev libdeflate-dev
  qt6-base-dev libmicrohttpd-dev libsystemd-dev
  fonts-arphic-uming xvfb xauth x11-utils imagemagick xdotool
  nginx rsync tinyproxy curl
  clang libclang-rt-dev clang-format clang-tidy
  dpkg-dev man-db
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libgcrypt-mingw-w64-dev wine64 fonts-wine
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
