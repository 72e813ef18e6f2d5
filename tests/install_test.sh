#!/usr/bin/env bash
# Installs the build into a scratch prefix and converts a file with the
# installed program, found on PATH, from another directory: it must read the
# installed INI and log beside itself. Then reinstalls over an edited INI,
# which must be kept.
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -x "$tmp/prefix/bin/quelmix"
test -f "$tmp/prefix/bin/quelmix.ini"
test -f "$tmp/prefix/share/man/man1/quelmix.1.gz"
mkdir "$tmp/work"
cp "$src/examples/sample.xml" "$tmp/work/"
cd "$tmp/work"
PATH="$tmp/prefix/bin:$PATH" quelmix -b sample.xml </dev/null >out.txt
# The installed INI chooses the strict command line and the summary log.
grep -qx 'quelmix 1.0 - XML text-resource converter' out.txt
! grep -q 'Press any key' out.txt
grep -q '&#214;ffnen' sample.xml
cmp -s sample.xml.BAK "$src/examples/sample.xml"
grep -q 'quelmix: start sample.xml .*, command line strict$' "$tmp/prefix/bin/quelmix.log"
! grep -q '<Tag>MENU_FILE_OPEN' "$tmp/prefix/bin/quelmix.log"
PATH="$tmp/prefix/bin:$PATH" quelmix -c sample.xml </dev/null >/dev/null
cmp sample.xml "$src/examples/sample.xml"

echo "# edited" >> "$tmp/prefix/bin/quelmix.ini"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
grep -q '# edited' "$tmp/prefix/bin/quelmix.ini"
echo "install test passed"
