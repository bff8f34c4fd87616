#!/usr/bin/env bash
# The cost of the job around the engine: one ZIP job of 1 GiB of mixed data (4 text-like and 4
# random files of 128 MiB) run bare (`tavorel-cli backup --zip`), as `tavorel-cli run` of a saved
# profile, through the window's worker (run_backup_job with its queue emptied every 150 ms) and
# through the window itself ("Executar agora" on the offscreen platform). No timestamp, no
# checksum file. The four run in turn, $REPEAT rounds (default 2); for each the best wall time
# and its processor time are kept, and the ratios to the bare run are printed. The window run
# also reports its longest pump run and how late a 10 ms timer fired at worst.
# Usage: bench/job_compare.sh BUILD_DIR [WORK_DIR]   (BUILD_DIR configured with TAVOREL_BUILD_BENCH=ON)
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
work="${2:-$(mktemp -d /tmp/tavorel-jobbench.XXXXXX)}"
cli="$build/src/cli/tavorel-cli"
gjb="$build/src/backup_app/gui/gui_job_bench"
mkdir -p "$work"
cd "$work"

if [ ! -d mixed ]; then
  mkdir -p mixed
  python3 - mixed/text1.txt $((128 * 1024 * 1024)) <<'PY'
import random, sys
path, size = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyzçãé') for _ in range(rng.randint(2, 10))) for _ in range(5000)]
lines = [' '.join(rng.choices(words, k=2000)) + '\n' for _ in range(64)]
with open(path, 'w', encoding='utf-8') as f:
    written = 0
    while written < size:
        line = rng.choice(lines)
        f.write(line)
        written += len(line.encode())
    f.truncate(size)
PY
  for i in 2 3 4; do cp mixed/text1.txt "mixed/text$i.txt"; done
  for i in 1 2 3 4; do head -c $((128 * 1024 * 1024)) /dev/urandom > "mixed/random$i.bin"; done
fi
src="$work/mixed"
cat "$src"/* > /dev/null  # warm the page cache

cat > config.json <<EOF
{"active_profile": "bench", "profiles": {"bench": {"source_dir": "$src", "destination_dir": "$work/out",
 "compress_zip": true, "include_timestamp": false, "sha256_enabled": false, "local_enabled": true}}}
EOF

# run LABEL COMMAND...: one run into a fresh out/, prints "wall cpu [extra...]"
run() {
  local label="$1"; shift
  rm -rf out && mkdir out
  local t0 t1 line
  if [ "$label" = worker ] || [ "$label" = window ]; then
    line=$("$@" < /dev/null)
    echo "${line#* }"
  else
    /usr/bin/time -f '%e %U %S' -o time.txt "$@" > /dev/null < /dev/null
    awk '{printf "%s %.3f\n", $1, $2 + $3}' time.txt
  fi
  [ -f out/Backup_mixed.zip ] || { echo "$label: no archive" >&2; exit 1; }
}

declare -A best best_line
for round in $(seq "${REPEAT:-2}"); do
  for label in bare cli_run worker window; do
    case $label in
      bare)    r=$(run bare "$cli" backup --source "$src" --dest "$work/out" --zip --no-sha256) ;;
      cli_run) r=$(run cli_run "$cli" run --config "$work/config.json") ;;
      worker)  r=$(run worker "$gjb" worker "$src" "$work/out") ;;
      window)  r=$(run window "$gjb" window "$src" "$work/out") ;;
    esac
    echo "round $round $label: $r"
    wall=${r%% *}
    if [ -z "${best[$label]:-}" ] || awk -v a="$wall" -v b="${best[$label]}" 'BEGIN {exit !(a < b)}'; then
      best[$label]=$wall; best_line[$label]=$r
    fi
  done
done

echo "== best of ${REPEAT:-2} (wall s, cpu s[, pump runs, longest pump ms, worst timer lateness ms])"
for label in bare cli_run worker window; do
  read -r wall cpu rest <<< "${best_line[$label]}"
  awk -v l="$label" -v w="$wall" -v c="$cpu" -v bw="${best_line[bare]%% *}" -v bc="$(echo "${best_line[bare]}" | cut -d' ' -f2)" -v rest="$rest" \
    'BEGIN {printf "%-8s %8.3f %8.3f  wall/bare %.4f  cpu/bare %.4f  %s\n", l, w, c, w/bw, c/bc, rest}'
done
