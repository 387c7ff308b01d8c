#!/usr/bin/env bash
# fuzz/run.sh [SECONDS] [TARGET...]
#
# Runs every fuzz target (or those named) for SECONDS (default 60), as many at a time as the
# machine has cores (FUZZ_JOBS to change it), and prints per target the executions, the coverage
# and any crash, leak or time-out (the input is kept under the target's folder in FUZZ_WORK).
#   FUZZ_BUILD  the fuzz build folder (default build-fuzz; configured and built when missing;
#               clang comes from scripts/install-packages.sh --fuzz)
#   FUZZ_CPU=1  SECONDS counts each target's own CPU time instead of the clock's, for a machine
#               that is shared (run the whole script under nice then)
#   FUZZ_TIMEOUT  seconds of the clock one input may take (default 1); on a loaded machine give
#               more: the slowest input's CPU time is measured afterwards all the same
#   FUZZ_LEAKS=0  no leak check after each input (a target whose inputs keep OpenSSL's caches
#               moving runs many times faster); the replay at the end still checks for leaks
#               with whole stacks. The bus servers' targets always run so (see NO_LEAK_CHECK).
# An input that takes longer, or memory without bound, fails like a crash. The corpus grows in
# FUZZ_WORK/<target>/corpus and is reused by the next run; at the end every target's corpus and
# artifacts are replayed once, with a leak check at its end, to name the slowest input by its CPU
# time.
# Every target prints its line. The run exits with 1 when a target stopped before its time was
# up (a signal from outside included), holds an artifact (a finding's input, kept until someone
# deals with it), or its final replay found a leak or stopped before its leak check; with 130 when
# it was interrupted (Ctrl-C, or a signal to the run): the targets that were running end their
# fuzzing after the input each is running, are replayed and print their line marked
# "interrupted", the others print "not run";
# else with 0. The bus targets' signing service that dies is a crash of the target, with its log
# in the target's log.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_EACH=${1:-60}
shift || true
BUILD=${FUZZ_BUILD:-$ROOT/build-fuzz}
WORK=${FUZZ_WORK:-$BUILD/fuzz-work}
JOBS=${FUZZ_JOBS:-$(nproc)}
CORPUS=$BUILD/fuzz-corpus

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMADEX_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ > /dev/null
fi
cmake --build "$BUILD" --target fuzz_targets CreateProtectedP12 > /dev/null
if [ ! -f "$CORPUS/complete" ]; then
  "$ROOT/fuzz/seeds/make-seeds.sh" "$CORPUS" "$BUILD/stage/CreateProtectedP12" > "$BUILD/fuzz-seeds.log" 2>&1 ||
    { echo "making the seeds failed: see $BUILD/fuzz-seeds.log" >&2; exit 1; }
fi

TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for f in "$ROOT"/fuzz/targets/*.cpp; do TARGETS+=("$(basename "$f" .cpp)"); done
fi

# The process state as in /proc: stay on the target's own user and system time.
cpu_seconds() {  # PID
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  set -- $stat
  echo $(( (${12} + ${13}) / $(getconf CLK_TCK) ))
}

# Process-lifetime state (OpenSSL's providers, the started library) is not freed at exit by
# design; leaks are looked for after every input instead, less what lsan.supp names as the
# libraries' own.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-leak_check_at_exit=0:suppressions=$ROOT/fuzz/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen

# The bus servers' targets have no leak check after each input. Their windows and Qt's and
# fontconfig's machinery below them allocate memory that they keep for the life of the process,
# under frames that the quick stack walk of every allocation cannot see, so lsan.supp cannot name
# it there and the first check would stop the target; the replay at the end walks whole stacks,
# where lsan.supp names it, and finds any other leak.
NO_LEAK_CHECK=(SigningServiceBus BasketBus VedrixBus ElvarisBus)

# Scratch files (the targets that read files write one per input, the bus targets keep their bus
# there) in memory where possible; removed after each target, however it ended.
SCRATCH_BASE=$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")

run_one() {  # TARGET
  local target=$1 dir=$WORK/$1 pid='' used=0 status=0 wall leaks_each=${FUZZ_LEAKS:-1} failed=0
  # Whether the run's interruption stopped the fuzzer (its CPU budget stops it as its time does).
  local asked=''
  # A signal to the run (Ctrl-C reaches every process of the terminal's group) is the runner's
  # alone: it tells the fuzzer to stop, as on its own time, and this target goes on to its
  # replays, which run to their end, and its cleaning. (No trap here: one that runs while bash
  # reads a command substitution can end this function before its line is printed.)
  trap '' INT TERM HUP
  rm -f "$dir/pid" "$dir/interrupted"
  local scratch
  scratch=$(mktemp -d "$SCRATCH_BASE/lumadex-fuzz-$target.XXXXXX")
  mkdir -p "$dir/corpus" "$dir/artifacts"
  [[ " ${NO_LEAK_CHECK[*]} " == *" $target "* ]] && leaks_each=0
  local budget=()
  [ "${FUZZ_CPU:-0}" = 1 ] || budget=(-max_total_time="$SECONDS_EACH")
  local start
  start=$(date +%s)
  # A session of its own: only the runner or its budget stops it, or a signal meant for it. The
  # runner stops it with SIGUSR1, libFuzzer's graceful stop: it ends after the input it runs, with
  # its final statistics and status 0 (its handler of SIGINT ends it at once, from wherever the
  # signal finds it, in the allocator too, where it can hang until its time-out takes it for a
  # slow input). Bash's note of a death by signal goes to the target's log, not to the summary.
  {
    TMPDIR=$scratch setsid "$BUILD/fuzz/fuzz_$target" "$dir/corpus" "$CORPUS/seeds/$target" \
      $( [ -d "$ROOT/fuzz/reproducers/$target" ] && echo "$ROOT/fuzz/reproducers/$target" ) \
      -timeout="${FUZZ_TIMEOUT:-1}" -detect_leaks="$leaks_each" -rss_limit_mb=2048 -print_final_stats=1 "${budget[@]}" \
      -artifact_prefix="$dir/artifacts/" > "$dir/log" 2>&1 &
    pid=$!
    echo "$pid" > "$dir/pid"
    while kill -0 "$pid" 2> /dev/null; do
      used=$(cpu_seconds "$pid" || echo "$used")
      if [ "${FUZZ_CPU:-0}" = 1 ] && [ "$used" -ge "$SECONDS_EACH" ]; then
        kill -USR1 "$pid" 2> /dev/null || true
      fi
      sleep 2
    done
    wait "$pid" || status=$?
  } 2>> "$dir/log"
  rm -f "$dir/pid"
  # The runner leaves the mark before it sends the signal.
  [ ! -e "$dir/interrupted" ] || asked=interrupted
  pid=''
  wall=$(( $(date +%s) - start ))
  # A fuzzer that stopped early has no status line: each field may be missing.
  local execs cov found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$dir/log" | tail -1 || true)
  found=$(find "$dir/artifacts" -type f | wc -l)
  local slowest leaks=none replayed=0
  slowest=$(TMPDIR=$scratch "$BUILD/fuzz/fuzz_${target}_replay" "$dir/corpus" "$dir/artifacts" 2> /dev/null |
    sed -n 's/.*slowest \([0-9]*\) ms CPU.*/\1/p' || true)
  # Again for leaks, with full stacks so that the suppressions can name what OpenSSL keeps. The
  # check runs when the replay ends: a replay that stopped (an artifact that crashes again, a
  # signal) checked nothing.
  { ASAN_OPTIONS=fast_unwind_on_malloc=0:detect_leaks=1 LSAN_OPTIONS=leak_check_at_exit=1:suppressions=$ROOT/fuzz/lsan.supp \
      TMPDIR=$scratch "$BUILD/fuzz/fuzz_${target}_replay" "$dir/corpus" "$dir/artifacts" > /dev/null; } 2> "$dir/replay.log" ||
    replayed=$?
  if grep -q 'LeakSanitizer: detected memory leaks' "$dir/replay.log"; then
    leaks="FOUND (see $dir/replay.log)"
    failed=1
  elif [ "$replayed" -ne 0 ]; then
    leaks="not checked (the replay stopped with status $replayed: see $dir/replay.log)"
    [ "$asked" = interrupted ] || failed=1
  fi
  rm -rf "$scratch"
  # 0: the fuzzer ended on its time or on the runner's stop. 72 (libFuzzer's) or 130: a SIGINT
  # from outside the run stopped it.
  if [ "$found" -gt 0 ] || [ "$status" -ne 0 ]; then
    failed=1
  fi
  local verdict=''
  if [ "$failed" -ne 0 ] && { [ "$status" -eq 72 ] || [ "$status" -eq 130 ]; }; then
    verdict="  FAILED: stopped from outside (see $dir/log)"
  elif [ "$failed" -ne 0 ]; then
    verdict="  FAILED (see $dir/log)"
  elif [ "$asked" = interrupted ]; then
    verdict="  interrupted"
  fi
  printf '%-17s cpu %5ss  wall %5ss  execs %10s  %-20s  exit %3s  artifacts %s  slowest input %s ms  leaks %s%s\n' \
    "$target" "$used" "$wall" "${execs:-?}" "${cov:-cov: ?}" "$status" "$found" "${slowest:-?}" "$leaks" "$verdict"
  if [ "$failed" -ne 0 ]; then
    grep -m3 -E 'ERROR|runtime error|invariant' "$dir/log" | sed 's/^/    /' || true
    find "$dir/artifacts" -type f | sed 's/^/    /'
  fi
  echo "$failed" > "$dir/result"
}

# Interrupted: no further target starts, and those running end their fuzzing, replay and print.
interrupted=0
stop() {
  interrupted=1
  local target pid
  for target in "${TARGETS[@]}"; do
    read -r pid 2> /dev/null < "$WORK/$target/pid" || continue
    touch "$WORK/$target/interrupted"
    kill -USR1 "$pid" 2> /dev/null || true
  done
}
trap stop INT TERM HUP

for target in "${TARGETS[@]}"; do rm -f "$WORK/$target/result"; done
for target in "${TARGETS[@]}"; do
  while [ "$(jobs -pr | wc -l)" -ge "$JOBS" ] && [ "$interrupted" -eq 0 ]; do wait -n 2> /dev/null || true; done
  [ "$interrupted" -eq 0 ] || break
  run_one "$target" &
done
while [ -n "$(jobs -pr)" ]; do wait -n 2> /dev/null || true; done

failures=0
for target in "${TARGETS[@]}"; do
  result=$(cat "$WORK/$target/result" 2> /dev/null || echo missing)
  case "$result" in
    0) ;;
    1) failures=$((failures + 1)) ;;
    *)
      if [ "$interrupted" -eq 0 ]; then
        printf '%-17s no result: its run ended before its summary (see %s)  FAILED\n' "$target" "$WORK/$target/log"
        failures=$((failures + 1))
      else
        printf '%-17s not run: interrupted\n' "$target"
      fi ;;
  esac
done
[ "$interrupted" -eq 0 ] || exit 130
if [ "$failures" -gt 0 ]; then
  echo "$failures of ${#TARGETS[@]} targets failed" >&2
  exit 1
fi
