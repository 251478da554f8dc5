#!/usr/bin/env bash
# What gcc's builds do not show:
#   build-clang/  every test built with clang (AddressSanitizer,
#                 UndefinedBehaviorSanitizer, coverage for libFuzzer) and run,
#                 plus the fuzz targets of tests/fuzz;
#   build-tsan/   the tests of the threaded libraries and services built with
#                 ThreadSanitizer and run;
# then every fuzz target replays its corpus and fuzzes for FUZZ_SECONDS (20).
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_C_FLAGS_DEBUG=-g -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DENABLE_FUZZING=ON -DBUILD_BENCHMARKS=OFF
cmake --build build-clang
ctest --test-dir build-clang --output-on-failure -j "$jobs"

# Threads: the hub and modem libraries' event threads, the diag and USB
# stand-ins, and the services and tools built on them.
tsan_wanted="yol_tests zpi_tests diag_tests kolbrix_tests zyb_tests android_tests morbrin_tests brantle_tests
  quillet_tests wendle_tests quopper_tests"
tsan="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_BENCHMARKS=OFF \
  "-DCMAKE_C_FLAGS=$tsan" "-DCMAKE_CXX_FLAGS=$tsan" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread"
tsan_tests=""
for t in $tsan_wanted; do
  if grep -q "^build $t: phony" build-tsan/build.ninja; then tsan_tests="$tsan_tests $t"; else echo "tsan: no test target $t"; fi
done
# shellcheck disable=SC2086
cmake --build build-tsan --target $tsan_tests default_device
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
failed=0
for t in $tsan_tests; do
  (build-tsan/tests/"$t" >build-tsan/"$t".log 2>&1 && echo "tsan $t: ok") ||
    { echo "tsan $t: FAILED"; tail -n 60 build-tsan/"$t".log; exit 1; } &
done
for _ in $tsan_tests; do wait -n || failed=1; done
[ $failed -eq 0 ] || exit 1

bash scripts/fuzz.sh -b build-clang -t "${FUZZ_SECONDS:-20}"
