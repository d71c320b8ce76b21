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

scratch=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

for signal in TERM INT HUP; do
  total=0
  for _ in $(seq 1 "$runs"); do
    rm -rf "$scratch/home" "$scratch/run"
    mkdir -p "$scratch/home" "$scratch/run"
    chmod 700 "$scratch/run"
    env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" LANG=C.UTF-8 HOME="$scratch/home" \
      XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
      XDG_RUNTIME_DIR="$scratch/run" DBUS_SESSION_BUS_ADDRESS=disabled: "$nodlet" >"$scratch/log" 2>&1 &
    pid=$!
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
