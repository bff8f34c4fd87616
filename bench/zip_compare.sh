#!/usr/bin/env bash
# The ZIP mode of tavorel-cli against its peers, each figure a ratio of two runs made side by side
# in one sitting (the median of $ROUNDS rounds, default 3), so a busy machine moves both alike:
#   random  4 x 256 MiB of random bytes: ZIP mode / folder backup of the same tree
#   real    /usr/include, /usr/share/doc, /usr/lib/python3, /usr/share/locale copied (links
#           followed): ZIP mode / zip -r -6, archive size / zip's, and --encrypt / plain ZIP mode
#   small   20,000 files of 256 B to 8 KiB, a quarter random: ZIP mode / zip -r -6, sizes likewise
# Every tool reads from the page cache. Usage: bench/zip_compare.sh BUILD_DIR [WORK_DIR] [SET...]
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
work="${2:-$(mktemp -d /tmp/tavorel-zipbench.XXXXXX)}"
shift 2 || shift $#
sets=("${@:-random real small}")
[ $# -gt 0 ] && sets=("$@") || sets=(random real small)
cli="$build/src/cli/tavorel-cli"
mkdir -p "$work"
cd "$work"

if [ ! -d random ]; then
  mkdir -p random
  for i in 1 2 3 4; do head -c $((256 * 1024 * 1024)) /dev/urandom > "random/random$i.bin"; done
fi
if [ ! -d real ]; then
  mkdir -p real
  for d in /usr/include /usr/share/doc /usr/lib/python3 /usr/share/locale; do
    cp -rL "$d" "real/$(basename "$d")" 2>/dev/null || true
  done
  find real -type f ! -readable -delete
fi
if [ ! -d small ]; then
  python3 - <<'PY'
import os, random
rng = random.Random(20000)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 10))) for _ in range(3000)]
for i in range(20000):
    d = f"small/d{i // 500:02d}"
    os.makedirs(d, exist_ok=True)
    size = rng.randint(256, 8192)
    with open(f"{d}/f{i:05d}.txt", "wb") as f:
        if i % 4 == 0:
            f.write(os.urandom(size))
        else:
            f.write(' '.join(rng.choices(words, k=size // 4)).encode()[:size])
PY
fi

wall() {  # wall OUT_DIR COMMAND...: runs the command into a fresh OUT_DIR, prints its wall time in seconds
  local out="$1"; shift
  rm -rf "$out" && mkdir -p "$out"
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null || true  # zip exits 18 over a file it could not read
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { echo "scale=3; $1 / $2" | bc; }

for set in "${sets[@]}"; do
  find "$set" -type f -exec cat {} + > /dev/null  # warm the page cache
  declare -a t=() f=() z=() a=()
  for _ in $(seq "${ROUNDS:-3}"); do
    t+=("$(wall "$work/out/t" "$cli" backup --source "$set" --dest "$work/out/t" --zip --no-sha256)")
    if [ "$set" = random ]; then
      f+=("$(wall "$work/out/f" "$cli" backup --source "$set" --dest "$work/out/f")")
    else
      z+=("$(cd "$set" && wall "$work/out/z" zip -r -6 -q "$work/out/z/zip.zip" .)")
      [ "$set" = real ] && a+=("$(TAVOREL_ZIP_PASSWORD=bench wall "$work/out/a" "$cli" backup --source "$set" --dest "$work/out/a" --zip --encrypt --no-sha256)")
    fi
  done
  tm=$(median "${t[@]}")
  size_t=$(stat -c %s "$work/out/t/Backup_$set.zip")
  input=$(find "$set" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
  echo "== $set: $(find "$set" -type f | wc -l) files, $input bytes; tavorel ZIP ${tm}s (rounds: ${t[*]})"
  if [ "$set" = random ]; then
    fm=$(median "${f[@]}")
    echo "folder backup ${fm}s; zip/folder $(ratio "$tm" "$fm"); archive/input $(echo "scale=5; $size_t / $input" | bc)"
  else
    zm=$(median "${z[@]}")
    size_z=$(stat -c %s "$work/out/z/zip.zip")
    echo "zip -r -6 ${zm}s; tavorel/zip wall $(ratio "$tm" "$zm"); size tavorel/zip $(echo "scale=4; $size_t / $size_z" | bc)"
    if [ "$set" = real ]; then
      am=$(median "${a[@]}")
      echo "encrypted ${am}s; encrypted/plain $(ratio "$am" "$tm")"
    fi
  fi
  rm -rf "$work/out"
done
