#!/usr/bin/env bash
# Renders the main window (start-up state and mid-job), the three settings dialogs (the schedule
# dialog once per kind), the history box and the restore dialog offscreen to PNG files for the
# README and for review. Usage: scripts/screenshots.sh OUT_DIR
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 OUT_DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVOREL_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVOREL_BUILD_GUI=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavorel-screenshots >&2
QT_QPA_PLATFORM=offscreen "$build/src/backup_app/gui/tavorel-screenshots" "$1"
