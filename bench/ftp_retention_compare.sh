#!/usr/bin/env bash
# Retention on the FTP server against curl, same ProFTPD on 127.0.0.1, one run each, alternating:
# 1,000 backups of one source (small ZIP archives with their checksum files, 2,000 files) among
# 1,000 files of another source and of the user, in /backups; keep the newest one.
#   tavorel: `tavorel-cli retention --host ... --keep-last 1` (one connection: the listing, the
#            chain record of what stays, the DELEs);
#   curl:    its own listing (NLST, one run), then the DELEs of the same 1,998 files in one run,
#            one connection (-Q "DELE name" for each, from a -K file).
# Usage: bench/ftp_retention_compare.sh [build-dir]   (needs root for proftpd)
#   RUNS=n   runs of each, medians reported (default 3)
bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${TAVOREL_BUILD_DIR:-$root/build}}"
cli="$build/src/cli/tavorel-cli"
[ -x "$cli" ] || { echo "build tavorel-cli first: $cli" >&2; exit 1; }

work="$(mktemp -d /tmp/tavorel-ftp-retention-bench-XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM -- "-$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

user=bench
pass="bench pass 1"
ftproot="$work/root"
mkdir -p "$ftproot"
source "$bench_dir/proftpd_bench_server.sh"
start_proftpd "$work" "$ftproot"

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The backups, made once and copied into place before each run (times one minute apart).
seed="$work/seed"
python3 - "$seed" <<'EOF'
import io, os, sys, time, zipfile
root = sys.argv[1]
os.makedirs(root)
start = time.time() - 2000 * 60
for i in range(1000):
    t = start + i * 60
    stamp = time.strftime("%Y-%m-%d_%H-%M-%S", time.localtime(t))
    name = f"{root}/Backup_Bench_{stamp}.zip"
    with zipfile.ZipFile(name, "w") as z:
        z.writestr("a.txt", f"backup {i}")
    with open(name + ".sha256", "w") as f:
        f.write(f"{i:064x}  Backup_Bench_{stamp}.zip\n")
    for p in (name, name + ".sha256"):
        os.utime(p, (t, t))
    other = f"{root}/Backup_Bench2_{stamp}.zip" if i % 2 else f"{root}/notas {i}.txt"
    with open(other, "w") as f:
        f.write("not ours")
EOF
populate() { rm -rf "$ftproot/backups"; cp -a "$seed" "$ftproot/backups"; }
newest=$(cd "$seed" && ls Backup_Bench_*.zip | sort | tail -1)
check() {  # what stays: the newest backup with its checksum file, and the 1,000 other files
  local left; left=$(ls "$ftproot/backups" | wc -l)
  [ "$left" = 1002 ] && [ -f "$ftproot/backups/$newest" ] && [ -f "$ftproot/backups/$newest.sha256" ] \
    || { echo "$1: $left files left, or the newest is gone" >&2; exit 1; }
}

url="ftp://127.0.0.1:$port/backups/"
runs="${RUNS:-3}"
echo "server: proftpd on 127.0.0.1:$port; 1,000 backups (2,000 files) + 1,000 others; load: $(cut -d' ' -f1-3 /proc/loadavg)"
tav_times=(); curl_times=()
for _ in $(seq 1 "$runs"); do
  populate
  t0=$(now)
  TAVOREL_FTP_PASSWORD="$pass" "$cli" retention --host 127.0.0.1 --port "$port" --user "$user" \
    --remote-dir /backups --prefix Backup_Bench --keep-last 1 --keep-days 0 >/dev/null
  t1=$(now)
  check tavorel
  tav_times+=("$(elapsed "$t0" "$t1")")

  populate
  t2=$(now)
  # curl's listing, the doomed names picked from it (this source's, all but the newest backup),
  # and their DELEs over one connection.
  curl -sS --user "$user:$pass" --list-only "$url" > "$work/names"
  grep -E '^Backup_Bench_[0-9-]{10}_[0-9-]{8}\.zip(\.sha256)?$' "$work/names" | sort | head -n -2 \
    | sed 's|.*|quote = "DELE /backups/&"|' > "$work/dele.cfg"
  curl -sS --user "$user:$pass" -K "$work/dele.cfg" --list-only "$url" > /dev/null
  t3=$(now)
  check curl
  curl_times+=("$(elapsed "$t2" "$t3")")
done
tav_s=$(median "${tav_times[@]}"); curl_s=$(median "${curl_times[@]}")
echo "retention of 999 backups (1,998 DELEs), median of $runs: tavorel $tav_s s, curl $curl_s s," \
     "tavorel/curl $(python3 -c "print(f'{$tav_s / $curl_s:.2f}')")"
echo "  runs: tavorel ${tav_times[*]} s; curl ${curl_times[*]} s"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
