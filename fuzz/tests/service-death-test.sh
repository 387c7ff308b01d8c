#!/usr/bin/env bash
# service-death-test.sh REPLAY_PROGRAM
#
# A bus target whose signing service (the program it starts) dies under it stops as on a crash
# of the input, with the service's log on its error output: the replay of a viewer's target,
# whose service is killed with SIGSEGV while it replays. A service of the sanitizer build reports
# the SEGV and aborts, as in a fuzz run (abort_on_error): it dies of SIGABRT, after its report.
set -euo pipefail
REPLAY=$1

WORK=$(mktemp -d /tmp/lumadex-service-death-test.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# Inputs enough to outlast the service's start: empty ones, each a call-less round of the target.
mkdir "$WORK/inputs"
(cd "$WORK/inputs" && touch input-{00001..20000})

# The service's own report goes to its log, and its end after a report is an abort, as in a fuzz
# run (not to a sanitizer pass's folder, not with AddressSanitizer's status 1).
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=stderr:abort_on_error=1 TMPDIR=$WORK "$REPLAY" "$WORK/inputs" \
  > "$WORK/out" 2> "$WORK/err" &
replay=$!
# The service once it runs its threads: past its start, where a sanitizer's handlers are set.
service=''
for _ in $(seq 600); do
  service=$(pgrep -P "$replay" -x KDLWrapperServi || true)
  [ -z "$service" ] || [ "$(ls "/proc/$service/task" 2> /dev/null | wc -l)" -lt 2 ] || break
  service=''
  kill -0 "$replay" 2> /dev/null || break
  sleep 0.1
done
[ -n "$service" ] || { echo "FAILED: no running signing service under the replay" >&2; cat "$WORK/err" >&2; exit 1; }
kill -SEGV "$service"
status=0
{ wait "$replay"; } 2> /dev/null || status=$?

failed=0
signal=11
if ldd "$REPLAY" | grep -q libasan; then
  signal=6
  grep -q 'ERROR: AddressSanitizer: SEGV' "$WORK/err" ||
    { echo "FAILED: the service's log shown holds no report of its SEGV" >&2; failed=1; }
fi
[ "$status" -ne 0 ] || { echo "FAILED: the replay ended with status 0 after its service died" >&2; failed=1; }
grep -q "fuzz target invariant broken: the signing service died of signal $signal\$" "$WORK/err" ||
  { echo "FAILED: the replay did not say that its service died of signal $signal" >&2; failed=1; }
grep -q -- "--- the signing service's log" "$WORK/err" ||
  { echo "FAILED: the service's log was not shown" >&2; failed=1; }
if [ "$failed" -ne 0 ]; then
  echo "--- the replay's status $status, its error output:" >&2
  tail -50 "$WORK/err" >&2
  exit 1
fi
echo "the service's death stopped the replay (status $status) with its log"
