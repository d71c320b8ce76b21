#!/usr/bin/env bash
# Runs a command inside a private X session: Xvfb on a free display, openbox as the window manager and
# picom as the compositing manager, as on a user's desktop. Everything started here is stopped when the
# command ends, whatever its result; the command's exit status is passed on.
#   scripts/x11-session.sh [--two-monitors] [--no-compositor] [--wm openbox|mutter|kwin|xfwm4] [--screen WxH]
#                          command [args…]
# --two-monitors: Xorg with the dummy video driver instead of Xvfb (which has one RandR output), with two
# outputs side by side, top edges level: DUMMY0 1280x800 at 0,0 (primary) and DUMMY1 960x540 at 1280,0.
# It needs no GPU and no /dev/dri (Mesa draws in software) and runs as root or any user.
# mutter, kwin and xfwm4 composite themselves (picom runs with openbox only); they get a session bus of
# their own, which the command does not see.
set -uo pipefail

monitors=1
compositor=1
wm=openbox
screen=1440x900
while [ $# -gt 0 ]; do
  case "$1" in
    --two-monitors) monitors=2; shift ;;
    --no-compositor) compositor=0; shift ;;
    --wm) wm="$2"; shift 2 ;;
    --screen) screen="$2"; shift 2 ;;
    *) break ;;
  esac
done
case "$wm" in
  openbox | mutter | kwin | xfwm4) ;;
  *) echo "x11-session: unknown window manager '$wm' (openbox, mutter, kwin or xfwm4)" >&2; exit 2 ;;
esac

pids=()
runtime=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "$runtime" ] && rm -rf "$runtime"
}
trap cleanup EXIT

# The X server picks a free display itself and writes its number to the descriptor once it accepts
# clients.
exec {fd}<> <(:)
if [ $monitors -eq 2 ]; then
  scratch=$(mktemp -d)
  trap 'cleanup; rm -rf "$scratch"' EXIT
  mkdir "$scratch/conf.d"
  cat >"$scratch/xorg.conf" <<'EOF'
# No input devices (a container has no udev): xdotool drives the core pointer through XTEST.
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2560 1600
  EndSubSection
EndSection
EOF
  Xorg -config "$scratch/xorg.conf" -configdir "$scratch/conf.d" -logfile "$scratch/xorg.log" -noreset \
    -nolisten tcp -displayfd "$fd" >/dev/null 2>&1 &
else
  Xvfb -displayfd "$fd" -screen 0 "${screen}x24" -nolisten tcp +extension GLX +extension RANDR \
    >/dev/null 2>&1 &
fi
server=$!
pids+=("$server")
# A busy machine can take many seconds before the server accepts clients: the wait ends when it writes
# its display, or at once when it has ended.
display=""
for _ in $(seq 1 120); do
  read -r -t 1 -u "$fd" display && break
  kill -0 "$server" 2>/dev/null || break
done
if [ -z "$display" ]; then
  echo "x11-session: the X server did not start" >&2
  exit 1
fi
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
if [ $monitors -eq 2 ]; then
  xrandr --addmode DUMMY1 960x540 &&
    xrandr --output DUMMY0 --mode 1280x800 --pos 0x0 --primary --output DUMMY1 --mode 960x540 --pos 1280x0 ||
    { echo "x11-session: the two monitors could not be set up" >&2; exit 1; }
fi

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
# The window manager's check window names it once the manager has taken the screen (a desktop's window
# manager may take a while on a busy machine).
wm_runs() {
  local check
  check=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | awk '/window id/ {print $NF}')
  [ -n "$check" ] && xprop -id "$check" _NET_WM_NAME 2>/dev/null | grep -q '= "'
}
# The compositor owns the selection _NET_WM_CM_S0 through a window that carries its name.
picom_runs() { xwininfo -root -children 2>/dev/null | grep -qi picom; }

if [ "$wm" = openbox ]; then
  run_helper openbox wm_runs openbox || exit 1
  if [ $compositor -eq 1 ]; then
    run_helper picom picom_runs \
      picom --config /dev/null --backend xrender --no-fading-openclose --no-fading-destroyed-argb || exit 1
  fi
else
  # The desktops' window managers want a session bus (settings, their own services).
  bus=$(dbus-launch --sh-syntax) || { echo "x11-session: no session bus for $wm" >&2; exit 1; }
  bus_address=$(printf '%s\n' "$bus" | sed -n "s/^DBUS_SESSION_BUS_ADDRESS='\(.*\)';$/\1/p")
  bus_pid=$(printf '%s\n' "$bus" | sed -n 's/^DBUS_SESSION_BUS_PID=\([0-9]*\);$/\1/p')
  [ -n "$bus_pid" ] && pids+=("$bus_pid")
  case "$wm" in
    mutter) command=(mutter --x11 --replace --sm-disable) ;;
    kwin) command=(kwin_x11 --replace) ;;
    xfwm4) command=(xfwm4 --replace --compositor=$([ $compositor -eq 1 ] && echo on || echo off)) ;;
  esac
  runtime=$(mktemp -d)
  run_helper "$wm" wm_runs env DBUS_SESSION_BUS_ADDRESS="$bus_address" XDG_RUNTIME_DIR="$runtime" \
    "${command[@]}" || exit 1
fi

"$@"
