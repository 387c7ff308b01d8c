#!/usr/bin/env bash
# child-report-test.sh SANITIZED_TEST FAULTS
#
# Undefined behaviour in a child whose error output the test reads, and whose status is the one
# the test expects, fails the test in the sanitizer pass: SANITIZED_TEST (scripts/sanitized-test.sh)
# runs a test that starts `FAULTS undefined`, keeps the child's error output to itself and passes
# when the child ends with 1. Only under scripts/sanitize.sh, whose options it checks (77, a
# skipped test, elsewhere).
set -euo pipefail
SANITIZED_TEST=$1
FAULTS=$2
[ -n "${LUMADEX_SANITIZE_REPORTS:-}" ] || { echo "only under scripts/sanitize.sh"; exit 77; }

WORK=$(mktemp -d /tmp/lumadex-sanitizer-child-test.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
status=0
LUMADEX_SANITIZE_REPORTS=$WORK bash "$SANITIZED_TEST" \
  bash -c '"$1" undefined 2> /dev/null; [ $? -eq 1 ]' test "$FAULTS" > "$WORK/out" 2>&1 || status=$?

failed=0
[ "$status" -ne 0 ] || { echo "FAILED: the test passed with undefined behaviour in its child" >&2; failed=1; }
grep -q 'sanitized-test.sh: rapporti dei sanitizer in' "$WORK/out" ||
  { echo "FAILED: the test's output names no report" >&2; failed=1; }
report=$(find "$WORK" -name 'report.sanitizer_faults.*' -print -quit)
if [ -z "$report" ]; then
  echo "FAILED: the child left no report file" >&2
  failed=1
elif ! grep -q '__ubsan_handle_shift_out_of_bounds' "$report"; then
  echo "FAILED: the child's report does not name UBSan's shift check" >&2
  failed=1
fi
if [ "$failed" -ne 0 ]; then
  echo "--- the test's status $status, its output:" >&2
  cat "$WORK/out" >&2
  exit 1
fi
echo "undefined behaviour in a child failed its test (status $status), with the child's report"
