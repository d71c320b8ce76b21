#!/usr/bin/env bash
# What one blank figure costs in CPU time, the whole `nodlet` process (all threads, from
# /proc/PID/stat), as a user meets it in a private X session with a compositor (run it through
# scripts/x11-session.sh). CPU time, not wall time, since the machine may be busy with other work (the
# load is printed with the numbers). Goals, on Mesa's llvmpipe:
#   1. the landing after a fresh start, until rest: <= 3 core-seconds;
#   2. the pointer circling the figure 250 px away for 5 s (look at cursor): <= 1.0 core;
#   3. at rest with the pointer still, 10 s (NODLET_BENCH_REST seconds when set: CPU time is counted
#      in 10 ms ticks, so a longer rest resolves small shares better): <= 0.2 % of a core;
#   4. the intake open, the head at rest (the glow keeps drawing), 5 s: <= 0.5 core.
#   scripts/x11-session.sh bench/desktop-cpu.sh [build folder]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
nodlet="$build/nodlet"
[ -n "${DISPLAY:-}" ] || { echo "desktop-cpu: run it inside scripts/x11-session.sh" >&2; exit 1; }

# shellcheck source=bench/desktop-session.sh
. "$(dirname "$0")/desktop-session.sh"
fresh_home

ticks=$(getconf CLK_TCK)
# CPU seconds of the process so far: user and system time of all its threads.
cpu() { awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / t }' "/proc/$pid/stat"; }
now() { date +%s.%N; }
# Waits until the process has used under `2` of a core over a whole second (2 % when not given; at most
# `1` seconds).
settle() {
  local limit=$1 share=${2:-0.02} a b
  for _ in $(seq 1 "$limit"); do
    a=$(cpu)
    sleep 1
    b=$(cpu)
    awk -v a="$a" -v b="$b" -v s="$share" 'BEGIN { exit !(b - a < s) }' && return 0
  done
  return 1
}
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g ? "goal met" : "goal MISSED") }'; }

echo "load before: $(uptime | sed 's/.*load average/load average/')"
xdotool mousemove 4 4
start
t0=$(now)

# 1. The landing: from the start until a whole second passes with (nearly) nothing done. The share
# spent before the figure's window is first shown (start-up: libraries, GL, shader compiles) is
# printed beside it.
for _ in $(seq 1 300); do
  [ -n "$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null)" ] && break
  sleep 0.05
done
shown=$(cpu)
settle 40 || { echo "desktop-cpu: the figure never came to rest" >&2; exit 1; }
landing=$(awk -v c="$(cpu)" 'BEGIN { printf "%.2f", c }')
rested=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.1f", b - a - 1 }')
printf '1. landing after a fresh start, until rest: %s core-seconds, %s of them before the window showed (at rest %s s after the start; goal <= 3, %s)\n' \
  "$landing" "$shown" "$rested" "$(verdict "$landing" 3)"

window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$window")"
cx=$((X + WIDTH / 2))
cy=$((Y + HEIGHT / 2))

# 2. The pointer circling the figure's centre 250 px away: one xdotool process, a move every 10 ms.
moves=()
for i in $(seq 0 499); do
  read -r mx my < <(awk -v i="$i" -v x="$cx" -v y="$cy" 'BEGIN { a = i / 100 * 6.2831853;
    printf "%d %d\n", x + 250 * cos(a), y + 250 * sin(a) }')
  moves+=(mousemove "$mx" "$my" sleep 0.01)
done
a=$(cpu)
ta=$(now)
xdotool "${moves[@]}"
b=$(cpu)
tb=$(now)
circling=$(awk -v a="$a" -v b="$b" -v s="$ta" -v e="$tb" 'BEGIN { printf "%.2f", (b - a) / (e - s) }')
printf '2. pointer circling 250 px away, %.1f s: %s cores (goal <= 1.0, %s)\n' \
  "$(awk -v s="$ta" -v e="$tb" 'BEGIN { print e - s }')" "$circling" "$(verdict "$circling" 1.0)"

# 3. At rest, the pointer still: from the first whole second in which nothing ran.
settle 30 0.005 || true
rest_seconds=${NODLET_BENCH_REST:-10}
a=$(cpu)
ta=$(now)
sleep "$rest_seconds"
b=$(cpu)
tb=$(now)
rest=$(awk -v a="$a" -v b="$b" -v s="$ta" -v e="$tb" 'BEGIN { printf "%.2f", (b - a) / (e - s) * 100 }')
printf '3. at rest, pointer still, %s s: %s %% of a core (%s s of CPU at %s s a tick; goal <= 0.2 %%, %s)\n' \
  "$rest_seconds" "$rest" "$(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')" "$(awk -v t="$ticks" 'BEGIN { print 1 / t }')" \
  "$(verdict "$rest" 0.2)"

# 4. The intake open: the pointer rests on the figure long enough to lift it, then clicks it; once the
# head has come to rest again the pointer leaves for a corner.
xdotool mousemove "$cx" "$cy" sleep 0.6 click 1 sleep 0.3 mousemove 4 4
sleep 4
intake_windows=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l)
a=$(cpu)
ta=$(now)
sleep 5
b=$(cpu)
tb=$(now)
intake=$(awk -v a="$a" -v b="$b" -v s="$ta" -v e="$tb" 'BEGIN { printf "%.2f", (b - a) / (e - s) }')
printf '4. intake open (%s windows shown), head at rest, 5 s: %s cores (goal <= 0.5, %s)\n' \
  "$intake_windows" "$intake" "$(verdict "$intake" 0.5)"
echo "load after: $(uptime | sed 's/.*load average/load average/')"
