#!/usr/bin/env bash
# Runs a command inside a private X session: Xvfb on a free display, openbox as the window manager and
# picom as the compositing manager, as on a user's desktop. Everything started here is stopped when the
# command ends, whatever its result; the command's exit status is passed on.
#   scripts/x11-session.sh [--no-compositor] command [args…]
set -uo pipefail

compositor=1
if [ "${1:-}" = "--no-compositor" ]; then compositor=0; shift; fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the descriptor once it accepts clients.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1440x900x24 -nolisten tcp +extension GLX +extension RANDR \
  >/dev/null 2>&1 &
pids+=($!)
display=""
for _ in $(seq 1 100); do
  read -r -t 0.1 -u "$fd" display && break
done
if [ -z "$display" ]; then
  echo "x11-session: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$display"
unset WAYLAND_DISPLAY

openbox >/dev/null 2>&1 &
pids+=($!)
if [ $compositor -eq 1 ]; then
  picom --config /dev/null --backend xrender --no-fading-openclose --no-fading-destroyed-argb >/dev/null 2>&1 &
  pids+=($!)
fi
# Wait until the window manager owns the screen, so the first window is managed, and until the
# compositor runs, so the first transparent window is composited. Both are polled (neither announces
# itself to a shell); the bound only ends a session whose helper never comes up, with a clear message.
wait_until() {
  local what=$1; shift
  for _ in $(seq 1 600); do
    "$@" && return 0
    sleep 0.1
  done
  echo "x11-session: $what did not start" >&2
  exit 1
}
wm_runs() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_until openbox wm_runs
if [ $compositor -eq 1 ]; then
  # The compositor owns the selection _NET_WM_CM_S0 through a window that carries its name.
  picom_runs() { xwininfo -root -children 2>/dev/null | grep -qi picom; }
  wait_until picom picom_runs
fi

"$@"
