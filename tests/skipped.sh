#!/usr/bin/env bash
# The tests that the last ctest run in BUILD (build by default) skipped, each
# with its reason, from ctest's log. A test says why it skips with
# machine_cannot() or not_set_up() (tests/helpers.h), which print a
# "quelmix-skip:" line. Exits 1 when a test was skipped for a reason other
# than that the machine cannot run it: a test that is not set up (a package
# that CI installs is missing), or a skip that does not say which it is.
set -euo pipefail
log="${1:-build}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || { echo "skipped.sh: no test log $log" >&2; exit 1; }
awk '
function report() {
  if (name == "" || !skipped) return
  ++count
  if (kind == "the machine cannot run it") {
    printf "skipped: %s: the machine cannot run it: %s\n", name, why
  } else {
    ++wrong
    printf "skipped: %s: %s: %s\n", name,
           kind == "" ? "SAYS NOT WHETHER THE MACHINE CANNOT RUN IT" : "NOT AN INABILITY OF THE MACHINE (" kind ")", why
  }
}
/^[0-9]+\/[0-9]+ Test: / {
  report()
  name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
  skipped = 0; kind = ""; why = ""; reason_next = 0
  next
}
reason_next { if (why == "") why = $0; reason_next = 0 }
/: Skipped$/ { reason_next = 1 }
index($0, "quelmix-skip: ") == 1 {
  rest = substr($0, 15); sub(/^[^:]*: /, "", rest)  # the test name goes
  for (k = 1; k <= 2; ++k) {
    known = k == 1 ? "the machine cannot run it" : "not set up"
    if (index(rest, known ": ") == 1) { kind = known; why = substr(rest, length(known) + 3) }
  }
}
/^Skip regular expression found in output/ { skipped = 1 }
END {
  report()
  printf "%d test(s) skipped in %s\n", count, FILENAME
  exit wrong > 0
}
' "$log"
