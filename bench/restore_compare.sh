#!/usr/bin/env bash
# tavorel-cli verify and restore against their peers on the "real" tree of bench/zip_compare.sh
# (/usr/include, /usr/share/doc, /usr/lib/python3, /usr/share/locale copied), each figure the
# median ratio of $ROUNDS rounds (default 3) made side by side:
#   verify  tavorel-cli verify ARCHIVE (checksum file present) / 7zz t ARCHIVE
#   restore tavorel-cli restore ARCHIVE --to DIR / unzip -q ARCHIVE -d DIR (unencrypted archive)
# and the peak resident memory of each tavorel-cli run (GNU time's maximum resident set size).
# The archive is made by tavorel-cli backup --zip. Usage: bench/restore_compare.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
work="${2:-$(mktemp -d /tmp/tavorel-restorebench.XXXXXX)}"
cli="$build/src/cli/tavorel-cli"
mkdir -p "$work"
cd "$work"

if [ ! -d real ]; then
  mkdir -p real
  for d in /usr/include /usr/share/doc /usr/lib/python3 /usr/share/locale; do
    cp -rL "$d" "real/$(basename "$d")" 2>/dev/null || true
  done
  find real -type f ! -readable -delete
fi
if [ ! -f archive/Backup_real.zip ]; then
  rm -rf archive
  "$cli" backup --source real --dest archive --create-dest --zip > /dev/null
fi
zip_file="$work/archive/Backup_real.zip"
cat "$zip_file" > /dev/null  # warm the page cache

timed() {  # timed MEMFILE COMMAND...: prints wall seconds; GNU time's peak RSS (KiB) goes to MEMFILE
  local mem="$1"; shift
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f %M -o "$mem" "$@" > /dev/null 2>&1 || true
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { echo "scale=3; $1 / $2" | bc; }

declare -a v=() s=() r=() u=()
peak_v=0 peak_r=0
for _ in $(seq "${ROUNDS:-3}"); do
  v+=("$(timed "$work/mem" "$cli" verify "$zip_file")"); peak_v=$(( $(cat "$work/mem") > peak_v ? $(cat "$work/mem") : peak_v ))
  s+=("$(timed "$work/mem" 7zz t "$zip_file")")
  rm -rf "$work/out"; r+=("$(timed "$work/mem" "$cli" restore "$zip_file" --to "$work/out")")
  peak_r=$(( $(cat "$work/mem") > peak_r ? $(cat "$work/mem") : peak_r ))
  rm -rf "$work/out"; u+=("$(timed "$work/mem" unzip -q "$zip_file" -d "$work/out")")
  rm -rf "$work/out"
done
vm=$(median "${v[@]}"); sm=$(median "${s[@]}"); rm_=$(median "${r[@]}"); um=$(median "${u[@]}")
echo "== real: $(find real -type f | wc -l) files, archive $(stat -c %s "$zip_file") bytes; load: $(uptime)"
echo "verify ${vm}s (rounds: ${v[*]}); 7zz t ${sm}s (rounds: ${s[*]}); verify/7zz $(ratio "$vm" "$sm"); peak $((peak_v / 1024)) MiB"
echo "restore ${rm_}s (rounds: ${r[*]}); unzip -q ${um}s (rounds: ${u[*]}); restore/unzip $(ratio "$rm_" "$um"); peak $((peak_r / 1024)) MiB"
