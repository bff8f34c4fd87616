#!/usr/bin/env bash
# tavorel-cli restore of an archive kept on an FTP server against downloading it with curl and
# extracting it with unzip, both from ProFTPD on 127.0.0.1 (needs root for its jail), on the "real"
# tree of bench/zip_compare.sh (/usr/include, /usr/share/doc, /usr/lib/python3, /usr/share/locale
# copied). The figure is the median ratio of $ROUNDS rounds (default 3) made side by side:
#   tavorel-cli restore ftp://bench@127.0.0.1:PORT/bk/Backup_real.zip --to DIR
#   / (curl -o Backup_real.zip ftp://...; unzip -q Backup_real.zip -d DIR)
# Usage: bench/ftp_restore_compare.sh BUILD_DIR [WORK_DIR]   (the tree and archive are kept in WORK_DIR)
bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
work="${2:-$(mktemp -d /tmp/tavorel-ftprestorebench.XXXXXX)}"
cli="$build/src/cli/tavorel-cli"
[ -x "$cli" ] || { echo "build tavorel-cli first: $cli" >&2; exit 1; }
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

server="$work/server"
rm -rf "$server"
mkdir -p "$server/root/bk"
cp archive/Backup_real.zip archive/Backup_real.zip.sha256 "$server/root/bk/"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM -- "-$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$server" "$work/out-tav" "$work/out-curl" "$work/dl"
}
trap cleanup EXIT
trap "exit 1" INT TERM

user=bench
pass="bench pass 1"
source "$bench_dir/proftpd_bench_server.sh"
start_proftpd "$server" "$server/root"
cat "$server/root/bk/Backup_real.zip" > /dev/null  # the server reads from the page cache

wall() {  # wall COMMAND...: prints the command's wall time in seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
tav_restore() { TAVOREL_FTP_PASSWORD="$pass" "$cli" restore "ftp://$user@127.0.0.1:$port/bk/Backup_real.zip" --to "$work/out-tav"; }
curl_unzip() {
  mkdir -p "$work/dl"
  curl -sS --user "$user:$pass" -o "$work/dl/Backup_real.zip" "ftp://127.0.0.1:$port/bk/Backup_real.zip"
  unzip -q "$work/dl/Backup_real.zip" -d "$work/out-curl"
  rm -rf "$work/dl"
}

size=$(stat -c %s archive/Backup_real.zip)
echo "archive: $((size / 1048576)) MiB, $(find real -type f | wc -l) files; server: proftpd on 127.0.0.1:$port; load: $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=(); tav_times=(); peer_times=()
for _ in $(seq 1 "${ROUNDS:-3}"); do
  rm -rf "$work/out-tav" "$work/out-curl"
  t=$(wall tav_restore)
  p=$(wall curl_unzip)
  diff -r "$work/out-tav" "$work/out-curl" > /dev/null || { echo "the two restores differ" >&2; exit 1; }
  tav_times+=("$t"); peer_times+=("$p")
  ratios+=("$(echo "scale=3; $t / $p" | bc)")
done
echo "restore from FTP: tavorel / (curl + unzip -q) median $(median "${ratios[@]}") (target <= 1.2)"
echo "  runs: tavorel ${tav_times[*]} s; curl + unzip ${peer_times[*]} s"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
