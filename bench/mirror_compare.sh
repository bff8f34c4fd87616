#!/usr/bin/env bash
# Mirror refresh against rsync refreshing a mirror of its own, in one run, on the same disk.
#
# For each tree (20,000 files of 4 KiB in 100 folders; 4 files of 256 MiB) both tools first make
# their mirror, then each round times:
#   - tavorel-cli mirror: a refresh of the unchanged tree (it rewrites every file);
#   - rsync -a --delete -W --ignore-times: a refresh of its own existing mirror, which makes rsync
#     rewrite every file too, whole, without its delta search.
# The order of the two tools alternates from round to round and pending writes are flushed before
# each timed command; the median of ROUNDS (default 5) counts. Page caches are left alone (other
# work on the machine would pay for dropping them) unless DROP_CACHES=1.
#
# Usage: bench/mirror_compare.sh [build dir] [work dir]   (needs about 2.5 GiB free)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${TAVOREL_BUILD_DIR:-$root/build}}"
work="${2:-$(mktemp -d "${TMPDIR:-/tmp}/tavorel-mirror-bench-XXXXXX")}"
rounds="${ROUNDS:-5}"
cli="$build/src/cli/tavorel-cli"
[ -x "$cli" ] || { echo "build tavorel-cli first: $cli" >&2; exit 1; }
command -v rsync >/dev/null || { echo "rsync is not installed" >&2; exit 1; }
trap 'rm -rf "$work"' EXIT

settle() {
  sync
  if [ "${DROP_CACHES:-0}" = 1 ] && [ -w /proc/sys/vm/drop_caches ]; then echo 3 >/proc/sys/vm/drop_caches; fi
}

# Wall time of one command in seconds.
wall() {
  settle
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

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
  local ours_dir="$work/$slug-tavorel" theirs_dir="$work/$slug-rsync"
  local rsync_cmd=(rsync -a --delete -W --ignore-times "$src/" "$theirs_dir/")
  # Both mirrors exist before the first timed round.
  "$cli" mirror --source "$src" --mirror "$ours_dir" >/dev/null
  "${rsync_cmd[@]}"
  : >"$work/t_ours"
  : >"$work/t_theirs"
  for r in $(seq "$rounds"); do
    if [ $((r % 2)) -eq 1 ]; then order="ours theirs"; else order="theirs ours"; fi
    for tool in $order; do
      if [ "$tool" = ours ]; then
        wall "$cli" mirror --source "$src" --mirror "$ours_dir" >>"$work/t_ours"
      else
        wall "${rsync_cmd[@]}" >>"$work/t_theirs"
      fi
    done
  done
  diff -r "$src" "$ours_dir" >/dev/null || { echo "$label: the tavorel mirror differs from the source" >&2; exit 1; }
  diff -r "$src" "$theirs_dir" >/dev/null || { echo "$label: the rsync mirror differs from the source" >&2; exit 1; }
  local ours theirs
  ours=$(median <"$work/t_ours")
  theirs=$(median <"$work/t_theirs")
  printf '%-16s tavorel %8.3f s   rsync %8.3f s   ratio %5.2f   (median of %d)\n' "$label" "$ours" "$theirs" \
    "$(echo "$ours / $theirs" | bc -l)" "$rounds"
  rm -rf "$ours_dir" "$theirs_dir"
}

make_small_tree "$work/small"
make_large_tree "$work/large"
compare "20000 x 4 KiB" small "$work/small"
compare "4 x 256 MiB" large "$work/large"
