# Sourced by the desktop benchmarks (they set $nodlet first): a scratch folder removed at exit, with
# the nodlet started last; a fresh home in it; and `start`, which runs nodlet there as a user's session
# would, with the session's shader cache and no session bus, its output in $scratch/log and its
# process id in $pid.
scratch=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

fresh_home() {
  rm -rf "$scratch/home" "$scratch/run"
  mkdir -p "$scratch/home" "$scratch/run"
  chmod 700 "$scratch/run"
}

start() {
  env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" LANG=C.UTF-8 HOME="$scratch/home" \
    XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
    XDG_CACHE_HOME="${XDG_CACHE_HOME:-$HOME/.cache}" XDG_RUNTIME_DIR="$scratch/run" \
    DBUS_SESSION_BUS_ADDRESS=disabled: "$nodlet" "$@" >"$scratch/log" 2>&1 &
  pid=$!
}
