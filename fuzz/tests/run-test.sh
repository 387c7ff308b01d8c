#!/usr/bin/env bash
# run-test.sh SOURCE_DIR
#
# fuzz/run.sh's bookkeeping, without clang: a stand-in fuzz build whose fuzzers behave as
# libFuzzer does towards the script (its options, its final statistics, exit 72 when SIGINT or
# SIGTERM interrupts it, exit 0 after the graceful stop SIGUSR1 asks for) and whose replays note
# that they ran. Each row checks the run's status, the target's line, the replay and that no
# scratch folder is left.
set -euo pipefail
SOURCE=$1
RUN=$SOURCE/fuzz/run.sh

WORK=$(mktemp -d /tmp/lumadex-fuzz-run-test.XXXXXX)
SCRATCH_BASE=$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")
# Target names of this run alone, so that its scratch folders are told from any other run's.
tag=$$
# What a failing row leaves goes too.
trap 'rm -rf "$WORK" "$SCRATCH_BASE"/lumadex-fuzz-*"$tag".*' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The build folder as cmake --build sees one, with the targets run.sh builds, and seeds made.
BUILD=$WORK/build
mkdir -p "$BUILD/fuzz" "$BUILD/fuzz-corpus"
printf 'CMAKE_PROJECT_NAME:STATIC=stand-in\nCMAKE_GENERATOR:INTERNAL=Ninja\nCMAKE_MAKE_PROGRAM:FILEPATH=%s\n' \
  "$(command -v ninja)" > "$BUILD/CMakeCache.txt"
printf 'build fuzz_targets: phony\nbuild CreateProtectedP12: phony\n' > "$BUILD/build.ninja"
touch "$BUILD/fuzz-corpus/complete"

# stand_in NAME: fuzz_NAME runs until its time is up; one whose name starts with Crashes leaves
# an artifact and stops at once, as on a finding, and one whose name starts with Aborts does so
# by abort(). Each notes its pid in started.NAME, and the signal that stopped it in
# stopped.NAME. fuzz_NAME_replay notes each run in replayed.NAME and stops on an artifact, as on
# a crash (an Aborts target's by abort()).
stand_in() {
  cat > "$BUILD/fuzz/fuzz_$1" <<FUZZER
#!/usr/bin/python3
import os, signal, sys, time
options = dict(a[1:].split("=", 1) for a in sys.argv[1:] if a.startswith("-") and "=" in a)
def end(status, number, _):
    with open("$WORK/stopped.$1", "w") as f:
        f.write(signal.Signals(number).name)
    print("stat::number_of_executed_units: 7", flush=True)
    os._exit(status)
signal.signal(signal.SIGINT, lambda *a: end(72, *a))
signal.signal(signal.SIGTERM, lambda *a: end(72, *a))
signal.signal(signal.SIGUSR1, lambda *a: end(0, *a))
with open("$WORK/started.$1", "w") as f:
    f.write(str(os.getpid()))
if "$1".startswith(("Crashes", "Aborts")):
    with open(options["artifact_prefix"] + "crash-0", "w") as f:
        f.write("x")
    print("==1== ERROR: libFuzzer: deadly signal", flush=True)
    if "$1".startswith("Aborts"):
        os.abort()
    os._exit(1)
deadline = time.monotonic() + float(options.get("max_total_time", "60"))
while time.monotonic() < deadline:
    time.sleep(0.05)
end(0)
FUZZER
  cat > "$BUILD/fuzz/fuzz_$1_replay" <<REPLAY
#!/usr/bin/env bash
echo ran >> "$WORK/replayed.$1"
if [ -n "\$(ls -A "\$2")" ]; then
  echo "crashed again" >&2
  [[ "$1" != Aborts* ]] || kill -ABRT \$\$
  exit 1
fi
echo "1 inputs replayed; slowest 3 ms CPU: \$1"
REPLAY
  chmod +x "$BUILD/fuzz/fuzz_$1" "$BUILD/fuzz/fuzz_$1_replay"
}

# wait_for WHAT FILE...: each file appears within 30 s.
wait_for() {
  local what=$1 file
  shift
  for file in "$@"; do
    for _ in $(seq 300); do [ -e "$file" ] && break; sleep 0.1; done
    [ -e "$file" ] || { fail "$what: $file never appeared"; return 1; }
  done
}

# check ROW STATUS EXPECTED_STATUS TARGET PATTERN...: the run's status, the target's line
# matching every pattern, its replay and its scratch folder removed.
check() {
  local row=$1 status=$2 expected=$3 target=$4 line pattern
  shift 4
  [ "$status" -eq "$expected" ] || fail "$row: run status $status, not $expected"
  line=$(grep "^$target " "$WORK/out" || true)
  for pattern in "$@"; do
    [[ "$line" =~ $pattern ]] || fail "$row: the line of $target does not match '$pattern': $line"
  done
  [ -s "$WORK/replayed.$target" ] || fail "$row: $target was not replayed"
  ! compgen -G "$SCRATCH_BASE/lumadex-fuzz-$target.*" > /dev/null || fail "$row: scratch folder of $target left"
}

# run ARGUMENTS...: run.sh in the background as a terminal starts it in the foreground, in a
# process group of its own with the interrupt signal not ignored (as this script's background
# jobs have it); its pid in $run_pid.
run() {
  FUZZ_BUILD=$BUILD FUZZ_WORK=$WORK/work python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])' bash "$RUN" "$@" > "$WORK/out" 2>&1 &
  run_pid=$!
}
finished() {  # waits for the run; its status in $status
  status=0
  wait "$run_pid" || status=$?
}

# A finding: its replay stops on the artifact again, so no leak check ran.
stand_in "Crashes$tag"
run 60 "Crashes$tag"
finished
check "artifact" "$status" 1 "Crashes$tag" 'artifacts 1' 'leaks not checked' 'FAILED'

# A finding by abort(), which ends its replays so too: the deaths are told in the target's line
# and logs, not by the shell's notes in the summary.
stand_in "Aborts$tag"
run 60 "Aborts$tag"
finished
check "abort" "$status" 1 "Aborts$tag" 'artifacts 1' 'leaks not checked \(the replay stopped with status 134' 'FAILED'
! grep -q 'Aborted' "$WORK/out" || fail "abort: the summary holds the shell's note: $(grep 'Aborted' "$WORK/out")"

# A fuzzer that a signal from outside the run stops: libFuzzer's 72 is a failure.
stand_in "Stopped$tag"
run 60 "Stopped$tag"
if wait_for "outside signal" "$WORK/started.Stopped$tag"; then
  kill -TERM "$(cat "$WORK/started.Stopped$tag")"
fi
finished
check "stopped from outside" "$status" 1 "Stopped$tag" 'exit +72 ' 'FAILED: stopped from outside'

# A TERM to the run: the fuzzer that runs gets libFuzzer's graceful stop and ends as on its time.
stand_in "Terminated$tag"
run 60 "Terminated$tag"
if wait_for "TERM to the run" "$WORK/started.Terminated$tag"; then
  kill -TERM "$run_pid"
fi
finished
check "TERM to the run" "$status" 130 "Terminated$tag" 'exit +0 ' 'artifacts 0' 'leaks none +interrupted$'
[ "$(cat "$WORK/stopped.Terminated$tag" 2> /dev/null)" = SIGUSR1 ] ||
  fail "TERM to the run: the fuzzer was stopped by $(cat "$WORK/stopped.Terminated$tag" 2> /dev/null), not SIGUSR1"

# Ctrl-C at a terminal: the signal reaches every process of the run. Two targets at a time, so
# the third never starts.
for n in 1 2 3; do stand_in "Interrupted$n$tag"; done
FUZZ_JOBS=2 run 60 "Interrupted1$tag" "Interrupted2$tag" "Interrupted3$tag"
if wait_for "Ctrl-C" "$WORK/started.Interrupted1$tag" "$WORK/started.Interrupted2$tag"; then
  kill -INT -- "-$run_pid"
fi
finished
for n in 1 2; do
  check "Ctrl-C" "$status" 130 "Interrupted$n$tag" 'exit +0 ' 'leaks none +interrupted$'
done
grep -q "^Interrupted3$tag *not run: interrupted" "$WORK/out" || fail "Ctrl-C: the third target is not listed as not run"
[ ! -e "$WORK/started.Interrupted3$tag" ] || fail "Ctrl-C: the third target started"

if [ "$failures" -gt 0 ]; then
  echo "--- the last run's output:" >&2
  cat "$WORK/out" >&2
  exit 1
fi
echo "fuzz/run.sh: every row as expected"
