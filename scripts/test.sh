#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test group. Exits non-zero on any failure.
#   scripts/test.sh              the full build in build/, every label
#   scripts/test.sh --sanitize   an ASan+UBSan build in build-sanitize/, the unit tests only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

sanitize=0
[ "${1:-}" = "--sanitize" ] && sanitize=1

# Parallel jobs bounded by free memory as well as cores: a C++ compile here can take half a gigabyte.
jobs=$(nproc)
avail_kb=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)
mem_jobs=$(( avail_kb / 1000000 ))
[ "$mem_jobs" -lt "$jobs" ] && jobs=$mem_jobs
[ "$jobs" -lt 1 ] && jobs=1
if [ $sanitize -eq 1 ]; then
  build=build-sanitize
  extra=(-DNODLET_SANITIZE=ON -DNODLET_BUILD_BENCH=OFF)
else
  build=build
  extra=()
fi
werror=OFF
[ -n "${CI:-}" ] && werror=ON

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNODLET_WERROR=$werror "${extra[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

# Tests run with no display and a throw-away home, so nothing of the developer's desktop leaks in.
scratch=$(mktemp -d)
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
  XDG_CACHE_HOME="$root/$build/cache"
mkdir -p "$HOME"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS OPENAI_API_KEY FAL_KEY MESHY_API_KEY NODLET_API_BASE \
  NODLET_MESH_PROVIDER NODLET_INSTALLATION || true

status=0
run_ctest() { (cd "$build" && ctest --output-on-failure --no-tests=ignore -j "$jobs" "$@") || status=1; }

if [ $sanitize -eq 1 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_ctest -L '^unit$'
  exit $status
fi

# Everything that needs no service of its own.
run_ctest -LE '^(secrets|x11|x11-bare|x11-dual|x11smoke)$'

# The secret store against a real Secret Service: a private session bus with an unlocked gnome-keyring.
if (cd "$build" && ctest -N -L '^secrets$' | grep -q 'Total Tests: [1-9]'); then
  dbus-run-session -- bash -c '
    eval "$(printf %s ci-keyring | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    cd "$1" && ctest --output-on-failure -L "^secrets$"' _ "$build" || status=1
fi

# The desktop against a real X server with a window manager and a compositor. One test at a time: they
# move the one pointer and read the one screen.
if (cd "$build" && ctest -N -L '^x11$' | grep -q 'Total Tests: [1-9]'); then
  scripts/x11-session.sh bash -c 'cd "$1" && ctest --output-on-failure -L "^x11$"' _ "$build" || status=1
fi

# The figure where no compositing manager runs (the tests start and stop one themselves).
if (cd "$build" && ctest -N -L '^x11-bare$' | grep -q 'Total Tests: [1-9]'); then
  scripts/x11-session.sh --no-compositor bash -c 'cd "$1" && ctest --output-on-failure -L "^x11-bare$"' _ "$build" ||
    status=1
fi

# Figures on two monitors: Xorg's dummy driver with two outputs (Xvfb has only one).
if (cd "$build" && ctest -N -L '^x11-dual$' | grep -q 'Total Tests: [1-9]'); then
  scripts/x11-session.sh --two-monitors bash -c 'cd "$1" && ctest --output-on-failure -L "^x11-dual$"' _ "$build" ||
    status=1
fi

# A few figure tests under the window managers of the common desktops too (openbox with picom is one of
# them): presses, drags and the window manager's own moves.
if (cd "$build" && ctest -N -L '^x11smoke$' | grep -q 'Total Tests: [1-9]'); then
  for wm in openbox mutter kwin; do
    scripts/x11-session.sh --wm "$wm" bash -c 'cd "$1" && ctest --output-on-failure -L "^x11smoke$"' _ "$build" ||
      status=1
  done
fi

exit $status
