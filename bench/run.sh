#!/usr/bin/env bash
# The benchmark: quelmix -b and -c on generated resource files of 1, 10 and
# 100 MB, side by side with cp + sync of the same file (the floor: the backup
# alone), the direct reference pass (1 MB only) and a perl one-liner doing the
# same element-scoped conversion into a new file. Three cases: every record
# holds every element; 20% of the records lack one language; a configured
# language is absent from the whole file. Prints medians, ratios and peak
# memory. Usage: bench/run.sh [SIZES_MB...]   (RUNS=3 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sizes=("${@:-1 10 100}")
read -r -a sizes <<< "${sizes[*]}"
runs=${RUNS:-3}
make -s build >/dev/null
work=$root/build/bench
rm -rf "$work" && mkdir -p "$work" && cd "$work"
cp "$root/build/quelmix" .
# A second copy whose log is /dev/null: what a run costs besides its log file.
mkdir -p nolog && cp "$root/build/quelmix" nolog/ && ln -s /dev/null nolog/quelmix.log

now() { date +%s%N; }
# median of the numbers on standard input
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# time_cmd PREPARE COMMAND: runs PREPARE (untimed) then COMMAND, RUNS times;
# prints "median_seconds peak_kb".
time_cmd() {
  local prep=$1 cmd=$2 t=() m=() i s e
  for ((i = 0; i < runs; i++)); do
    eval "$prep"
    sync
    s=$(now)
    /usr/bin/time -f %M -o mem.txt bash -c "$cmd" >/dev/null 2>&1
    e=$(now)
    t+=("$(echo "($e - $s) / 1000000000" | bc -l)")
    m+=("$(cat mem.txt)")
  done
  printf '%s %s\n' "$(printf '%s\n' "${t[@]}" | median)" "$(printf '%s\n' "${m[@]}" | sort -g | tail -1)"
}

perl_encode='s{(<(LANGS)>)(.*?)(</\2>)}{$1.($3 =~ s/([\x80-\xff])/sprintf("&#%03d;",ord $1)/ger).$4}gse'
perl_decode='s{(<(LANGS)>)(.*?)(</\2>)}{$1.($3 =~ s/&#(\d\d\d);/chr($1 % 256)/ger).$4}gse'

printf '%-6s %-8s %-24s %10s %8s %9s\n' size case run median_s "x cp" peak_MB
declare -A result
for case in full missing absent; do
  langs="English French German Russian"
  [ "$case" = absent ] && langs="Japanese French German Russian"
  : > quelmix.ini
  pairs=""
  for l in $langs; do pairs="$pairs<$l>,</$l>,"; done
  echo "tar_lang=${pairs%,}" > quelmix.ini
  cp quelmix.ini nolog/
  alt=$(echo "$langs" | tr ' ' '|')
  for mb in "${sizes[@]}"; do
    missing=0
    [ "$case" = missing ] && missing=20
    "$root/build/gen_resources" $((mb * 1000000)) 1 --missing $missing > src.xml
    cp src.xml w.xml && ./quelmix -b w.xml >/dev/null && mv w.xml enc.xml && rm -f quelmix.log w.xml.BAK
    # measure LABEL PREPARE COMMAND: times it, prints its row against the
    # floor (cp + sync, measured first) and leaves the median in $median.
    floor=""
    measure() {
      local peak
      read -r median peak < <(time_cmd "$2" "$3")
      [ -n "$floor" ] || floor=$median
      printf '%-6s %-8s %-24s %10.3f %8.1f %9.1f\n' "${mb}MB" "$case" "$1" "$median" \
        "$(echo "$median / $floor" | bc -l)" "$(echo "$peak / 1024" | bc -l)"
    }
    measure "cp + sync" "rm -f c.xml" "cp src.xml c.xml && sync c.xml"
    measure "quelmix -b" "cp src.xml w.xml; rm -f quelmix.log" "./quelmix -b w.xml"
    tb=$median
    measure "quelmix -c" "cp enc.xml w.xml; rm -f quelmix.log" "./quelmix -c w.xml"
    tc=$median
    measure "quelmix -b, no log file" "cp src.xml w.xml" "nolog/quelmix -b w.xml"
    measure "perl one-liner -b" "rm -f p.xml" "perl -0777 -pe '${perl_encode//LANGS/$alt}' src.xml > p.xml"
    tp=$median
    measure "perl one-liner -c" "rm -f p.xml" "perl -0777 -pe '${perl_decode//LANGS/$alt}' enc.xml > p.xml"
    if [ "$mb" = 1 ]; then
      RUNS=1 measure "reference pass -b" "cp src.xml w.xml; rm -f quelmix.log" "QUELMIX_PASS=reference ./quelmix -b w.xml"
    fi
    result[$case,$mb,b]=$tb
    result[$case,$mb,c]=$tc
    result[$case,$mb,perl]=$tp
  done
done
echo
for case in full missing absent; do
  if [ -n "${result[$case,10,b]:-}" ] && [ -n "${result[$case,100,b]:-}" ]; then
    printf 'growth 10 MB -> 100 MB, %-8s -b: %5.1fx   -c: %5.1fx   perl/quelmix at 100 MB: %5.1fx\n' "$case" \
      "$(echo "${result[$case,100,b]} / ${result[$case,10,b]}" | bc -l)" \
      "$(echo "${result[$case,100,c]} / ${result[$case,10,c]}" | bc -l)" \
      "$(echo "${result[$case,100,perl]} / ${result[$case,100,b]}" | bc -l)"
  fi
done
