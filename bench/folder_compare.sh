#!/usr/bin/env bash
# Folder-mode backup against `cp -a` of the same tree, in one run, as wall-time ratios.
#   (a) 4 files of 256 MiB   (b) 20,000 files of 4 KiB in 200 folders
# Each tool copies into a new target REPEAT times (default 5), alternating which goes first;
# the median counts. Needs about 2 x REPEAT GiB of free space.
# Peak memory of tavorel-cli comes from /usr/bin/time -v.
# Usage: bench/folder_compare.sh [build dir]   (run from the repository root)
set -euo pipefail
build="${1:-build}"
cli="$build/src/cli/tavorel-cli"
repeat="${REPEAT:-5}"
[ -x "$cli" ] || { echo "build tavorel-cli first ($cli)"; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package: time)"; exit 1; }

work="$(mktemp -d "${BENCH_DIR:-/var/tmp}/tavorel-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/big" "$work/small"
for i in 1 2 3 4; do head -c $((256 << 20)) /dev/urandom > "$work/big/file$i.bin"; done
for d in $(seq 1 200); do
  mkdir -p "$work/small/dir$d"
  for f in $(seq 1 100); do head -c 4096 /dev/urandom > "$work/small/dir$d/f$f.dat"; done
done
sync

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

for case in big small; do
  : > "$work/t_cp"; : > "$work/t_tav"; : > "$work/mem"
  for r in $(seq 1 "$repeat"); do
    # Every run writes a new target and nothing is removed until the end: on this disk, freeing
    # space (discard) slows the writes that follow, whichever tool happens to come next. The order
    # of the two tools alternates, and pending writes are flushed before each timed command.
    if [ $((r % 2)) -eq 1 ]; then order="cp tav"; else order="tav cp"; fi
    for tool in $order; do
      out="$work/out_${case}_${tool}_$r"
      sync
      if [ "$tool" = cp ]; then
        t0=$(now); cp -a "$work/$case" "$out"; t1=$(now)
        echo "$t1 - $t0" | bc -l >> "$work/t_cp"
      else
        mkdir -p "$out"
        t0=$(now)
        /usr/bin/time -f '%M' -o "$work/mem_one" "$cli" backup --source "$work/$case" --dest "$out" >/dev/null
        t1=$(now)
        echo "$t1 - $t0" | bc -l >> "$work/t_tav"
        cat "$work/mem_one" >> "$work/mem"
        if [ "$r" -eq 1 ]; then
          diff -rq "$work/$case" "$out/Backup_$case" >/dev/null || { echo "copy differs"; exit 1; }
        fi
      fi
    done
  done
  cp_med=$(median < "$work/t_cp"); tav_med=$(median < "$work/t_tav")
  mem_kb=$(sort -n "$work/mem" | tail -1)
  printf '%-6s cp -a %.3f s   tavorel %.3f s   ratio %.3f   tavorel peak RSS %d KiB\n' \
    "$case" "$cp_med" "$tav_med" "$(echo "$tav_med / $cp_med" | bc -l)" "$mem_kb"
done
