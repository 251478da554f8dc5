#!/usr/bin/env bash
# Runs "tarevo als 300" on a copy of the default phone whose hub delivers in
# real time at 10 Hz, and reports wall time over the physical sampling time
# (5 samples at 10 Hz = 0.5 s) and the peak resident memory.
# Usage: benchmarks/tarevo_als.sh [BUILD_DIR] [RUNS]   (targets: ratio <= 1.10, RSS <= 16 MB)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
runs=${2:-5}
tarevo=$build/bin/tarevo
[ -x "$tarevo" ] || { echo "no $tarevo; build first" >&2; exit 1; }
if [ ! -x /usr/bin/time ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sampling_ns=500000000
ratios=()
peak_kb=0
for i in $(seq "$runs"); do
  root=$work/root$i
  mkdir -p "$root"
  cp -r "$repo/device/." "$root/"
  mkdir -p "$root/data/app-ephemeral" "$root/persist/sensors" "$root/mnt/vendor/persist/sensors" "$root/sim/state"
  { echo "real_time: true"; grep -v '^ *real_time:' "$repo/device/sim/hub.textproto"; } >"$root/sim/hub.textproto"
  start=$(date +%s%N)
  DEVICE_ROOT=$root /usr/bin/time -v -o "$work/time$i" "$tarevo" als 300 >"$work/out$i"
  end=$(date +%s%N)
  grep -q '^ALS calibration succeeded\.$' "$work/out$i" || { cat "$work/out$i"; exit 1; }
  kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time$i")
  [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
  ratios+=("$(awk -v w=$((end - start)) -v s=$sampling_ns 'BEGIN {printf "%.3f", w / s}')")
done
sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
median=$(echo "$sorted" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "tarevo als 300, real-time hub at 10 Hz, $runs runs"
echo "wall/sampling ratio: median $median (runs: ${ratios[*]}); target <= 1.10"
awk -v kb="$peak_kb" 'BEGIN {printf "peak RSS: %.1f MB (%d kB); target <= 16 MB\n", kb / 1024, kb}'
