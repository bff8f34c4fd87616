#!/usr/bin/env bash
# Mirror refresh against rsync refreshing mirrors of its own, in one run, on the same disk.
#
# Trees (TREES picks some, default all): small = 20,000 files of 4 KiB in 100 folders; large = 4
# files of 256 MiB; photos = 300 files of 0.5 to 5 MiB in 6 folders; code = 30,000 files of 100 B
# to 24 KiB in 1,000 folders two levels deep. For each tree every tool first makes its mirror,
# then each round times a refresh of the unchanged tree:
#   - tavorel-cli mirror (it rewrites every file and brings each to the disk before it takes its
#     place);
#   - rsync -a --delete -W --ignore-times: rsync rewrites every file too, whole, without its delta
#     search, and without flushing anything;
#   - the same with --fsync (rsync 3.2.3 and later), which flushes every file it writes; left out,
#     with a note, where rsync lacks it.
# The order of the tools rotates from round to round and pending writes are flushed before each
# timed command; the median of ROUNDS (default 5) counts. Page caches are left alone (other work on
# the machine would pay for dropping them) unless DROP_CACHES=1.
#
# Usage: bench/mirror_compare.sh [build dir] [work dir]   (needs about 4 GiB free)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${TAVOREL_BUILD_DIR:-$root/build}}"
work="${2:-$(mktemp -d "${TMPDIR:-/tmp}/tavorel-mirror-bench-XXXXXX")}"
rounds="${ROUNDS:-5}"
trees="${TREES:-small large photos code}"
cli="$build/src/cli/tavorel-cli"
[ -x "$cli" ] || { echo "build tavorel-cli first: $cli" >&2; exit 1; }
command -v rsync >/dev/null || { echo "rsync is not installed" >&2; exit 1; }
trap 'rm -rf "$work"' EXIT

tools="ours rsync"
# Read in full first: grep -q leaving early would fail the pipe (pipefail) and hide the option.
rsync_help="$(rsync --help 2>&1 || true)"
if [[ "$rsync_help" == *--fsync* ]]; then
  tools="ours rsync fsync"
else
  echo "note: $(rsync --version | head -1) has no --fsync; only the plain rsync is timed" >&2
fi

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

make_tree() {
  local kind="$1" dir="$2"
  python3 - "$kind" "$dir" <<'PY'
import os, random, sys
kind, root = sys.argv[1], sys.argv[2]
rng = random.Random(19)
def put(rel, size):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(os.urandom(size))
if kind == "small":    # 20,000 files of 4 KiB in 100 folders
    for d in range(100):
        for f in range(200):
            put(f"folder{d:03d}/file{f:03d}.dat", 4096)
elif kind == "large":  # 4 files of 256 MiB
    for i in range(1, 5):
        path = os.path.join(root, f"big{i}.bin")
        os.makedirs(root, exist_ok=True)
        with open(path, "wb") as out:
            for _ in range(256):
                out.write(os.urandom(1 << 20))
elif kind == "photos":  # 300 files of 0.5 to 5 MiB
    for i in range(300):
        put(f"{2020 + i % 6}/IMG_{i:04d}.JPG", rng.randint(512 * 1024, 5 * 1024 * 1024))
elif kind == "code":   # 30,000 files of 100 B to 24 KiB, two levels of folders
    for i in range(30000):
        put(f"mod{i % 40:02d}/pkg{i % 1000:03d}/src{i:05d}.c", rng.randint(100, 24 * 1024))
PY
}

label_of() {
  case "$1" in
    small) echo "20000 x 4 KiB" ;;
    large) echo "4 x 256 MiB" ;;
    photos) echo "300 x 0.5-5 MiB" ;;
    code) echo "30000 x 0.1-24 KiB" ;;
  esac
}

refresh() {  # tool source mirror
  case "$1" in
    ours) "$cli" mirror --source "$2" --mirror "$3" ;;
    rsync) rsync -a --delete -W --ignore-times "$2/" "$3/" ;;
    fsync) rsync -a --delete -W --ignore-times --fsync "$2/" "$3/" ;;
  esac
}

compare() {
  local tree="$1" src="$work/$1"
  make_tree "$tree" "$src"
  local tool
  # Every mirror exists before the first timed round.
  for tool in $tools; do
    refresh "$tool" "$src" "$work/$tree-$tool" >/dev/null
    : >"$work/t_$tool"
  done
  local -a order=($tools)
  local r i n=${#order[@]}
  for r in $(seq "$rounds"); do
    for i in $(seq 0 $((n - 1))); do
      tool=${order[$(((i + r) % n))]}
      wall refresh "$tool" "$src" "$work/$tree-$tool" >>"$work/t_$tool"
    done
  done
  for tool in $tools; do
    diff -r "$src" "$work/$tree-$tool" >/dev/null || { echo "$tree: the $tool mirror differs from the source" >&2; exit 1; }
  done
  local ours theirs line
  ours=$(median <"$work/t_ours")
  line=$(printf '%-19s tavorel %7.3f s' "$(label_of "$tree")" "$ours")
  for tool in $tools; do
    [ "$tool" = ours ] && continue
    theirs=$(median <"$work/t_$tool")
    line+=$(printf '   %s %7.3f s ratio %5.2f' "$([ "$tool" = fsync ] && echo 'rsync --fsync' || echo rsync)" \
      "$theirs" "$(echo "$ours / $theirs" | bc -l)")
  done
  echo "$line   (median of $rounds)"
  rm -rf "$src" "$work/$tree-"*
}

echo "load: $(uptime | sed 's/.*load average: //')"
for tree in $trees; do compare "$tree"; done
echo "load: $(uptime | sed 's/.*load average: //')"
