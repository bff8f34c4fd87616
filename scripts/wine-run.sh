#!/usr/bin/env bash
# Runs one Windows program under wine and passes on its output and exit code.
# Used by ctest (CMAKE_CROSSCOMPILING_EMULATOR of the Windows build) and by hand:
#   scripts/wine-run.sh build-win/tests/config/config_tests.exe --gtest_filter='*Profile*'
# wine leaves its server running with the caller's output pipes inherited, which would keep
# ctest waiting forever; the program's output therefore goes to files first and is printed after.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export WINEPREFIX="${TAVOREL_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/tavorel-wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# The C runtime reads an Olson TZ value as UTC; without TZ wine gives the machine's own zone.
unset TZ
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine="$(command -v wine64 || command -v wine)"

"$here/wine-prefix.sh" >/dev/null

out="$(mktemp)"; err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" <&0 >"$out" 2>"$err"
rc=$?
cat "$out"
cat "$err" >&2
exit $rc
