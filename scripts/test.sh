#!/usr/bin/env bash
# Installs what is missing, builds everything (window included) and runs the whole suite through ctest,
# then the Windows cross build of the engine, the CLI and their tests under wine (scripts/test-windows.sh;
# TAVOREL_SKIP_WINDOWS=1 leaves it out).
# Usage: scripts/test.sh [extra ctest arguments, e.g. -R Retention]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVOREL_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVOREL_WERROR=ON \
  -DTAVOREL_BUILD_GUI=ON -DTAVOREL_BUILD_TESTS=ON -DTAVOREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# The optimised build a user or a packager makes must compile without a single warning too.
if [ "${TAVOREL_SKIP_RELEASE_BUILD:-0}" != 1 ]; then
  cmake -S "$root" -B "$build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOREL_WERROR=ON \
    -DTAVOREL_BUILD_GUI=ON -DTAVOREL_BUILD_TESTS=OFF -DTAVOREL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build-release" -j "$(nproc)"
fi

# Root reads chmod 000 files; dropping these two capabilities from the bounding set keeps uid 0
# but makes file permissions bite, so the tests of unreadable files and folders really run.
runner=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  runner=(setpriv --bounding-set=-dac_override,-dac_read_search)
fi
status=0
(cd "$build" && "${runner[@]}" ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@") || status=$?

# The same engine, CLI and tests built for Windows and run under wine.
if [ "${TAVOREL_SKIP_WINDOWS:-0}" != 1 ]; then
  "$root/scripts/test-windows.sh" "$@" || status=$?
fi
exit $status
