#!/usr/bin/env bash
# Builds every test with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/ and runs them all, then the same tests cross-built for aarch64
# under qemu-user (scripts/test-aarch64.sh), then the clang, ThreadSanitizer
# and fuzzing runs of scripts/test-extra.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON -DBUILD_BENCHMARKS=OFF
cmake --build build-asan
# A test that fails is run once more before it counts: a few service tests
# wait on other processes and can miss a window on a machine loaded by
# other work. A failure that repeats fails the run.
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --repeat until-pass:2
# The same tests built for the phone's architecture, under qemu-user.
bash scripts/test-aarch64.sh
# clang, ThreadSanitizer and the fuzz targets.
bash scripts/test-extra.sh
