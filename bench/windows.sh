#!/usr/bin/env bash
# The Windows program under wine against the Linux program, on the same
# generated resource file (100 MB by default), quelmix -b with
# log_lines=summary: one interleaved series (a Linux run, then a wine run, on
# fresh copies, round after round), so that a change in the machine's load
# falls on both alike. Each run is timed whole, process start included (for
# wine, the start of a Windows process on its server, which is kept up
# through the series). Prints the medians and their ratio: what wine costs
# here, not what Windows would.
# Usage: bench/windows.sh [SIZE_MB]   (RUNS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mb=${1:-100}
runs=${RUNS:-5}
make -s build >/dev/null
make -s windows >/dev/null
export WINEPREFIX=$root/build-windows/wine WINEDEBUG=-all
[ -e "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1
wine=$(command -v /usr/lib/wine/wine64 || command -v wine)
work=$root/build/bench-windows
rm -rf "$work" && mkdir -p "$work/linux" "$work/windows" && cd "$work"
"$root/build/gen_resources" $((mb * 1000000)) 1 > src.xml
ini="tar_lang=<English>,</English>,<French>,</French>,<German>,</German>,<Russian>,</Russian>
log_lines=summary"
cp "$root/build/quelmix" linux/ && printf '%s\n' "$ini" > linux/quelmix.ini
cp "$root/build-windows/quelmix.exe" windows/ && printf '%s\n' "$ini" > windows/quelmix.ini
wineserver --persistent </dev/null >/dev/null 2>&1 || true
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1  # the server's services up before the first timing
trap 'wineserver --kill' EXIT

now() { date +%s%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# One timed run in DIR of COMMAND... on a fresh copy: prints seconds.
run_once() {
  local dir=$1 s e
  shift
  cp src.xml "$dir/w.xml"
  rm -f "$dir/w.xml.BAK" "$dir/quelmix.log"
  sync
  s=$(now)
  (cd "$dir" && "$@" -b w.xml </dev/null >/dev/null 2>&1)
  e=$(now)
  echo "($e - $s) / 1000000000" | bc -l
}

native=() emulated=()
for ((round = 0; round < runs; round++)); do
  native+=("$(run_once linux ./quelmix)")
  emulated+=("$(run_once windows "$wine" ./quelmix.exe)")
done
cmp linux/w.xml windows/w.xml || { echo "the two programs converted differently" >&2; exit 1; }
n=$(printf '%s\n' "${native[@]}" | median)
w=$(printf '%s\n' "${emulated[@]}" | median)
printf '%-40s %9s\n' run median_s
printf '%-40s %9.3f\n' "Linux: quelmix -b, ${mb} MB" "$n"
printf '%-40s %9.3f\n' "wine: quelmix.exe -b, ${mb} MB" "$w"
printf 'wine / Linux: %.2f (%d interleaved rounds; runs: Linux %s; wine %s)\n' "$(echo "$w / $n" | bc -l)" "$runs" \
  "$(printf '%.3f ' "${native[@]}")" "$(printf '%.3f ' "${emulated[@]}")"
