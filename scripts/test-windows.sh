#!/usr/bin/env bash
# Builds the engine, the other plain C++ modules, tavorel-cli and their tests for 64-bit Windows
# with the mingw-w64 cross compiler and runs the tests under wine through ctest.
# Usage: scripts/test-windows.sh [extra ctest arguments, e.g. -R Zip]
# The Linux side serves what a program inside wine cannot start itself: the archive readers
# (scripts/host-commands.py) and an FTP server on 127.0.0.1.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVOREL_WINDOWS_BUILD_DIR:-$root/build-win}"

"$root/scripts/install-deps.sh"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVOREL_WERROR=ON -DTAVOREL_BUILD_GUI=OFF \
  -DTAVOREL_BUILD_TESTS=ON -DTAVOREL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
export TAVOREL_WINEPREFIX="${TAVOREL_WINEPREFIX:-$build/wineprefix}"
export WINEPREFIX="$TAVOREL_WINEPREFIX" WINEDEBUG=-all
"$root/scripts/wine-prefix.sh"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One wine server for the whole run instead of one started and stopped per test program, started
# before the build: the build lists each test program's tests by running it under wine, several at
# once, and a server that is stopping as the next program starts fails that program.
/usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null

cmake --build "$build" -j "$(nproc)"

python3 "$root/scripts/host-commands.py" "$work/host-commands.port" >"$work/host-commands.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/host-commands.port" ] && break; sleep 0.1; done
export TAVOREL_HOST_COMMANDS="127.0.0.1:$(cat "$work/host-commands.port")"

if [ -x "$root/scripts/windows-test-ftp.sh" ]; then
  # Starts the FTP server the Windows FTP tests use and exports its address (see that script).
  source "$root/scripts/windows-test-ftp.sh" "$work"
fi

cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
