#!/usr/bin/env bash
# Installs what is missing, builds the window and starts it.
# Without a display: says so in one line; run it as `xvfb-run -a scripts/run.sh` for a virtual one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVOREL_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVOREL_BUILD_GUI=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavorel >&2
# The program keeps config.json and history.jsonl beside its executable.
exec "$build/src/backup_app/gui/tavorel"
