#!/usr/bin/env bash
# Tavorel's FTP upload against curl -T, same server on 127.0.0.1, one run each:
#   1. one 1 GiB file;
#   2. a folder of 2,000 files of 16 KiB in 10 subfolders (curl: one invocation, one connection,
#      --ftp-create-dirs), and the same 2,000 files uploaded flat into "/" to show what the MKD
#      chain before every file costs.
# Usage: bench/ftp_compare.sh [build-dir]   (SERVER=proftpd (default, needs root) or pyftpdlib)
#   RUNS=n        runs of each timing, alternating between the tools; medians are reported (default 3)
#   PARTS="big small"   which of the two parts to run (default both)
#   CLI_BEFORE=path     another tavorel-cli (an earlier build) timed beside this one in part 2, so a
#                       change is measured against the same server, data and machine load
#   TLS=1               explicit FTP over TLS (proftpd only, TLSRequired on): tavorel-cli --tls against
#                       curl --ssl-reqd --cacert, with a certificate from a CA made here and trusted
#                       through SSL_CERT_FILE
bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${TAVOREL_BUILD_DIR:-$root/build}}"
cli="$build/src/cli/tavorel-cli"
server_kind="${SERVER:-proftpd}"
[ -x "$cli" ] || { echo "build tavorel-cli first: $cli" >&2; exit 1; }

work="$(mktemp -d /tmp/tavorel-ftp-bench-XXXXXX)"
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
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

tls="${TLS:-0}"
tav_tls=(); curl_tls=(); curl_small_tls=(); tls_conf=""
if [ "$tls" = 1 ]; then
  [ "$server_kind" = proftpd ] || { echo "TLS=1 needs SERVER=proftpd" >&2; exit 1; }
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tavorel bench CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$work/server.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
  export SSL_CERT_FILE="$work/ca.pem"
  tav_tls=(--tls)
  curl_tls=(--ssl-reqd --cacert "$work/ca.pem")
  tls_conf="<IfModule !mod_tls.c>
  LoadModule mod_tls.c
</IfModule>
TLSEngine on
TLSProtocol TLSv1.2 TLSv1.3
TLSRSACertificateFile $work/server.pem
TLSRSACertificateKeyFile $work/server.key
TLSVerifyClient off
TLSRequired on"
  # curl 7.88's data connections after the first of a -K run over TLS 1.3 are not accepted as
  # resuming the control connection's session (425, broken pipe); over TLS 1.2 they are.
  curl_small_tls=(--tls-max 1.2)
fi

source "$bench_dir/proftpd_bench_server.sh"
if [ "$server_kind" = proftpd ]; then
  start_proftpd "$work" "$ftproot" "$tls_conf"
else
  setsid /usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -w -d "$ftproot" -u "$user" -P "$pass" \
    >"$work/server.out" 2>&1 &
  server_pid=$!
  wait_for_port
fi

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.2f}')"; }

tav() { TAVOREL_FTP_PASSWORD="$pass" "$cli" ftp-upload --host 127.0.0.1 --port "$port" --user "$user" ${tav_tls[@]+"${tav_tls[@]}"} "$@" >/dev/null; }

echo "server: $server_kind on 127.0.0.1:$port$([ "$tls" = 1 ] && echo ' (TLS required)'); load: $(cut -d' ' -f1-3 /proc/loadavg)"
parts="${PARTS:-big small}"
runs="${RUNS:-3}"
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

if [[ " $parts " == *" big "* ]]; then

# 1. One 1 GiB file.
big="$work/src/big.bin"
mkdir -p "$work/src"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$big"
size=$(stat -c %s "$big")
cat "$big" > /dev/null  # both tools read from the page cache

# Runs alternate between the two tools; the median of each is reported (the machine is shared).
tav_times=(); curl_times=()
for _ in $(seq 1 "$runs"); do
  t0=$(now); tav --path "$big" --remote-dir /tav; t1=$(now)
  cmp -s "$big" "$ftproot/tav/big.bin" || { echo "tavorel: uploaded bytes differ" >&2; exit 1; }
  rm -f "$ftproot/tav/big.bin"
  t2=$(now); curl -sS ${curl_tls[@]+"${curl_tls[@]}"} --user "$user:$pass" --ftp-create-dirs -T "$big" "ftp://127.0.0.1:$port/curl/"; t3=$(now)
  cmp -s "$big" "$ftproot/curl/big.bin" || { echo "curl: uploaded bytes differ" >&2; exit 1; }
  rm -f "$ftproot/curl/big.bin"
  tav_times+=("$(elapsed "$t0" "$t1")"); curl_times+=("$(elapsed "$t2" "$t3")")
done
rm -f "$big"
tav_s=$(median "${tav_times[@]}"); curl_s=$(median "${curl_times[@]}")
python3 -c "
t, c, n = $tav_s, $curl_s, $size / 1048576
print(f'1 GiB file, median of $runs: tavorel {t:.2f} s ({n / t:.0f} MiB/s), curl {c:.2f} s ({n / c:.0f} MiB/s), ratio {c / t:.2f}')
print('  runs: tavorel ${tav_times[*]} s; curl ${curl_times[*]} s')"
fi
[[ " $parts " == *" small "* ]] || exit 0

# 2. 2,000 files of 16 KiB in 10 subfolders.
tree="$work/tree"
python3 - "$tree" <<'EOF'
import os, sys
root = sys.argv[1]
for d in range(10):
    os.makedirs(f"{root}/sub{d:02}", exist_ok=True)
    for f in range(200):
        with open(f"{root}/sub{d:02}/f{f:04}.bin", "wb") as out:
            out.write(os.urandom(16384))
EOF
cfg="$work/curl.cfg"
: > "$cfg"
for f in $(cd "$tree" && find . -type f | sort); do
  rel="${f#./}"
  printf 'upload-file = "%s"\nurl = "ftp://127.0.0.1:%s/curltree/%s"\n' "$tree/$rel" "$port" "$rel" >> "$cfg"
done

tav_before() { TAVOREL_FTP_PASSWORD="$pass" "$CLI_BEFORE" ftp-upload --host 127.0.0.1 --port "$port" --user "$user" ${tav_tls[@]+"${tav_tls[@]}"} "$@" >/dev/null; }
tav_times=(); before_times=(); curl_times=()
for _ in $(seq 1 "$runs"); do
  rm -rf "$ftproot/bench" "$ftproot/before" "$ftproot/curltree"
  t0=$(now); tav --path "$tree" --remote-dir /bench/tree; t1=$(now)
  diff -r "$tree" "$ftproot/bench/tree" >/dev/null || { echo "tavorel: folder differs" >&2; exit 1; }
  tav_times+=("$(elapsed "$t0" "$t1")")
  if [ -n "${CLI_BEFORE:-}" ]; then
    t0=$(now); tav_before --path "$tree" --remote-dir /before/tree; t1=$(now)
    diff -r "$tree" "$ftproot/before/tree" >/dev/null || { echo "tavorel (before): folder differs" >&2; exit 1; }
    before_times+=("$(elapsed "$t0" "$t1")")
  fi
  t2=$(now); curl -sS ${curl_tls[@]+"${curl_tls[@]}"} ${curl_small_tls[@]+"${curl_small_tls[@]}"} \
    --user "$user:$pass" --ftp-create-dirs -K "$cfg"; t3=$(now)
  diff -r "$tree" "$ftproot/curltree" >/dev/null || { echo "curl: folder differs" >&2; exit 1; }
  curl_times+=("$(elapsed "$t2" "$t3")")
done
tav_s=$(median "${tav_times[@]}"); curl_s=$(median "${curl_times[@]}")
echo "2000 x 16 KiB in 10 folders, median of $runs: tavorel $tav_s s, curl $curl_s s," \
     "ratio $(python3 -c "print(f'{$curl_s / $tav_s:.2f}')")"
echo "  runs: tavorel ${tav_times[*]} s; curl ${curl_times[*]} s"
if [ -n "${CLI_BEFORE:-}" ]; then
  before_s=$(median "${before_times[@]}")
  echo "  before ($CLI_BEFORE): $before_s s, ratio $(python3 -c "print(f'{$curl_s / $before_s:.2f}')");" \
       "runs ${before_times[*]} s"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

flat="$work/flat"
mkdir -p "$flat"
i=0
for f in $(find "$tree" -type f | sort); do cp "$f" "$flat/f$i.bin"; i=$((i + 1)); done
t4=$(now); tav --path "$flat" --remote-dir /; t5=$(now)
echo "tavorel flat into / (no MKD): $(elapsed "$t4" "$t5") s"
