#!/usr/bin/env bash
# Creates the private wine prefix the Windows tests run in (once; about 10 s), under a lock so
# that test programs started side by side by ctest do not create it twice.
set -euo pipefail
export WINEPREFIX="${TAVOREL_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/tavorel-wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
[ -f "$WINEPREFIX/.tavorel-ready" ] && exit 0
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
[ -f "$WINEPREFIX/.tavorel-ready" ] && exit 0
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine="$(command -v wine64 || command -v wine)"
"$wine" wineboot --init >/dev/null 2>&1 </dev/null
wineserver_bin="$(dirname "$wine")/wineserver"
[ -x "$wineserver_bin" ] || wineserver_bin=wineserver
"$wineserver_bin" -w
touch "$WINEPREFIX/.tavorel-ready"
echo "wine prefix ready: $WINEPREFIX"
