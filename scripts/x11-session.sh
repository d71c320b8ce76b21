#!/usr/bin/env bash
# Runs a command inside a private X session: Xvfb on a free display, openbox as the window manager and
# picom as the compositing manager, as on a user's desktop. Everything started here is stopped when the
# command ends, whatever its result; the command's exit status is passed on.
#   scripts/x11-session.sh [--two-monitors] [--no-compositor] command [args…]
# --two-monitors: Xorg with the dummy video driver instead of Xvfb (which has one RandR output), with two
# outputs side by side, top edges level: DUMMY0 1280x800 at 0,0 (primary) and DUMMY1 960x540 at 1280,0.
# It needs no GPU and no /dev/dri (Mesa draws in software) and runs as root or any user.
set -uo pipefail

monitors=1
if [ "${1:-}" = "--two-monitors" ]; then monitors=2; shift; fi
compositor=1
if [ "${1:-}" = "--no-compositor" ]; then compositor=0; shift; fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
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
  Xvfb -displayfd "$fd" -screen 0 1440x900x24 -nolisten tcp +extension GLX +extension RANDR \
    >/dev/null 2>&1 &
fi
pids+=($!)
display=""
for _ in $(seq 1 100); do
  read -r -t 0.1 -u "$fd" display && break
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

openbox >/dev/null 2>&1 &
pids+=($!)
if [ $compositor -eq 1 ]; then
  picom --config /dev/null --backend xrender --no-fading-openclose --no-fading-destroyed-argb >/dev/null 2>&1 &
  pids+=($!)
fi
# Wait until the window manager owns the screen, so the first window is managed.
for _ in $(seq 1 50); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
if [ $compositor -eq 1 ]; then
  # The compositor announces itself by owning the selection _NET_WM_CM_S0; its window carries the name.
  for _ in $(seq 1 50); do
    xwininfo -root -children 2>/dev/null | grep -qi picom && break
    sleep 0.1
  done
fi

"$@"
