#!/usr/bin/env bash
# Cross-builds everything for aarch64 (the phone's architecture) into
# build-aarch64/ and runs every test under qemu-user. Programs that tests
# start with exec run through binfmt, so registering it needs root; without
# it the aarch64 tests are reported skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

arm64_packages="libprotobuf-dev:arm64 libssl-dev:arm64 libxml2-dev:arm64 libcminpack-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64"
host_packages="g++-aarch64-linux-gnu qemu-user-static"

skip() {
  echo "aarch64 tests: SKIPPED ($1)"
  exit 0
}

missing=$(for p in $host_packages $arm64_packages; do dpkg -s "$p" >/dev/null 2>&1 || echo "$p"; done)
if [ -n "$missing" ]; then
  [ "$(id -u)" -eq 0 ] || skip "missing packages and not root: $(echo $missing)"
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
fi

# binfmt: every aarch64 ELF runs under qemu, also when a test execs it. The
# F flag keeps the interpreter open, so it works in any mount namespace.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e $binfmt/qemu-aarch64 ]; then
  [ "$(id -u)" -eq 0 ] || skip "binfmt for aarch64 is not registered and registering it needs root"
  [ -e $binfmt/register ] || mount -t binfmt_misc binfmt_misc $binfmt 2>/dev/null ||
    skip "binfmt_misc cannot be mounted"
  printf '%s' ':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:F' \
    > $binfmt/register 2>/dev/null || skip "binfmt for aarch64 cannot be registered"
fi
grep -qx enabled $binfmt/qemu-aarch64 || skip "binfmt for aarch64 is disabled"

cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=OFF
cmake --build build-aarch64
ctest --test-dir build-aarch64 --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2
