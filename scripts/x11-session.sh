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
xvfb=$!
pids+=("$xvfb")
# A busy machine can take many seconds before Xvfb accepts clients: the wait ends when it writes its
# display, or at once when it has ended.
display=""
for _ in $(seq 1 120); do
  read -r -t 1 -u "$fd" display && break
  kill -0 "$xvfb" 2>/dev/null || break
done
if [ -z "$display" ]; then
  echo "x11-session: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$display"
unset WAYLAND_DISPLAY

# The window manager and the compositor, each waited for until it owns the screen, so that the first
# window is managed and composited. Neither announces that to a shell, so it is polled. A helper whose
# process ends before it runs (openbox has failed to open a display that had just come up, on a busy
# machine) is started again; one that never runs ends the session with its own messages.
run_helper() {
  local name=$1 check=$2; shift 2
  local log pid="" starts=0
  log=$(mktemp)
  for _ in $(seq 1 600); do
    if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
      if [ $starts -ge 5 ]; then break; fi
      "$@" >"$log" 2>&1 &
      pid=$!
      pids+=("$pid")
      starts=$((starts + 1))
    fi
    if $check; then
      rm -f "$log"
      return 0
    fi
    sleep 0.1
  done
  echo "x11-session: $name did not start" >&2
  cat "$log" >&2
  rm -f "$log"
  return 1
}
wm_runs() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
# The compositor owns the selection _NET_WM_CM_S0 through a window that carries its name.
picom_runs() { xwininfo -root -children 2>/dev/null | grep -qi picom; }
run_helper openbox wm_runs openbox || exit 1
if [ $compositor -eq 1 ]; then
  run_helper picom picom_runs \
    picom --config /dev/null --backend xrender --no-fading-openclose --no-fading-destroyed-argb || exit 1
fi

"$@"
