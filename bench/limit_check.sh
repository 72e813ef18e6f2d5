#!/usr/bin/env bash
# bench/limit gives bench/floor's bytes, result and backup, in both
# directions (-c on what -b made): on generated files of each shape and on a
# few files made to break its cuts (an element running over several chunks,
# an element left open, the first change late, nothing to change, an empty
# file). Each file is several MiB, so that limit cuts it into chunks.
#
# Usage: limit_check.sh FLOOR LIMIT GEN_RESOURCES
set -euo pipefail
floor=$1 limit=$2 gen=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
langs="English French German Russian"
"$gen" 6000000 7 > realistic.xml
"$gen" 6000000 7 --unclosed 50 > unclosed.xml
"$gen" 6000000 7 --tangled > tangled.xml
python3 - <<'PY'
rec = (b'<TEXT>\r\n  <Tag>IDS_%d</Tag>\r\n  <English>Open</English>\r\n  <French>s\xe9lectionn\xe9</French>\r\n'
       b'  <German>\xd6ffnen</German>\r\n</TEXT>\r\n')
def recs(n):
    return b''.join(rec.replace(b'%d', str(i).encode()) for i in range(n))
plain = b'<TEXT><Tag>x</Tag><English>Open</English></TEXT>\r\n' * 80000
files = {
    'long_element': recs(10000) + b'<TEXT><French>' + b'\xe9<TEXT>' * 1000000 + b'</French></TEXT>' + recs(10000),
    'left_open': recs(20000) + b'<TEXT><French>\xe9 &#233;' + recs(20000),
    'late_change': plain + recs(1),
    'unchanged': plain,
    'empty': b'',
}
for name, data in files.items():
    open(name + '.xml', 'wb').write(data)
PY
failed=0
for f in realistic unclosed tangled long_element left_open late_change unchanged empty; do
  cp $f.xml in.xml
  for d in -b -c; do
    cp in.xml floor.xml && cp in.xml limit.xml && rm -f floor.xml.BAK limit.xml.BAK
    "$floor" $d floor.xml $langs
    "$limit" $d limit.xml $langs
    if cmp floor.xml limit.xml && cmp floor.xml.BAK limit.xml.BAK; then
      echo "$f $d: the same $(stat -c %s limit.xml) bytes"
    else
      failed=1
    fi
    cp floor.xml in.xml
  done
done
exit $failed
