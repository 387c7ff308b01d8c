#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UBSan in a folder of its own and runs every
# test there. Not part of the default run: it takes several times the ordinary build's time and
# disk.
set -euo pipefail

usage() {
  cat <<USAGE
Uso: $0 [argomenti di ctest...]

Compila l'intera suite con AddressSanitizer e UBSan nella cartella build-sanitize (un'altra con
LUMADEX_SANITIZE_BUILD) ed esegue ogni test, con la ricerca delle perdite di memoria e gli stack
completi; gli argomenti vanno a ctest (per esempio -R signature per una parte dei test).
Processi paralleli: JOBS (predefinito: il numero dei processori).

I test dei programmi altrui (JVM, Python, C) girano in un secondo passaggio di ctest; l'uscita
completa di ogni passaggio, anche dei test superati, resta in build-sanitize/sanitize-logs:
main.log e foreign.log. Ogni processo avviato da un test, anche dal bus di sessione, scrive i
suoi rapporti in build-sanitize/sanitize-reports (anche UBSan, che termina il processo con
abort(): AddressSanitizer lo riporta nel file): un rapporto fa fallire il test che lo ha
avviato, o il passaggio quando nessun test lo legge (l'elenco esce alla fine, stato 1). I
rapporti di un test terminato da ctest allo scadere del tempo escono alla fine del passaggio.
USAGE
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
esac

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${LUMADEX_SANITIZE_BUILD:-$ROOT/build-sanitize}
JOBS=${JOBS:-$(nproc)}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMADEX_SANITIZE=ON > /dev/null
cmake --build "$BUILD" -j"$JOBS"

XDG_RUNTIME_DIR=$(mktemp -d /tmp/lumadex-xdg.XXXXXX)
XDG_STATE_HOME=$(mktemp -d /tmp/lumadex-state.XXXXXX)
export XDG_RUNTIME_DIR XDG_STATE_HOME
trap 'rm -rf "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME"' EXIT
trap 'exit 130' INT TERM HUP

# Every allocation is recorded with its whole stack: the libraries below Qt and OpenSSL are built
# without frame pointers, and only whole stacks reach the frames the suppressions name. A leak
# or an error fails the test that made it.
export ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:strict_string_checks=1:check_initialization_order=1:handle_abort=1
export LSAN_OPTIONS=suppressions=$ROOT/scripts/sanitize.supp:fast_unwind_on_malloc=0:print_suppressions=0
# UBSan (GCC's runtime, beside AddressSanitizer's) writes its report to the error output alone,
# whatever log_path says, and its halt ends the process with 1, a status that a test may expect
# of a child whose error output it reads. So it ends the process with abort(), which
# AddressSanitizer reports (handle_abort above) in the process's report file, with UBSan's
# handler and the line at fault on its stack: that file fails the test. (UBSan's own log_path
# sets, at its first report, where AddressSanitizer writes: it names the same files wherever
# ASAN_OPTIONS's does.)
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1
# Errors found inside foreign libraries' own code (files of their own: a file's suppressions are
# of one sanitizer alone).
export ASAN_OPTIONS=$ASAN_OPTIONS:suppressions=$ROOT/scripts/sanitize-asan.supp
# Reports go to files, one per process (<path>.<program>.<pid>), so that none is lost with a
# standard error that a test captures or a session bus throws away. The test programs of this
# build (scripts/sanitized-test.sh) and the desktop system tests (testing/system/harness.py) give
# each test a folder of its own and fail it on a report; what any other process writes lands in
# pass-<name>/ and fails the pass.
REPORTS=$BUILD/sanitize-reports
rm -rf "$REPORTS"
mkdir -p "$REPORTS/pass-main" "$REPORTS/pass-foreign"
export LUMADEX_SANITIZE_REPORTS=$REPORTS
# The build runs several times slower: the windows tests give the code they watch grow with it
# (the same factor scales CTest's time-outs in this build's configuration).
export LUMADEX_TEST_TIME_SCALE=4

# Programs that are not ours load our library: the JVM, python3, and programs built with a plain
# cc. The sanitizers' runtime must come first in such a process, so it is preloaded; the leaks
# those programs leave at their exit are theirs, and the JVM handles its own faults.
FOREIGN='core_java_entrypoints_test|toolkit_python_test|toolkit_python_asan_test|toolkit_install_test|install_consumer_test|install_installed_tree_test|shellext_nautilus_test'
# The caller's selection, split in two: ctest keeps only the last -R or -E it is given, so the
# caller's exclusions are joined to ours, and the second run names the foreign tests the
# caller's selection holds.
args=()
excluded=
while [ $# -gt 0 ]; do
  case "$1" in
    -E|--exclude-regex) excluded="${excluded:+$excluded|}$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
foreign=$(ctest --test-dir "$BUILD" -N ${args[@]+"${args[@]}"} ${excluded:+-E "$excluded"} |
          sed -n 's/^ *Test *#[0-9]*: //p' | grep -E -x "$FOREIGN" | paste -sd '|' || true)
# Each pass's whole output, passing tests included (a child process's report may stand in a test
# that passed): ctest writes it to LastTest.log, which the next pass overwrites.
LOGS=$BUILD/sanitize-logs
mkdir -p "$LOGS"
rm -f "$LOGS/main.log" "$LOGS/foreign.log"
LAST=$BUILD/Testing/Temporary/LastTest.log
keep_log() {  # keep_log NAME: after a pass, the log it wrote (none when it ran no test)
  mv "$LAST" "$LOGS/$1.log" 2> /dev/null && echo "sanitize.sh: l'uscita di questo passaggio è in $LOGS/$1.log"
}
# is_report FILE: the file holds a sanitizer's report (a file of warnings alone is none).
is_report() {
  grep -q -E 'ERROR: (AddressSanitizer|LeakSanitizer)|Sanitizer CHECK failed' "$1"
}
# unread_reports NAME: after a pass, the reports that no test read; 1 when there are any.
unread_reports() {
  local report found=0
  for report in "$REPORTS/pass-$1"/report.*; do
    [ -e "$report" ] && is_report "$report" || continue
    [ "$found" -eq 1 ] || echo "sanitize.sh: rapporti dei sanitizer che nessun test ha letto (passaggio $1):" >&2
    found=1
    printf '\n--- %s ---\n' "$report" >&2
    cat "$report" >&2
  done
  return "$found"
}
# unended_reports: after a pass, the reports of the tests that CTest ended (at their time-out)
# before scripts/sanitized-test.sh could read them: their folders still hold the test's command
# in "running", which becomes "ended-by-ctest" once they are named here. Each report is printed;
# 1 when there is any.
unended_reports() {
  local folder report found=0 warnings
  for folder in "$REPORTS"/*/; do
    [ -e "$folder/running" ] || continue
    echo "sanitize.sh: un test è finito prima che i suoi rapporti fossero letti (tempo scaduto): $(cat "$folder/running")" >&2
    warnings=0
    for report in "$folder"report.*; do
      [ -e "$report" ] || continue
      if is_report "$report"; then
        found=1
        printf '\n--- %s ---\n' "$report" >&2
        cat "$report" >&2
      else
        warnings=$((warnings + 1))
      fi
    done
    [ "$warnings" -eq 0 ] || echo "sanitize.sh: $warnings file di soli avvisi in $folder" >&2
    mv "$folder/running" "$folder/ended-by-ctest"
  done
  return "$found"
}
rm -f "$LAST"
status=0
ASAN_OPTIONS=$ASAN_OPTIONS:log_path=$REPORTS/pass-main/report:log_exe_name=1 \
  UBSAN_OPTIONS=$UBSAN_OPTIONS:log_path=$REPORTS/pass-main/report:log_exe_name=1 \
  ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS" ${args[@]+"${args[@]}"} -E "^($FOREIGN)\$${excluded:+|$excluded}" ||
  status=$?
keep_log main || true
unread_reports main || status=1
unended_reports || status=1
if [ -n "$foreign" ]; then
  RUNTIME="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so) $(g++ -print-file-name=libstdc++.so)"
  LD_PRELOAD=$RUNTIME \
    ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:log_path=$REPORTS/pass-foreign/report:log_exe_name=1 \
    UBSAN_OPTIONS=$UBSAN_OPTIONS:log_path=$REPORTS/pass-foreign/report:log_exe_name=1 \
    ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS" ${args[@]+"${args[@]}"} -R "^($foreign)\$" || status=$?
  keep_log foreign || true
  unread_reports foreign || status=1
  unended_reports || status=1
fi
if [ -n "$(find "$REPORTS" -type f -print -quit)" ]; then
  echo "sanitize.sh: ogni rapporto resta in $REPORTS" >&2
fi
exit "$status"
