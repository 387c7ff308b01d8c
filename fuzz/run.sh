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
#               moving runs many times faster; the windows of the viewers leak in Qt below
#               frames the quick stack walk of every allocation cannot see, so lsan.supp cannot
#               name them there); the replay at the end still checks for leaks with whole stacks
# An input that takes longer, or memory without bound, fails like a crash. The corpus grows in
# FUZZ_WORK/<target>/corpus and is reused by the next run; at the end every target's corpus and
# artifacts are replayed once, with a leak check at its end, to name the slowest input by its CPU
# time.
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

run_one() {  # TARGET
  local target=$1 dir=$WORK/$1 pid used=0 status=0 wall
  # Scratch files (the targets that read files write one per input) in memory where possible.
  local scratch
  scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "$dir")/lumadex-fuzz-$target.XXXXXX")
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local budget=()
  [ "${FUZZ_CPU:-0}" = 1 ] || budget=(-max_total_time="$SECONDS_EACH")
  local start=$(date +%s)
  TMPDIR=$scratch "$BUILD/fuzz/fuzz_$target" "$dir/corpus" "$CORPUS/seeds/$target" \
    $( [ -d "$ROOT/fuzz/reproducers/$target" ] && echo "$ROOT/fuzz/reproducers/$target" ) \
    -timeout="${FUZZ_TIMEOUT:-1}" -detect_leaks="${FUZZ_LEAKS:-1}" -rss_limit_mb=2048 -print_final_stats=1 "${budget[@]}" \
    -artifact_prefix="$dir/artifacts/" > "$dir/log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2> /dev/null; do
    used=$(cpu_seconds "$pid" || echo "$used")
    if [ "${FUZZ_CPU:-0}" = 1 ] && [ "$used" -ge "$SECONDS_EACH" ]; then kill -INT "$pid" 2> /dev/null || true; fi
    sleep 2
  done
  wait "$pid" || status=$?
  wall=$(( $(date +%s) - start ))
  local execs cov found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$dir/log" | tail -1)
  found=$(find "$dir/artifacts" -type f | wc -l)
  local slowest leaks=none
  slowest=$(TMPDIR=$scratch "$BUILD/fuzz/fuzz_${target}_replay" "$dir/corpus" "$dir/artifacts" 2> /dev/null |
    sed -n 's/.*slowest \([0-9]*\) ms CPU.*/\1/p') || true
  # Again for leaks, with full stacks so that the suppressions can name what OpenSSL keeps.
  ASAN_OPTIONS=fast_unwind_on_malloc=0:detect_leaks=1 LSAN_OPTIONS=leak_check_at_exit=1:suppressions=$ROOT/fuzz/lsan.supp \
    TMPDIR=$scratch "$BUILD/fuzz/fuzz_${target}_replay" "$dir/corpus" "$dir/artifacts" > /dev/null 2> "$dir/replay.log" || true
  grep -q 'LeakSanitizer: detected memory leaks' "$dir/replay.log" && leaks="FOUND (see $dir/replay.log)"
  # An interrupted fuzzer leaves its scratch files behind.
  rm -rf "$scratch"
  printf '%-16s cpu %5ss  wall %5ss  execs %10s  %-20s  exit %3s  artifacts %s  slowest input %s ms  leaks %s\n' \
    "$target" "$used" "$wall" "${execs:-?}" "${cov:-cov: ?}" "$status" "$found" "${slowest:-?}" "$leaks"
  if [ "$found" -gt 0 ] || { [ "$status" -ne 0 ] && [ "$status" -ne 130 ] && [ "$status" -ne 72 ]; }; then
    grep -m3 -E 'ERROR|runtime error|invariant' "$dir/log" | sed 's/^/    /' || true
    find "$dir/artifacts" -type f | sed 's/^/    /'
  fi
}

running=0
for target in "${TARGETS[@]}"; do
  if [ "$running" -ge "$JOBS" ]; then wait -n || true; running=$((running - 1)); fi
  run_one "$target" &
  running=$((running + 1))
done
wait
