#!/usr/bin/env bash
# Mirror refresh against rsync, in one run, on the same disk.
#
# For each tree (20,000 files of 4 KiB; 4 files of 256 MiB) it times:
#   - tavorel-cli mirror: the second refresh of an unchanged tree (every file is rewritten anyway);
#   - rsync -a --delete --whole-file of the same tree into a fresh target.
# and prints the wall times and their ratio (tavorel / rsync). Caches are dropped before each timed
# command when the process may do so; the rounds alternate between the tools and each figure
# is the best of ROUNDS runs.
#
# Usage: bench/mirror_compare.sh [build dir] [work dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${TAVOREL_BUILD_DIR:-$root/build}}"
work="${2:-$(mktemp -d "${TMPDIR:-/tmp}/tavorel-mirror-bench-XXXXXX")}"
rounds="${ROUNDS:-3}"
cli="$build/src/cli/tavorel-cli"
[ -x "$cli" ] || { echo "build tavorel-cli first: $cli" >&2; exit 1; }
command -v rsync >/dev/null || { echo "rsync is not installed" >&2; exit 1; }
trap 'rm -rf "$work"' EXIT

drop_caches() {
  sync
  if [ -w /proc/sys/vm/drop_caches ]; then echo 3 >/proc/sys/vm/drop_caches; fi
}

# Wall time of one command in seconds, with the page cache dropped first.
wall() {
  drop_caches
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }

make_small_tree() {  # 20,000 files of 4 KiB in 100 folders
  local dir="$1"
  python3 - "$dir" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    folder = os.path.join(root, f"folder{d:03d}")
    os.makedirs(folder, exist_ok=True)
    for f in range(200):
        with open(os.path.join(folder, f"file{f:03d}.dat"), "wb") as out:
            out.write(os.urandom(4096))
PY
}

make_large_tree() {  # 4 files of 256 MiB
  local dir="$1"
  mkdir -p "$dir"
  for i in 1 2 3 4; do head -c $((256 * 1024 * 1024)) /dev/urandom >"$dir/big$i.bin"; done
}

compare() {
  local label="$1" slug="$2" src="$3"
  local mirror="$work/$slug-mirror" fresh="$work/$slug-rsync"
  "$cli" mirror --source "$src" --mirror "$mirror" >/dev/null  # first run: the mirror exists now
  # Rounds alternate between the two tools, so that load from elsewhere falls on both alike.
  local ours="" theirs=""
  for _ in $(seq "$rounds"); do
    ours=$(min "$ours" "$(wall "$cli" mirror --source "$src" --mirror "$mirror")")
    rm -rf "$fresh"
    theirs=$(min "$theirs" "$(wall rsync -a --delete --whole-file "$src/" "$fresh/")")
  done
  rm -rf "$fresh"
  diff -r "$src" "$mirror" >/dev/null || { echo "$label: mirror differs from the source" >&2; exit 1; }
  printf '%-22s tavorel %8.3f s   rsync %8.3f s   ratio %5.2f\n' "$label" "$ours" "$theirs" \
    "$(echo "$ours / $theirs" | bc -l)"
}

make_small_tree "$work/small"
make_large_tree "$work/large"
compare "20000 x 4 KiB" small "$work/small"
compare "4 x 256 MiB" large "$work/large"
