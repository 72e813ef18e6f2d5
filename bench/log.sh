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

# The configurations, by label and INI lines.
labels=("defaults (log_lines=all, log_flush=line)" "log_flush=batch" "log_lines=summary"
        "log_lines=summary, log_flush=batch")
keys=("" "log_flush=batch\n" "log_lines=summary\n" "log_lines=summary\nlog_flush=batch\n")

# One timed run of quelmix -b on a fresh copy with a fresh log: prints seconds.
run_once() {
  printf '%s\n%b' "$pairs" "$1" > quelmix.ini
  cp src.xml w.xml
  rm -f quelmix.log w.xml.BAK
  sync
  local s e
  s=$(now)
  ./quelmix -b w.xml </dev/null >/dev/null 2>&1
  e=$(now)
  echo "($e - $s) / 1000000000" | bc -l
}

# The rounds interleave the configurations and the floor, so that a change in
# the machine's load falls on all of them alike.
declare -A times sizes
for ((round = 0; round < runs; round++)); do
  for k in "${!keys[@]}"; do
    times[$k]+="$(run_once "${keys[$k]}") "
    sizes[$k]=$(stat -c %s quelmix.log)
    [ "$k" = 0 ] && cp quelmix.log defaults.log
  done
  sync
  read -r secs lines bytes < <("$root/build/log_floor" defaults.log floor.log)
  times[floor]+="$secs "
done
med() { tr ' ' '\n' <<< "${times[$1]}" | grep . | median; }

printf '%-6s %-40s %9s %8s %11s\n' size run median_s log_MB "x defaults"
defaults=$(med 0)
row() { printf '%-6s %-40s %9.3f %8.1f %11.2f\n' "${mb}MB" "$1" "$2" "$(echo "$3 / 1000000" | bc -l)" \
  "$(echo "$2 / $defaults" | bc -l)"; }
for k in "${!keys[@]}"; do row "${labels[$k]}" "$(med "$k")" "${sizes[$k]}"; done
floor=$(med floor)
row "floor: $lines bare one-line appends" "$floor" "$bytes"
rm -f floor.log defaults.log w.xml w.xml.BAK

echo
printf 'defaults / log_flush=batch: %5.2fx (target: at least 2.5x)\n' "$(echo "$defaults / $(med 1)" | bc -l)"
printf 'defaults / floor:           %5.2fx (target: at most 1.35x)\n' "$(echo "$defaults / $floor" | bc -l)"
