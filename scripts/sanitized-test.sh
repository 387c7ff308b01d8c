#!/usr/bin/env bash
# sanitized-test.sh COMMAND [ARGUMENT...]
#
# How the sanitizer build (scripts/sanitize.sh) runs each of its test programs: every process the
# test starts, also one that a session bus starts for it, writes its AddressSanitizer and
# LeakSanitizer reports into a folder of this run alone (log_path makes one file per process),
# and the test fails when any is there, whatever its own status. UBSan, linked beside
# AddressSanitizer, writes its text to the standard error whatever log_path says; under
# scripts/sanitize.sh's options it then aborts, and AddressSanitizer reports the abort in the
# process's file, so a child's report counts too. The test program's own error output is read
# for UBSan's text. Each report is printed into the test's output and kept in its folder under
# LUMADEX_SANITIZE_REPORTS. Without that variable the command runs as it is.
set -uo pipefail

usage() {
  cat <<USAGE
Uso: $0 comando [argomenti...]

Esegue un test della compilazione con i sanitizer (scripts/sanitize.sh lo mette davanti a ogni
programma di test): ogni processo che il test avvia, anche dal bus di sessione, scrive i suoi
rapporti di AddressSanitizer e LeakSanitizer in una cartella di questa esecuzione sotto
LUMADEX_SANITIZE_REPORTS, e il test fallisce se ce n'è uno, o se un rapporto di UBSan compare
sullo standard error. Senza LUMADEX_SANITIZE_REPORTS esegue il comando così com'è.
USAGE
}
case "${1:-}" in
  "") usage >&2; exit 2 ;;
  -h|--help) usage; exit 0 ;;
esac

[ -n "${LUMADEX_SANITIZE_REPORTS:-}" ] || exec "$@"

mkdir -p "$LUMADEX_SANITIZE_REPORTS"
reports=$(mktemp -d "$LUMADEX_SANITIZE_REPORTS/$(basename "$1").XXXXXX") || exit 1
errors=$reports/stderr.log
# The test's command, until its reports are read below: a folder that still holds it after the
# pass is a test that CTest ended at its time-out, whose reports scripts/sanitize.sh names.
printf '%s\n' "$*" > "$reports/running"
# UBSan's log_path sets, at its first report, where AddressSanitizer writes: the same files.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$reports/report:log_exe_name=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$reports/report:log_exe_name=1"

# The test goes with this script when CTest ends it at its time-out. Its standard error passes
# through tee, its standard output goes straight on.
{ setpriv --pdeathsig TERM -- "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2; } 3>&1
status=${PIPESTATUS[0]}

# A file that holds only warnings (a thread that left its stack by longjmp, say) is no report: it
# goes to the error output, where it went before.
found=0
for report in "$reports"/report.*; do
  [ -e "$report" ] || continue
  if grep -q -E 'ERROR: (AddressSanitizer|LeakSanitizer)|Sanitizer CHECK failed' "$report"; then
    found=1
    printf '\n--- %s ---\n' "$report" >&2
    cat "$report" >&2
  else
    cat "$report" >&2
    rm -f "$report"
  fi
done
if grep -q ': runtime error: ' "$errors"; then
  found=1
  grep -A 20 ': runtime error: ' "$errors" > "$reports/ubsan.log"
  printf '\n--- UBSan: %s ---\n' "$reports/ubsan.log" >&2
fi
rm -f "$errors" "$reports/running"
if [ "$found" -eq 0 ]; then
  rmdir "$reports"
  exit "$status"
fi
echo "sanitized-test.sh: rapporti dei sanitizer in $reports" >&2
[ "$status" -ne 0 ] || status=1
exit "$status"
