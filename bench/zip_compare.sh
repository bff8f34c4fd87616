#!/usr/bin/env bash
# Compares the ZIP mode of tavorel-cli with Info-ZIP (zip -r -6) and 7-Zip (7zz a -tzip -mx=5) on
# (a) 1 GiB of mixed data in 8 files (half text-like, half random) and (b) 20,000 small files;
# then the cost of AES-256 and the speed of the checksum pass against openssl dgst -sha256.
# Wall time and peak memory come from /usr/bin/time -v; every tool reads from the page cache.
# Usage: bench/zip_compare.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
build="${1:?build directory}"
work="${2:-$(mktemp -d /tmp/tavorel-zipbench.XXXXXX)}"
cli="$build/src/cli/tavorel-cli"
bench="$build/bench/bench_zip"
mkdir -p "$work"
cd "$work"

make_text() {  # make_text FILE BYTES: words drawn at random, compressible like prose
  python3 - "$1" "$2" <<'PY'
import random, sys
path, size = sys.argv[1], int(sys.argv[2])
rng = random.Random(path)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyzçãé') for _ in range(rng.randint(2, 10))) for _ in range(5000)]
with open(path, 'w', encoding='utf-8') as f:
    written = 0
    while written < size:
        line = ' '.join(rng.choices(words, k=2000)) + '\n'
        f.write(line)
        written += len(line.encode())
    f.truncate(size)
PY
}

if [ ! -d mixed ]; then
  mkdir -p mixed
  for i in 1 2 3 4; do make_text "mixed/text$i.txt" $((128 * 1024 * 1024)); done
  for i in 1 2 3 4; do head -c $((128 * 1024 * 1024)) /dev/urandom > "mixed/random$i.bin"; done
fi
if [ ! -d small ]; then
  mkdir -p small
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

measure() {  # measure LABEL COMMAND...: prints "LABEL wall_s max_rss_kb cpu_s", the best of $REPEAT runs
  local label="$1"; shift
  local best="" best_rss=0 best_cpu=""
  for _ in $(seq "${REPEAT:-2}"); do
    rm -rf "$scratch" && mkdir -p "$scratch"
    /usr/bin/time -v "$@" > /dev/null 2> "$work/time.log" || { cat "$work/time.log"; exit 1; }
    local wall rss cpu
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(i=1;i<=n;i++) s=s*60+a[i]; print s}' "$work/time.log")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.log")
    cpu=$(awk -F': ' '/User time|System time/ {s+=$2} END {print s}' "$work/time.log")
    if [ -z "$best" ] || awk -v a="$wall" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$wall; best_cpu=$cpu; fi
    [ "$rss" -gt "$best_rss" ] && best_rss=$rss
  done
  echo "$label $best $best_rss $best_cpu"
}

size_of() { stat -c %s "$1"; }

for set in mixed small; do
  cat $(find "$set" -type f) > /dev/null  # warm the page cache
  out="out_$set"
  rm -rf "$out" && mkdir -p "$out"
  scratch="$work/$out/t"; t=$(measure tavorel "$cli" backup --source "$set" --dest "$scratch" --zip --no-sha256)
  scratch="$work/$out/a"; a=$(measure aes env TAVOREL_ZIP_PASSWORD=bench "$cli" backup --source "$set" --dest "$scratch" --zip --encrypt --no-sha256)
  scratch="$work/$out/z"; z=$(cd "$set" && measure zip zip -r -6 -q "$scratch/zip.zip" .)
  scratch="$work/$out/s"; s=$(measure 7zz 7zz a -tzip -mx=5 "$scratch/7z.zip" "./$set/*")
  tz="$out/t/Backup_$set.zip"
  echo "== $set"
  printf '%-8s %8s s wall  %8s KB RSS  %8s s CPU  %12s bytes\n' \
    $(echo "$t" | cut -d' ' -f1-4) "$(size_of "$tz")" \
    $(echo "$a" | cut -d' ' -f1-4) "$(size_of "$out/a/Backup_$set.zip")" \
    $(echo "$z" | cut -d' ' -f1-4) "$(size_of "$out/z/zip.zip")" \
    $(echo "$s" | cut -d' ' -f1-4) "$(size_of "$out/s/7z.zip")"
  python3 - "$t" "$a" "$z" "$s" "$(size_of "$tz")" "$(size_of "$out/z/zip.zip")" "$(size_of "$out/s/7z.zip")" <<'PY'
import sys
t, a, z, s = (float(x.split()[1]) for x in sys.argv[1:5])
tc, ac, zc, sc = (float(x.split()[3]) for x in sys.argv[1:5])
st, sz, s7 = (int(x) for x in sys.argv[5:8])
print(f"wall tavorel/zip {t/z:.3f}  tavorel/7zz {t/s:.3f}  aes/plain {a/t:.3f}")
print(f"cpu  tavorel/zip {tc/zc:.3f}  tavorel/7zz {tc/sc:.3f}  aes/plain {ac/tc:.3f}")
print(f"size tavorel/zip {st/sz:.4f}  tavorel/7zz {st/s7:.4f}")
PY
done

# The checksum pass on the finished archive against OpenSSL's own tool.
big="out_mixed/t/Backup_mixed.zip"
cat "$big" > /dev/null
scratch="$work/scratch"; o=$(REPEAT=3 measure openssl openssl dgst -sha256 "$big")
if [ -x "$bench" ]; then
  TAVOREL_BENCH_FILE="$big" "$bench" --benchmark_filter=Sha256File --benchmark_min_time=2 --benchmark_repetitions=3 | grep -E "BM_Sha256File +[0-9]"
fi
echo "openssl dgst -sha256 on $(size_of "$big") bytes: best $(echo "$o" | cut -d' ' -f2) s"
