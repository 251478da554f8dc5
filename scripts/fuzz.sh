#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz built in a fuzzing build folder:
# each replays its seed corpus and every crash input it ever found, then
# fuzzes for the given time. Targets run in parallel, JOBS at a time.
#
#   scripts/fuzz.sh [-b build-folder] [-t seconds] [-j jobs] [target ...]
#
# Defaults: build-clang, 20 s, all targets at once. Inputs found are kept in
# <build>/fuzz-work/<target>/corpus (so a longer run goes on from there),
# crashes in <build>/fuzz-work/<target>/crashes (copy one into
# tests/fuzz/crashes/<target>/ with its fix); logs in <build>/fuzz-work/.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-clang
seconds=20
jobs=0
while getopts "b:t:j:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*.cpp; do
    name=$(basename "$f" .cpp)
    [ -d "tests/fuzz/corpus/$name" ] || continue
    targets+=("$name")
  done
fi
[ "$jobs" -gt 0 ] || jobs=${#targets[@]}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
work=$build/fuzz-work
mkdir -p "$work"

run_one() {
  local name=$1 bin=$build/fuzz/fuzz_$1 dir=$work/$1
  local seeds=tests/fuzz/corpus/$1 crashes=tests/fuzz/crashes/$1
  mkdir -p "$dir/corpus" "$dir/crashes"
  local inputs=("$seeds")
  [ -d "$crashes" ] && inputs+=("$crashes")
  # Replay: every seed and every kept crash input must pass.
  if ! "$bin" -runs=0 -artifact_prefix="$dir/crashes/" "${inputs[@]}" >"$dir/replay.log" 2>&1; then
    echo "$1: replay FAILED (see $dir/replay.log)"
    return 1
  fi
  # Fuzz: new inputs go to the first folder; stdout and stderr of the
  # code under test are closed (libFuzzer keeps its own report).
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$dir/crashes/" "$dir/corpus" "${inputs[@]}" >"$dir/fuzz.log" 2>&1; then
    echo "$1: CRASH (see $dir/fuzz.log and $dir/crashes/)"
    return 1
  fi
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -1)
  echo "$1: ok, ${execs:-?} executions in ${seconds} s"
}

for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  if [ -x "$build/fuzz/fuzz_$name" ]; then
    run_one "$name" >"$work/$name.result" 2>&1 &
  else
    echo "$name: not built ($build/fuzz/fuzz_$name)" >"$work/$name.result"
  fi
done
wait
failed=0
for name in "${targets[@]}"; do
  cat "$work/$name.result"
  grep -q ": ok, " "$work/$name.result" || failed=1
done
exit $failed
