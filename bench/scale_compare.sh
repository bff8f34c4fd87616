#!/usr/bin/env bash
# Peak memory and time of tavorel-cli over a source of many small files, each case a whole process
# under /usr/bin/time run beside its peer in one sitting:
#   zip         backup --zip --manifest, first run        / zip -r -6
#   zip-again   the same, nothing changed since            / tar -g with its snapshot, nothing changed
#   folder      folder backup                              / cp -a, then sync -f
#   mirror      mirror refresh of an existing mirror       / rsync -a --delete -W --ignore-times
#   window      the window's ZIP job, offscreen            / the same job in tavorel-cli (memory)
# The tree (FILES small text files, default 1,000,000, a hundred to a folder) is built once and
# kept in $TAVOREL_SCALE_DIR (default /var/tmp/tavorel-scale/tree-FILES); each case's output is
# removed before the next, so the disk holds the tree and one output at a time.
# Usage: bench/scale_compare.sh BUILD_DIR [FILES]
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
files="${2:-1000000}"
cli="$build/src/cli/tavorel-cli"
base="${TAVOREL_SCALE_DIR:-/var/tmp/tavorel-scale}"
tree="$base/tree-$files"
out="$base/out"
mkdir -p "$base"

if [ ! -f "$tree.complete" ]; then
  rm -rf "$tree"
  python3 - "$tree" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(count)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 10))) for _ in range(3000)]
text = ' '.join(rng.choices(words, k=200000)).encode()
for i in range(count):
    if i % 100 == 0:
        folder = os.path.join(root, f"pasta{i // 10000:03d}", f"sub{i // 100 % 100:02d}")
        os.makedirs(folder, exist_ok=True)
    size = rng.randint(200, 4800)
    at = rng.randrange(len(text) - size)
    with open(os.path.join(folder, f"arquivo{i:07d}.txt"), "wb") as f:
        f.write(text[at:at + size])
PY
  touch "$tree.complete"
fi
total_bytes=$(du -sb --apparent-size "$tree" | cut -f1)

# measure NAME COMMAND...: runs the command as a whole process; prints "seconds peak_kib"
measure() {
  local log="$base/time.log"
  /usr/bin/time -f '%e %M' -o "$log" "$@" > /dev/null 2>&1 || true  # zip, tar and rsync warn on odd files
  cat "$log"
}
clean() { rm -rf "$out" "$base/manifest.json" "$base/manifest.json.chain" "$base/snapshot"; mkdir -p "$out"; }
row() {  # row CASE "t m" PEER "t m"
  local name="$1" ours="$2" peer_name="$3" peer="$4"
  read -r t m <<< "$ours"
  read -r pt pm <<< "$peer"
  printf '%-10s tavorel %7.2fs %7.1f MB (%5.0f B/file)   %-28s %7.2fs %7.1f MB   time ratio %.2f\n' \
    "$name" "$t" "$(echo "$m / 1024" | bc -l)" "$(echo "$m * 1024 / $files" | bc -l)" "$peer_name" "$pt" \
    "$(echo "$pm / 1024" | bc -l)" "$(echo "$t / $pt" | bc -l)"
}

echo "== $files files, $total_bytes bytes in $tree; $(uptime)"
find "$tree" -type f -exec cat {} + > /dev/null  # warm the page cache

clean
zip1=$(measure "$cli" backup --source "$tree" --dest "$out" --zip --manifest "$base/manifest.json")
rm -rf "$out"/*
zip_peer=$(cd "$tree" && measure zip -r -6 -q "$out/zip.zip" .)
row zip "$zip1" "zip -r -6" "$zip_peer"
rm -rf "$out"/*

zip2=$(measure "$cli" backup --source "$tree" --dest "$out" --zip --manifest "$base/manifest.json")
rm -rf "$out"/*
tar -g "$base/snapshot" -cf /dev/null -C "$tree" .
tar_peer=$(measure tar -g "$base/snapshot" -cf "$out/again.tar" -C "$tree" .)
row zip-again "$zip2" "tar -g, nothing changed" "$tar_peer"

clean
folder=$(measure "$cli" backup --source "$tree" --dest "$out")
rm -rf "$out"/*
cp_peer=$(measure sh -c 'cp -a "$1" "$2/copia" && sync -f "$2/copia"' sh "$tree" "$out")
row folder "$folder" "cp -a + sync -f" "$cp_peer"

clean
"$cli" mirror --source "$tree" --mirror "$out/espelho" > /dev/null
mirror=$(measure "$cli" mirror --source "$tree" --mirror "$out/espelho")
rsync_peer=$(measure rsync -a --delete -W --ignore-times "$tree/" "$out/espelho/")
row mirror "$mirror" "rsync -a --delete -W -I" "$rsync_peer"

# The window, offscreen, running the ZIP job of the tree ("Executar agora"), against the same job
# in tavorel-cli: its longest pump run and its peak memory beside the CLI's.
window_bench="$build/src/backup_app/gui/gui_job_bench"
if [ -x "$window_bench" ]; then
  clean
  cli_zip=$(measure "$cli" backup --source "$tree" --dest "$out" --zip --no-sha256)
  rm -rf "$out"/*
  pumps=$(QT_QPA_PLATFORM=offscreen /usr/bin/time -f '%e %M' -o "$base/time.log" "$window_bench" window "$tree" "$out" \
    2> /dev/null || true)
  window=$(cat "$base/time.log")
  read -r t m <<< "$window"
  read -r ct cm <<< "$cli_zip"
  read -r _ _ _ runs longest late <<< "$pumps"
  printf '%-10s tavorel %7.2fs %7.1f MB (%5.0f B/file)   %-28s %7.2fs %7.1f MB   memory +%.1f MB\n' \
    window "$t" "$(echo "$m / 1024" | bc -l)" "$(echo "$m * 1024 / $files" | bc -l)" "backup --zip (tavorel-cli)" \
    "$ct" "$(echo "$cm / 1024" | bc -l)" "$(echo "($m - $cm) / 1024" | bc -l)"
  echo "           ${runs:-?} pump runs, longest ${longest:-?} ms; a 10 ms timer late by ${late:-?} ms at worst"
else
  echo "window     skipped: $window_bench is built with -DTAVOREL_BUILD_BENCH=ON"
fi
clean
rmdir "$out"
