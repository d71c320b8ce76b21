#!/usr/bin/env bash
# Renders the model benchmark's 200,000-triangle GLB headless with nodlet --snapshot and with f3d
# (Debian's VTK-based viewer) at the same size, and prints the median wall time of each and their ratio.
# Whole processes both: start-up, load, one frame, PNG. Usage: bench/compare-f3d.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=${1:-7}
bash "$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target nodlet ModelImportBench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/build/bench/ModelImportBench" --keep "$work" >/dev/null
model="$work/PNG.glb"

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
timeit() {
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' 
  done | median
}

ours=$(timeit env -u DISPLAY "$root/build/nodlet" --snapshot "$work/ours.png" --model "$model")

# Debian's f3d renders through GLX only, so it gets a virtual X server of its own, started once so its
# start-up is not counted; nodlet above needs none.
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
sleep 1
theirs=$(timeit env DISPLAY="$display" f3d --output "$work/f3d.png" --resolution 780,1000 --no-background "$model")
[ -s "$work/f3d.png" ] || { echo "f3d wrote no picture" >&2; exit 1; }
printf 'nodlet --snapshot   %.3f s (median of %d)\n' "$ours" "$runs"
printf 'f3d --output        %.3f s (median of %d)\n' "$theirs" "$runs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio nodlet / f3d  %.2f\n", a / b }' 
