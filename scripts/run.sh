#!/usr/bin/env bash
# Installs what is needed, builds, and runs nodlet with the given arguments.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" -j "$(nproc)" --target nodlet >/dev/null
exec "$here/build/nodlet" "$@"
