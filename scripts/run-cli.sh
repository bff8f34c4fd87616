#!/usr/bin/env bash
# Installs what is missing, builds the engine and the command-line front end, and runs it.
# Usage: scripts/run-cli.sh [tavorel-cli arguments]   (no arguments: the list of commands)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVOREL_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavorel-cli >&2
if [ $# -eq 0 ]; then set -- --help; fi
exec "$build/src/cli/tavorel-cli" "$@"
