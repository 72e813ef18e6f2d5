#!/usr/bin/env bash
# The log benchmark: quelmix -b on one generated resource file (100 MB by
# default) with the log keys at their defaults, with log_flush=batch, with
# log_lines=summary and with both, side by side, and the floor of the default
# mode: as many bare appends, one line each, of the lines that the default run
# logged (bench/log_floor). Prints medians, the log's size, and the two ratios
# that matter: defaults / batch, and defaults / floor.
# Usage: bench/log.sh [SIZE_MB]   (RUNS=3 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mb=${1:-100}
runs=${RUNS:-3}
make -s build >/dev/null
work=$root/build/bench-log
rm -rf "$work" && mkdir -p "$work" && cd "$work"
cp "$root/build/quelmix" .
"$root/build/gen_resources" $((mb * 1000000)) 1 > src.xml
pairs="tar_lang=<English>,</English>,<French>,</French>,<German>,</German>,<Russian>,</Russian>"

now() { date +%s%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# run_with KEYS: RUNS runs of quelmix -b on a fresh copy with a fresh log;
# prints "median_seconds log_bytes".
run_with() {
  printf '%s\n%b' "$pairs" "$1" > quelmix.ini
  local t=() i s e
  for ((i = 0; i < runs; i++)); do
    cp src.xml w.xml
    rm -f quelmix.log w.xml.BAK
    sync
    s=$(now)
    ./quelmix -b w.xml </dev/null >/dev/null 2>&1
    e=$(now)
    t+=("$(echo "($e - $s) / 1000000000" | bc -l)")
  done
  printf '%s %s\n' "$(printf '%s\n' "${t[@]}" | median)" "$(stat -c %s quelmix.log)"
}

printf '%-6s %-36s %10s %10s %10s\n' size run median_s log_MB "x defaults"
row() { printf '%-6s %-36s %10.3f %10.1f %10.2f\n' "${mb}MB" "$1" "$2" "$(echo "$3 / 1000000" | bc -l)" \
  "$(echo "$2 / $defaults" | bc -l)"; }

read -r defaults size < <(run_with "")
row "defaults (log_lines=all, log_flush=line)" "$defaults" "$size"
cp quelmix.log defaults.log
read -r batch size < <(run_with "log_flush=batch\n")
row "log_flush=batch" "$batch" "$size"
read -r summary size < <(run_with "log_lines=summary\n")
row "log_lines=summary" "$summary" "$size"
read -r both size < <(run_with "log_lines=summary\nlog_flush=batch\n")
row "log_lines=summary, log_flush=batch" "$both" "$size"

t=()
for ((i = 0; i < runs; i++)); do
  sync
  read -r secs lines bytes < <("$root/build/log_floor" defaults.log floor.log)
  t+=("$secs")
done
floor=$(printf '%s\n' "${t[@]}" | median)
row "floor: $lines bare one-line appends" "$floor" "$bytes"
rm -f floor.log defaults.log w.xml w.xml.BAK

echo
printf 'defaults / log_flush=batch: %5.2fx (target: at least 2.5x)\n' "$(echo "$defaults / $batch" | bc -l)"
printf 'defaults / floor:           %5.2fx (target: at most 1.35x)\n' "$(echo "$defaults / $floor" | bc -l)"
