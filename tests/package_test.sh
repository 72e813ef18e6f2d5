#!/usr/bin/env bash
# Installs the Debian package, converts its sample as a user who is not root
# (whose log must go to a file of their own, silently) and as root, checks
# where each log went, then purges the package and checks that nothing of it
# is left outside the home folders. Needs root; leaves an installed quelmix
# alone.
set -euo pipefail
deb=$(realpath "$1")
src=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "package test skipped: it installs the package, which needs root"
  exit 0
fi
if dpkg-query -W -f='${Status}' quelmix 2>/dev/null | grep -q installed; then
  echo "quelmix is installed on this machine: the package test leaves it alone" >&2
  exit 1
fi
tmp=$(mktemp -d)
chmod 755 "$tmp"
since="$tmp/since"
touch "$since"
trap 'dpkg --purge quelmix >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

dpkg -i "$deb" >/dev/null
for f in /usr/share/doc/quelmix/copyright /usr/share/doc/quelmix/changelog.Debian.gz; do
  [ -f "$f" ] || fail "missing: $f"
done
if readelf -S /usr/bin/quelmix | grep -q -e '\.debug_' -e '\.symtab'; then fail "/usr/bin/quelmix is not stripped"; fi

user=65534
mkdir -p "$tmp/home" "$tmp/work"
cp /usr/share/doc/quelmix/examples/sample.xml "$tmp/work/"
chown -R $user:$user "$tmp/home" "$tmp/work"
as_user() { (cd "$tmp/work" && env -i PATH=/usr/bin:/bin HOME="$tmp/home" "$@" \
  setpriv --reuid $user --regid $user --clear-groups quelmix "${args[@]}" </dev/null >"$tmp/out" 2>"$tmp/err"); }

# A user: the log in ~/.local/state/quelmix, private, and nothing on
# standard error.
args=(-b sample.xml)
as_user || fail "the user's run failed: $(cat "$tmp/err")"
[ ! -s "$tmp/err" ] || fail "the user's run wrote to standard error: $(cat "$tmp/err")"
grep -qx 'quelmix 1.0 - XML text-resource converter' "$tmp/out" || fail "no credit line"
# The packaged INI chooses the strict command line, which never waits for a
# key on Linux.
! grep -q 'Press any key' "$tmp/out" || fail "a key wait in the strict mode"
grep -q '&#214;ffnen' "$tmp/work/sample.xml" || fail "the sample was not converted"
log="$tmp/home/.local/state/quelmix/quelmix.log"
[ -f "$log" ] || fail "no log at $log"
[ "$(stat -c %a "$tmp/home/.local/state/quelmix")" = 700 ] || fail "the log's folder is not private"
grep -qF "quelmix: start sample.xml ($tmp/work/sample.xml), direction -b (option), INI /usr/bin/quelmix.ini, log $log (/usr/bin is not writable)" "$log" ||
  fail "the start line does not say where the log is: $(head -1 "$log")"
grep -q 'quelmix: summary direction=-b .* status=0 ' "$log" || fail "no summary line"

# $XDG_STATE_HOME, and a user's own INI in ~/.config/quelmix.
mkdir -p "$tmp/home/.config/quelmix" "$tmp/state"
printf 'tar_lang=<German>,</German>\nlog_lines=summary\n' > "$tmp/home/.config/quelmix/quelmix.ini"
chown -R $user:$user "$tmp/home" "$tmp/state"
args=(-c sample.xml)
as_user XDG_STATE_HOME="$tmp/state" || fail "the run with XDG_STATE_HOME failed: $(cat "$tmp/err")"
[ ! -s "$tmp/err" ] || fail "standard error: $(cat "$tmp/err")"
grep -qF "INI $tmp/home/.config/quelmix/quelmix.ini, log $tmp/state/quelmix/quelmix.log" "$tmp/state/quelmix/quelmix.log" ||
  fail "the user's INI or XDG_STATE_HOME was not used"
grep -q '&#214;ffnen' "$tmp/work/sample.xml" && fail "the user's INI did not decode German"
grep -q '&#' "$tmp/work/sample.xml" || fail "the user's INI decoded more than German"

# Root may write beside the program: the log goes there (and the purge
# removes it).
(cd "$tmp/work" && HOME="$tmp/roothome" quelmix -b sample.xml </dev/null >/dev/null 2>"$tmp/err") || fail "root's run failed"
[ ! -s "$tmp/err" ] || fail "root's run wrote to standard error: $(cat "$tmp/err")"
[ -f /usr/bin/quelmix.log ] || fail "root's log is not beside the program"

dpkg --purge quelmix >/dev/null
for f in /usr/bin/quelmix /usr/bin/quelmix.ini /usr/bin/quelmix.log /etc/quelmix /usr/share/doc/quelmix \
         /usr/share/man/man1/quelmix.1.gz; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "left after the purge: $f"
done
left=$(find /usr /etc /var /opt /srv -xdev -path "$src" -prune -o -newer "$since" -name '*quelmix*' -print 2>/dev/null || true)
[ -z "$left" ] || fail "left after the purge: $left"
[ -f "$log" ] || fail "the purge removed a user's log"
echo "package test passed"
