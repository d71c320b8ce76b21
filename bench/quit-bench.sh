#!/usr/bin/env bash
# The time from a quit signal (SIGTERM, SIGINT, SIGHUP) to the end of the desktop application with a
# fresh home's figure on screen and no session bus (goal: under 0.3 s, every figure written back; the
# test suite checks the records, here only the time is taken).
#   scripts/x11-session.sh bench/quit-bench.sh [build folder] [runs]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
runs="${2:-5}"
nodlet="$build/nodlet"
[ -n "${DISPLAY:-}" ] || { echo "quit-bench: run it inside scripts/x11-session.sh" >&2; exit 1; }

# shellcheck source=bench/desktop-session.sh
. "$(dirname "$0")/desktop-session.sh"

for signal in TERM INT HUP; do
  total=0
  for _ in $(seq 1 "$runs"); do
    fresh_home
    start
    for _ in $(seq 1 100); do
      [ "$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l)" -ge 1 ] && break
      sleep 0.1
    done
    sleep 1
    start=$(date +%s%N)
    kill -"$signal" "$pid"
    wait "$pid" || true
    end=$(date +%s%N)
    pid=""
    total=$((total + (end - start) / 1000))
  done
  echo "SIG$signal: $((total / runs / 1000)) ms on average over $runs runs"
done
