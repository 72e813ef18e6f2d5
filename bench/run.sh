#!/usr/bin/env bash
# The benchmark of a whole run. Generated resource files (records of about 280
# bytes, four languages, Latin-1 and 8-bit Cyrillic, CRLF) of each size; -c
# converts the file that -b made.
#
# For each size, in interleaved rounds (a change in the machine's load falls
# on every row alike):
#  - cp + sync of the file: the baseline of the "x cp" column;
#  - bench/floor -b and -c: the least program that does the job (backup
#    copied and flushed, the file read whole, scanned once, converted and
#    written back from the first change, flushed);
#  - bench/limit -b and -c: the same job as fast as the machine allows (the
#    backup on a thread of its own, the scan and conversion on every
#    processor, no memory bound), checked first to give floor's bytes;
#  - quelmix -b and -c with log_lines=summary;
#  - the modes that leave the input as it is, beside a plain read of the file
#    (cat): --check -b, -b -o OUTPUT (flushed), and -b - as a stream (its
#    output flushed);
#  - up to 100 MB, an element-scoped perl one-liner with a backup (perl -i.BAK,
#    then sync), and quelmix -b with log_flush=batch and with the default log.
# Then, up to 100 MB, the shapes that hand-edited and partly converted files
# have, each beside the realistic file of its size, with log_lines=summary and
# log_flush=batch (their warnings are logged): 20% of the records lacking a
# language (missing), half of the records with an element left open, running
# into the next record's (unclosed), overlapping and nested elements with
# markers written as references (tangled), and names shared by thousands of
# records (names). And at each size, in the realistic series, the file on two
# processors (taskset): cp + sync, floor, limit and quelmix alike. Prints
# medians, peak memory and the ratios, then a sparse 10 GB file when the disk
# has room.
#
# Usage: bench/run.sh [SIZES_MB...]   (default 10 100 1000; RUNS=5; SPARSE=0 skips the sparse file)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sizes=("${@:-10 100 1000}")
read -r -a sizes <<< "${sizes[*]}"
runs=${RUNS:-5}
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
setup shapes "log_lines=summary" "log_flush=batch"
setup batch "log_flush=batch"
setup defaults
setup streams "log_lines=summary" "command_line=strict"

perl_b='s{(<(English|French|German|Russian)>)(.*?)(</\2>)}{my ($o, $t, $c) = ($1, $3, $4); $t =~ s/([\x80-\xFF])/sprintf("&#%03d;", ord $1)/ge; "$o$t$c"}gse'
perl_c='s{(<(English|French|German|Russian)>)(.*?)(</\2>)}{my ($o, $t, $c) = ($1, $3, $4); $t =~ s/&#(\d\d\d);/chr($1 % 256)/ge; "$o$t$c"}gse'
two_cores=""
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then two_cores="taskset -c 0,1"; fi

now() { date +%s%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# The rows of one series: label, preparation (untimed), command.
labels=() preps=() cmds=()
row() { labels+=("$1"); preps+=("$2"); cmds+=("$3"); }
# run_quelmix DIR FILE: a fresh copy of FILE for DIR's program.
fresh() { echo "cp $2 $1/w.xml; rm -f $1/quelmix.log $1/w.xml.BAK"; }

# Runs the series' rows in interleaved rounds; sets med[label] and peak[label].
declare -A med peak
series() {
  local -A times mems
  local r i s e
  for ((r = 0; r < runs; r++)); do
    for i in "${!labels[@]}"; do
      eval "${preps[$i]}"
      sync
      s=$(now)
      /usr/bin/time -f %M -o mem.txt bash -c "${cmds[$i]}" >/dev/null 2>&1 </dev/null
      e=$(now)
      times[$i]+="$(echo "($e - $s) / 1000000000" | bc -l) "
      mems[$i]+="$(cat mem.txt) "
    done
  done
  for i in "${!labels[@]}"; do
    med[${labels[$i]}]=$(tr ' ' '\n' <<< "${times[$i]}" | grep . | median)
    peak[${labels[$i]}]=$(tr ' ' '\n' <<< "${mems[$i]}" | grep . | sort -g | tail -1)
  done
  labels=() preps=() cmds=()
}
ratio() { echo "${med[$1]} / ${med[$2]}" | bc -l; }
show() {  # LABEL BASELINE
  printf '%-44s %9.3f %7.2f %8.1f\n' "$1" "${med[$1]}" "$(ratio "$1" "$2")" "$(echo "${peak[$1]} / 1024" | bc -l)"
}
header() { printf '\n%-44s %9s %7s %8s\n' "$1" median_s "x $2" peak_MB; }

generate() {  # MB OPTIONS... : $src, and $enc made from it by quelmix -b
  local tag
  tag=$(tr -c 'a-z0-9\n' _ <<< "$*")
  src="src_$tag.xml" enc="enc_$tag.xml"
  "$root/build/gen_resources" $(($1 * 1000000)) 1 "${@:2}" > "$src"
  cp "$src" summary/w.xml && (cd summary && ./quelmix -b w.xml >/dev/null </dev/null) && mv summary/w.xml "$enc"
  rm -f summary/w.xml.BAK
}

summary_lines=()
for mb in "${sizes[@]}"; do
  avail=$(df -Pk . | awk 'NR==2 {print $4}')
  if [ $((avail / 1024)) -lt $((mb * 10)) ]; then
    echo "${mb} MB: skipped, not enough free disk"
    continue
  fi
  # The page cache emptied of other files first (where this user may): on a
  # machine whose memory is full of cached files, each row's fresh pages
  # wait for the system to reclaim others, the more so for the rows that
  # hold the file in memory (floor, limit), and the ratios follow how full
  # it is rather than the programs.
  if [ -w /proc/sys/vm/drop_caches ]; then sync; echo 1 > /proc/sys/vm/drop_caches; fi
  generate "$mb"
  s=$src e=$enc
  # limit gives floor's bytes on this file, both ways.
  for d in "-b $s" "-c $e"; do
    read -r dir file <<< "$d"
    cp "$file" f.xml && cp "$file" l.xml && rm -f f.xml.BAK l.xml.BAK
    "$root/build/floor" $dir f.xml $langs && "$root/build/limit" $dir l.xml $langs
    cmp f.xml l.xml && cmp f.xml.BAK l.xml.BAK
  done
  rm -f f.xml* l.xml*
  row "$mb MB cp + sync" "rm -f c.xml" "cp $s c.xml && sync c.xml"
  row "$mb MB floor -b" "cp $s f.xml; rm -f f.xml.BAK" "$root/build/floor -b f.xml $langs"
  row "$mb MB floor -c" "cp $e f.xml; rm -f f.xml.BAK" "$root/build/floor -c f.xml $langs"
  row "$mb MB limit -b" "cp $s f.xml; rm -f f.xml.BAK" "$root/build/limit -b f.xml $langs"
  row "$mb MB limit -c" "cp $e f.xml; rm -f f.xml.BAK" "$root/build/limit -c f.xml $langs"
  row "$mb MB quelmix -b" "$(fresh summary "$s")" "cd summary && ./quelmix -b w.xml"
  row "$mb MB quelmix -c" "$(fresh summary "$e")" "cd summary && ./quelmix -c w.xml"
  # The modes that leave the input as it is: a check (one read and one scan,
  # beside a plain read of the file), a converted copy, a stream.
  row "$mb MB read (cat)" "true" "cat $s > /dev/null"
  row "$mb MB quelmix --check -b" "$(fresh summary "$s")" "cd summary && { ./quelmix --check -b w.xml >/dev/null || true; }"
  row "$mb MB quelmix -b -o" "$(fresh summary "$s"); rm -f summary/o.xml" "cd summary && ./quelmix -b -o o.xml w.xml && sync o.xml"
  row "$mb MB quelmix -b - (stream)" "$(fresh streams "$s")" "cd streams && ./quelmix -b - < w.xml > o.xml && sync o.xml"
  if [ "$mb" -le 100 ]; then
    row "$mb MB perl -b" "cp $s p.xml; rm -f p.xml.BAK" "LC_ALL=C perl -0777 -i.BAK -pe '$perl_b' p.xml && sync p.xml p.xml.BAK"
    row "$mb MB perl -c" "cp $e p.xml; rm -f p.xml.BAK" "LC_ALL=C perl -0777 -i.BAK -pe '$perl_c' p.xml && sync p.xml p.xml.BAK"
    row "$mb MB quelmix -b, log_flush=batch" "$(fresh batch "$s")" "cd batch && ./quelmix -b w.xml"
    row "$mb MB quelmix -b, default log" "$(fresh defaults "$s")" "cd defaults && ./quelmix -b w.xml"
  fi
  if [ -n "$two_cores" ]; then
    row "$mb MB cp + sync, 2 processors" "rm -f c.xml" "$two_cores cp $s c.xml && sync c.xml"
    row "$mb MB floor -b, 2 processors" "cp $s f.xml; rm -f f.xml.BAK" "$two_cores $root/build/floor -b f.xml $langs"
    row "$mb MB floor -c, 2 processors" "cp $e f.xml; rm -f f.xml.BAK" "$two_cores $root/build/floor -c f.xml $langs"
    row "$mb MB limit -b, 2 processors" "cp $s f.xml; rm -f f.xml.BAK" "$two_cores $root/build/limit -b f.xml $langs"
    row "$mb MB limit -c, 2 processors" "cp $e f.xml; rm -f f.xml.BAK" "$two_cores $root/build/limit -c f.xml $langs"
    row "$mb MB quelmix -b, 2 processors" "$(fresh summary "$s")" "cd summary && $two_cores ./quelmix -b w.xml"
    row "$mb MB quelmix -c, 2 processors" "$(fresh summary "$e")" "cd summary && $two_cores ./quelmix -c w.xml"
  fi
  series
  header "$mb MB, realistic" "cp"
  for l in "cp + sync" "floor -b" "floor -c" "limit -b" "limit -c" "quelmix -b" "quelmix -c" "read (cat)" "quelmix --check -b" \
           "quelmix -b -o" "quelmix -b - (stream)" "perl -b" "perl -c" "quelmix -b, log_flush=batch" \
           "quelmix -b, default log"; do
    [ -n "${med[$mb MB $l]:-}" ] && show "$mb MB $l" "$mb MB cp + sync"
  done
  # quelmix / floor, / limit and / cp + sync, and limit / cp + sync.
  versus() {  # SUFFIX: "" or ", 2 processors"
    printf '%5s MB%s  quelmix / floor: -b %5.2fx  -c %5.2fx   quelmix / limit: -b %5.2fx  -c %5.2fx   quelmix / cp + sync: -b %5.2fx  -c %5.2fx   limit / cp + sync: -b %5.2fx  -c %5.2fx' \
      "$mb" "$1" "$(ratio "$mb MB quelmix -b$1" "$mb MB floor -b$1")" "$(ratio "$mb MB quelmix -c$1" "$mb MB floor -c$1")" \
      "$(ratio "$mb MB quelmix -b$1" "$mb MB limit -b$1")" "$(ratio "$mb MB quelmix -c$1" "$mb MB limit -c$1")" \
      "$(ratio "$mb MB quelmix -b$1" "$mb MB cp + sync$1")" "$(ratio "$mb MB quelmix -c$1" "$mb MB cp + sync$1")" \
      "$(ratio "$mb MB limit -b$1" "$mb MB cp + sync$1")" "$(ratio "$mb MB limit -c$1" "$mb MB cp + sync$1")"
  }
  summary_lines+=("$(versus "")")
  if [ -n "$two_cores" ]; then
    header "$mb MB, realistic, on 2 processors" "cp"
    for l in "cp + sync" "floor -b" "floor -c" "limit -b" "limit -c" "quelmix -b" "quelmix -c"; do
      show "$mb MB $l, 2 processors" "$mb MB cp + sync, 2 processors"
    done
    summary_lines+=("$(versus ", 2 processors")")
  fi
  summary_lines+=("$(printf '%5s MB  / quelmix -b in place: --check %5.2fx  -o %5.2fx  stream %5.2fx   --check / read %5.2fx' \
    "$mb" "$(ratio "$mb MB quelmix --check -b" "$mb MB quelmix -b")" "$(ratio "$mb MB quelmix -b -o" "$mb MB quelmix -b")" \
    "$(ratio "$mb MB quelmix -b - (stream)" "$mb MB quelmix -b")" "$(ratio "$mb MB quelmix --check -b" "$mb MB read (cat)")")")
  if [ -n "${med[$mb MB perl -b]:-}" ]; then
    summary_lines+=("$(printf '%5s MB  perl / quelmix:  -b %5.2fx  -c %5.2fx' "$mb" \
      "$(ratio "$mb MB perl -b" "$mb MB quelmix -b")" "$(ratio "$mb MB perl -c" "$mb MB quelmix -c")")")
  fi

  if [ "$mb" -le 100 ]; then
    # The shapes, each beside the realistic file, all with the shapes' log.
    shape_files=()
    for shape in missing unclosed tangled names; do
      case $shape in
        missing) generate "$mb" --missing 20 ;;
        unclosed) generate "$mb" --unclosed 50 ;;
        tangled) generate "$mb" --tangled ;;
        names) generate "$mb" --names 100 ;;
      esac
      shape_files+=("$src" "$enc")
      row "$mb MB $shape -b" "$(fresh shapes "$src")" "cd shapes && ./quelmix -b w.xml"
      row "$mb MB $shape -c" "$(fresh shapes "$enc")" "cd shapes && ./quelmix -c w.xml"
    done
    row "$mb MB realistic -b" "$(fresh shapes "$s")" "cd shapes && ./quelmix -b w.xml"
    row "$mb MB realistic -c" "$(fresh shapes "$e")" "cd shapes && ./quelmix -c w.xml"
    series
    header "$mb MB, shapes (log_lines=summary, log_flush=batch)" "realistic"
    line="$(printf '%5s MB  shape / realistic:' "$mb")"
    for shape in realistic missing unclosed tangled names; do
      for d in -b -c; do
        show "$mb MB $shape $d" "$mb MB realistic $d"
        [ "$shape" = realistic ] || line+="$(printf ' %s %s %.2fx' "$shape" "$d" "$(ratio "$mb MB $shape $d" "$mb MB realistic $d")")"
      done
    done
    summary_lines+=("$line")
    rm -f "${shape_files[@]}"
  fi
  rm -f "$s" "$e" summary/w.xml* shapes/w.xml* batch/w.xml* defaults/w.xml* c.xml f.xml* p.xml*
done

echo
echo "Ratios (medians of $runs interleaved rounds):"
printf '%s\n' "${summary_lines[@]}"

# A sparse 10 GB file: 1000 records, one every 10 MB, holes between them.
if [ "${SPARSE:-1}" = 1 ] && [ "$(df -Pk . | awk 'NR==2 {print $4}')" -gt $((2 * 1024 * 1024)) ]; then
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
  row "10 GB sparse, cp --sparse=always + sync" "rm -f c.xml" "cp --sparse=always sparse.xml c.xml && sync c.xml"
  row "10 GB sparse, quelmix -b" "cp --sparse=always sparse.xml summary/w.xml; rm -f summary/w.xml.BAK" \
    "cd summary && ./quelmix -b w.xml"
  series
  header "10 GB sparse (1000 records)" "cp"
  show "10 GB sparse, cp --sparse=always + sync" "10 GB sparse, cp --sparse=always + sync"
  show "10 GB sparse, quelmix -b" "10 GB sparse, cp --sparse=always + sync"
  echo "  disk used by the converted file: $(du -h summary/w.xml | cut -f1) of $(du -h --apparent-size summary/w.xml | cut -f1)"
  rm -f sparse.xml c.xml summary/w.xml*
fi
