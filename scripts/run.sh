#!/usr/bin/env bash
# Installs what is needed, builds, and runs nodlet with the given arguments. What it is doing goes to
# standard error, so that the program's own output stays alone on standard output: the package step,
# the configuration, then the build's progress (ninja's status line on a terminal, a line per tenth
# otherwise). Errors show in full.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/install-deps.sh"

if [ ! -f "$here/build/build.ninja" ]; then
  echo "run: configuring the build in build/" >&2
fi
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

if [ -t 2 ]; then
  # On a terminal ninja keeps its status on one line by itself, and prints a failing step in full.
  cmake --build "$here/build" -j "$(nproc)" --target nodlet 1>&2
else
  # Elsewhere every status line would be a line of its own: a line per tenth, and every other line
  # (compiler errors and warnings, the failing command) as it is.
  cmake --build "$here/build" -j "$(nproc)" --target nodlet | awk '
    /^\[[0-9]+\/[0-9]+\] / {
      split(substr($1, 2), n, "/")
      tenth = int(n[1] * 10 / n[2])
      if (tenth > shown) { shown = tenth; printf "run: building %d of %d\n", n[1], n[2]; fflush() }
      next
    }
    /^ninja: no work to do/ { next }
    { print; fflush() }
    BEGIN { shown = 0 }' >&2
fi
exec "$here/build/nodlet" "$@"
