#!/usr/bin/env bash
# Renders the manual page; any warning of the formatter fails the test.
set -euo pipefail
page=$1
if ! command -v groff >/dev/null; then
  echo "groff is not installed: cannot render $page" >&2
  exit 1
fi
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  exit 1
fi
rendered=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
grep -q 'EXIT STATUS' <<< "$rendered"
echo "manual page renders cleanly"
