#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# The lists live in scripts/packages/*.txt (one package a line, '#' starts a comment).
# Idempotent: packages already present are not fetched again; apt-get update runs only when something is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

mapfile -t wanted < <(cat "$here"/packages/*.txt | sed 's/#.*//' | awk 'NF {print $1}' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$pkg")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The tests read the C library's own texts in Brazilian Portuguese, as a user's system shows them.
ensure_locale() {
  if ! locale -a 2>/dev/null | grep -qix 'pt_BR.utf8'; then
    echo "install-deps: generating the pt_BR.UTF-8 locale"
    $sudo localedef -i pt_BR -c -f UTF-8 pt_BR.UTF-8
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#wanted[@]} packages present"
  ensure_locale
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
$sudo apt-get update -qq
# Server packages (proftpd) would start system daemons from their install scripts; the tests start
# their own instances, so services are kept from starting while installing (Debian's policy-rc.d).
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
ensure_locale
