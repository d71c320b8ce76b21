#!/usr/bin/env bash
# The desktop application's start and rest, as a user meets them, in a private X session with a
# compositor (scripts/x11-session.sh): the time from starting `nodlet` to its first figure drawn on the
# screen (goal: under 1 s with warm caches on llvmpipe), and the resident memory of the process with
# three figures at rest (goal: under 250 MB).
#   scripts/x11-session.sh bench/desktop-bench.sh [build folder] [runs]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
runs="${2:-5}"
nodlet="$build/nodlet"
[ -n "${DISPLAY:-}" ] || { echo "desktop-bench: run it inside scripts/x11-session.sh" >&2; exit 1; }

# The desktop's own colour, read where no figure stands.
background=$(import -window root -crop 1x1+2+2 -depth 8 txt:- | grep -o '#[0-9A-Fa-f]\{6\}' | head -n 1)

# shellcheck source=bench/desktop-session.sh
. "$(dirname "$0")/desktop-session.sh"

stop() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

# Seconds since the epoch, with nanoseconds.
now() { date +%s.%N; }

# True once a visible window of the process shows anything but the background where it stands.
drawn() {
  local window geometry
  window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1) || return 1
  [ -n "$window" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$window")"
  # The share of pixels in the window's rectangle that differ from the background colour.
  share=$(import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage miff:- 2>/dev/null |
    convert - -fuzz 2% -fill black -opaque "$background" -fill white +opaque black -format '%[fx:mean]' info:)
  awk -v s="$share" 'BEGIN { exit !(s > 0.02) }'
}

# Prints "low high": the figure was first drawn after the last sample that missed it was taken and
# before the one that saw it was; a sample (window lookup, screen grab, colour count) takes ~0.1 s.
first_drawn() {
  fresh_home
  local t0 before after
  t0=$(now)
  start
  for _ in $(seq 1 600); do
    before=$(now)
    drawn && break
  done
  after=$(now)
  drawn || { echo "desktop-bench: no figure appeared" >&2; cat "$scratch/log" >&2; exit 1; }
  stop
  awk -v a="$t0" -v b="$before" -v c="$after" 'BEGIN { printf "%.3f %.3f\n", b - a, c - a }'
}

echo "warming the caches…"
first_drawn >/dev/null
lows=()
highs=()
for _ in $(seq 1 "$runs"); do
  read -r low high < <(first_drawn)
  lows+=("$low")
  highs+=("$high")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
printf 'start to first figure drawn: between %s s and %s s (medians over %s runs), goal < 1 s\n' \
  "$(median "${lows[@]}")" "$(median "${highs[@]}")" "$runs"

# Three figures at rest.
fresh_home
start
for _ in $(seq 1 200); do
  [ "$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l)" -ge 1 ] && break
  sleep 0.1
done
stop
# The first start stored one record; two more beside it, through the store's own JSON.
fresh_defaults="$scratch/home/.config/NodletApp/defaults.json"
[ -f "$fresh_defaults" ] || { echo "desktop-bench: no store written" >&2; exit 1; }
python3 - "$fresh_defaults" <<'PY'
import base64, json, sys, uuid
path = sys.argv[1]
with open(path) as f:
    defaults = json.load(f)
records = json.loads(base64.b64decode(defaults["nodlets"]["$data"]))
for i, x in enumerate((100, 500)):
    records.append({"id": str(uuid.uuid4()).upper(), "x": x, "y": 200, "height": 360, "yaw": 0})
defaults["nodlets"]["$data"] = base64.b64encode(json.dumps(records).encode()).decode()
with open(path, "w") as f:
    json.dump(defaults, f)
PY
start
for _ in $(seq 1 200); do
  [ "$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l)" -ge 3 ] && break
  sleep 0.1
done
sleep 5 # at rest: no pointer over them, every head settled
rss_kb=$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")
stop
awk -v kb="$rss_kb" 'BEGIN { printf "three figures at rest: %.0f MB resident, goal < 250 MB\n", kb / 1024 }'
