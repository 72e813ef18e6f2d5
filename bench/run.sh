#!/usr/bin/env bash
# The benchmark of a whole run. Generated resource files (records of about 280
# bytes, four languages, Latin-1 and 8-bit Cyrillic, CRLF) of each size, and
# beside the realistic file the shapes that hand-edited and partly converted
# files have: 20% of the records lacking a language, half of the records with
# an element left open (it runs into the next record's), and tangled records
# (overlapping and nested elements, markers written as references). Each row
# is timed side by side with cp + sync of the same file, the baseline every
# ratio is taken against, and with bench/floor (read, convert, write back,
# flush: the least a converter can do, without a backup). The log is
# log_lines=summary in every quelmix row but the two that say otherwise.
# Prints medians, the ratio to cp + sync and peak memory, then the growth from
# 10 to 100 MB, and a sparse 10 GB file when the disk has room.
#
# Usage: bench/run.sh [SIZES_MB...]   (default 10 100 1000; RUNS=3; SPARSE=0 skips the sparse file)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sizes=("${@:-10 100 1000}")
read -r -a sizes <<< "${sizes[*]}"
runs=${RUNS:-3}
make -s build >/dev/null
work=$root/build/bench
rm -rf "$work" && mkdir -p "$work" && cd "$work"
langs="English French German Russian"
pairs="tar_lang=<English>,</English>,<French>,</French>,<German>,</German>,<Russian>,</Russian>"
# One program directory per log setting (the INI and the log live beside it).
setup() {  # DIR INI-LINES...
  mkdir -p "$1" && cp "$root/build/quelmix" "$1/"
  printf '%s\n' "$pairs" "${@:2}" > "$1/quelmix.ini"
}
setup summary "log_lines=summary"
setup batch "log_flush=batch"
setup defaults

now() { date +%s%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# time_cmd PREPARE COMMAND: runs PREPARE (untimed) then COMMAND, RUNS times;
# prints "median_seconds peak_kb".
time_cmd() {
  local prep=$1 cmd=$2 t=() m=() i s e
  for ((i = 0; i < runs; i++)); do
    eval "$prep"
    sync
    s=$(now)
    /usr/bin/time -f %M -o mem.txt bash -c "$cmd" >/dev/null 2>&1 </dev/null
    e=$(now)
    t+=("$(echo "($e - $s) / 1000000000" | bc -l)")
    m+=("$(cat mem.txt)")
  done
  printf '%s %s\n' "$(printf '%s\n' "${t[@]}" | median)" "$(printf '%s\n' "${m[@]}" | sort -g | tail -1)"
}

# measure LABEL PREPARE COMMAND: one row against the baseline of its size.
measure() {
  local peak
  read -r median peak < <(time_cmd "$2" "$3")
  [ -n "$baseline" ] || baseline=$median
  printf '%-7s %-10s %-34s %9.3f %7.1f %8.1f\n' "$size" "$shape" "$1" "$median" \
    "$(echo "$median / $baseline" | bc -l)" "$(echo "$peak / 1024" | bc -l)"
}

# run_quelmix DIR OPTION FILE: a fresh copy of FILE converted by DIR's program.
run_quelmix() { echo "cp $3 $1/w.xml; rm -f $1/quelmix.log $1/w.xml.BAK"; }

printf '%-7s %-10s %-34s %9s %7s %8s\n' size shape run median_s "x cp" peak_MB
declare -A result
for mb in "${sizes[@]}"; do
  size="${mb}MB"
  avail=$(df -Pk . | awk 'NR==2 {print $4}')
  if [ $((avail / 1024)) -lt $((mb * 8)) ]; then
    echo "$size: skipped, not enough free disk"
    continue
  fi
  for shape in realistic missing unclosed tangled; do
    case $shape in
      realistic) gen="" ;;
      missing) gen="--missing 20" ;;
      unclosed) gen="--unclosed 50" ;;
      tangled) gen="--tangled" ;;
    esac
    # The big sizes: the realistic file only.
    if [ "$mb" -ge 1000 ] && [ "$shape" != realistic ]; then continue; fi
    "$root/build/gen_resources" $((mb * 1000000)) 1 $gen > src.xml
    cp src.xml summary/w.xml && (cd summary && ./quelmix -b w.xml >/dev/null </dev/null) && mv summary/w.xml enc.xml
    baseline=""
    measure "cp + sync" "rm -f c.xml" "cp src.xml c.xml && sync c.xml"
    if [ "$shape" = realistic ]; then
      measure "floor -b (log in 64 KiB writes)" "cp src.xml f.xml; rm -f f.log" \
        "$root/build/floor -b f.xml f.log $langs"
      measure "floor -b, no log" "cp src.xml f.xml" "$root/build/floor -b f.xml /dev/null $langs --no-log"
    fi
    measure "quelmix -b" "$(run_quelmix summary -b src.xml)" "cd summary && ./quelmix -b w.xml"
    result[$shape,$mb,b]=$median
    measure "quelmix -c" "$(run_quelmix summary -c enc.xml)" "cd summary && ./quelmix -c w.xml"
    result[$shape,$mb,c]=$median
    if [ "$shape" = realistic ] && [ "$mb" -le 100 ]; then
      measure "quelmix -b, log_flush=batch" "$(run_quelmix batch -b src.xml)" "cd batch && ./quelmix -b w.xml"
      measure "quelmix -b, default log" "$(run_quelmix defaults -b src.xml)" "cd defaults && ./quelmix -b w.xml"
    fi
    if [ "$mb" -le 10 ] && [ "$shape" = realistic ]; then
      head -c 1000000 src.xml > small.xml
      RUNS=1 measure "direct pass -b, 1 MB only" "$(run_quelmix summary -b small.xml)" \
        "cd summary && QUELMIX_PASS=reference ./quelmix -b w.xml"
    fi
    rm -f summary/w.xml* batch/w.xml* defaults/w.xml* c.xml f.xml
  done
done
rm -f src.xml enc.xml small.xml

echo
for shape in realistic missing unclosed tangled; do
  if [ -n "${result[$shape,10,b]:-}" ] && [ -n "${result[$shape,100,b]:-}" ]; then
    printf 'growth 10 MB -> 100 MB, %-10s -b: %5.1fx   -c: %5.1fx\n' "$shape" \
      "$(echo "${result[$shape,100,b]} / ${result[$shape,10,b]}" | bc -l)" \
      "$(echo "${result[$shape,100,c]} / ${result[$shape,10,c]}" | bc -l)"
  fi
done

# A sparse 10 GB file: 1000 records, one every 10 MB, holes between them.
if [ "${SPARSE:-1}" = 1 ] && [ "$(df -Pk . | awk 'NR==2 {print $4}')" -gt $((2 * 1024 * 1024)) ]; then
  echo
  python3 - <<'PY'
import os
fd = os.open('sparse.xml', os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
rec = (b'<TEXT>\r\n  <Tag>IDS_%d</Tag>\r\n  <English>Open</English>\r\n  <French>s\xe9lectionn\xe9</French>\r\n'
       b'  <German>\xd6ffnen</German>\r\n  <Russian>\xc0\xc1\xc2 \xe0\xe1</Russian>\r\n</TEXT>\r\n')
for i in range(1000):
    os.pwrite(fd, rec.replace(b'%d', str(i).encode()), i * 10_000_000)
os.ftruncate(fd, 10_000_000_000)
os.close(fd)
PY
  size="10GB"
  shape="sparse"
  baseline=""
  measure "cp --sparse=always + sync" "rm -f c.xml" "cp --sparse=always sparse.xml c.xml && sync c.xml"
  measure "quelmix -b" "cp --sparse=always sparse.xml summary/w.xml; rm -f summary/w.xml.BAK" \
    "cd summary && ./quelmix -b w.xml"
  echo "  disk used by the converted file: $(du -h summary/w.xml | cut -f1) of $(du -h --apparent-size summary/w.xml | cut -f1)"
  rm -f sparse.xml c.xml summary/w.xml*
fi
