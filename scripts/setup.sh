#!/usr/bin/env bash
# Installs what the build needs, builds everything into build/, prepares the
# default simulated phone in build/device/ and runs an ALS calibration on it.
set -euo pipefail
cd "$(dirname "$0")/.."

packages="build-essential cmake ninja-build pkg-config libprotobuf-dev protobuf-compiler
  libxml2-dev libssl-dev libcminpack-dev libgtest-dev libgmock-dev libbenchmark-dev clang-format
  pcscd libccid libpcsclite-dev python3 clang libclang-rt-14-dev"
missing=$(for p in $packages; do dpkg -s "$p" >/dev/null 2>&1 || echo "$p"; done)
if [ -n "$missing" ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
build/bin/tarevo als 300
