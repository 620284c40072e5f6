#!/usr/bin/env bash
# Runs every check of the project, failing at the first one that fails:
#   0. the agent's stand-ins and headers (scripts/check_stand_ins.sh: no function declared in two
#      headers, no weak definition outside docs/stand-ins.md);
#   1. formatting: every tracked .cpp/.h file matches .clang-format (clang-format's dry run);
#   2. the whole tree under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/, by
#      clang when present), benchmarks compiled, not run, after checking that the libraries form
#      their layers (scripts/check_layers.py: no library lists one above it, none uses, even
#      through a weak definition, a symbol it may not reach, no file includes a higher layer's
#      header); each unit-test program once whole, its tests shuffled, and every other test by
#      ctest (the install test among them);
#   3. the differential checker's fixed seeds against that tree's agent (scripts/differential.sh;
#      docs/differential.md);
#   4. the threaded tests (rate thread, request path, event loops) under ThreadSanitizer
#      (build-tsan/, only those tests are built);
#   5. each fuzz target briefly, from its seed inputs, when clang is present (built in
#      build-asan/, whose libraries then carry the fuzzers' coverage).
# Each configuration has its own build folder and builds only what it runs, so nothing is built
# twice and scripts/demo.sh (build-demo/, the optimised build by the default compiler) rebuilds
# none of it. No optimised tree is built here: every test runs in the sanitizer tree, so one
# would only compile the libraries a second time for the checker's seeds, which the sanitizer
# tree's agent runs as well, and checked more closely.
#
# Every test and fuzz run works under a scratch TMPDIR made here; the run fails if anything is
# left in it afterwards, or if the checkout gained files outside the build folders.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${KORV_FUZZ_SECONDS:-10}

# Each step's cost, printed as it ends and again at the end: CPU seconds (user + system of this
# script and every process it waited for, from bash's `times`) and wall seconds.
step_name='' step_cpu=0 step_wall=0 step_costs=''
# Sets cpu_now; `times` runs in this shell, as a subshell's would count only its own processes.
cpu_seconds() {
  local f
  f=$(mktemp)
  times >"$f"
  cpu_now=$(awk '{ for (i = 1; i <= NF; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] } }
                 END { printf "%.1f", s }' "$f")
  rm -f "$f"
}
step() {
  local now wall line
  cpu_seconds
  now=$cpu_now wall=$SECONDS
  if [ -n "$step_name" ]; then
    line=$(awk -v a="$step_cpu" -v b="$now" -v w=$((wall - step_wall)) -v n="$step_name" \
      'BEGIN { printf "%7.1f CPU-s %6d s wall  %s", b - a, w, n }')
    echo "-- $line"
    step_costs+="$line"$'\n'
  fi
  step_name=$1 step_cpu=$now step_wall=$wall
  [ -z "$step_name" ] || echo "== $step_name"
}

step "stand-ins and declarations (scripts/check_stand_ins.sh)"
scripts/check_stand_ins.sh

step "formatting (clang-format --dry-run)"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
else
  find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 clang-format --dry-run --Werror
fi

# In memory when it can be (and no TMPDIR is given): the tests start thousands of programs that
# write, sync and rename many small files, which a disk makes wait and costs system time.
scratch_base=${TMPDIR:-/tmp}
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_base=/dev/shm; fi
scratch=$(mktemp -d "$scratch_base/korv-check-XXXXXX")
# Removed after a pass; after a failure it holds the evidence (a failing test keeps its folder).
trap 'if [ $? -eq 0 ]; then rm -rf "$scratch"; else echo "scratch files kept in $scratch" >&2; fi' EXIT
export TMPDIR=$scratch/tmp
mkdir -p "$TMPDIR"
# A program that falls back to its default runtime directory lands here and is caught below.
export KORV_RUNTIME_DIR=$TMPDIR/default-runtime-dir-used
untracked_before=$(git status --porcelain --untracked-files=all 2>/dev/null || true)

# Fails when a run left anything in TMPDIR or in the checkout; clears TMPDIR for the next run.
check_left_behind() {
  local what=$1 left untracked_now
  left=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 | head -n 20)
  if [ -n "$left" ]; then
    echo "error: $what left these behind in TMPDIR:" >&2
    echo "$left" >&2
    exit 1
  fi
  untracked_now=$(git status --porcelain --untracked-files=all 2>/dev/null || true)
  if [ "$untracked_now" != "$untracked_before" ]; then
    echo "error: $what changed the checkout:" >&2
    diff <(echo "$untracked_before") <(echo "$untracked_now") >&2 || true
    exit 1
  fi
}

# Fails when a test's name is not a plain, stable name (printed parameter bytes change per run).
check_test_names() {
  local bad
  bad=$(ctest --test-dir "$1" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/ (Disabled)$//' |
        grep -Ev '^[A-Za-z0-9_./-]+$' |
        head -n 20 || true)
  if [ -n "$bad" ]; then
    echo "error: test names that cannot be re-run by name:" >&2
    echo "$bad" >&2
    exit 1
  fi
}

# Builds the tree in $1 (configured with the rest of the arguments) and runs its suite: each
# unit-test program (ctest label "unit") once whole, then every other test by ctest.
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== agent layers ($dir)"
  python3 scripts/check_layers.py "$dir"
  check_test_names "$dir"
  run_unit_programs "$dir"
  step "suite in $dir (ctest, the unit-test programs left out)"
  ctest --test-dir "$dir" -LE unit -j "$jobs" --output-on-failure --timeout 300
  check_left_behind "the tests in $dir"
}

# Runs each unit-test program of the tree in $1 once whole, its tests shuffled: one process per
# program rather than per test (a process start under the sanitizers costs more than most unit
# tests), and an order that finds a test leaning on what an earlier one left in the process. The
# leak checker looks at the end of each program. The seed is printed; KORV_SHUFFLE_SEED=<seed>
# repeats the order, and `ctest -R <test>` runs one test alone.
run_unit_programs() {
  local dir=$1 seed=${KORV_SHUFFLE_SEED:-$((RANDOM % 99999 + 1))} logs=$scratch/unit programs
  programs=$(ctest --test-dir "$dir" -L unit --show-only=json-v1 | python3 -c 'import json, sys
print("\n".join(sorted({t["command"][0] for t in json.load(sys.stdin)["tests"]})), end="")')
  [ -n "$programs" ] || return 0
  step "unit-test programs in $dir, each whole, shuffled (seed $seed)"
  mkdir -p "$logs"
  printf '%s\n' "$programs" | tr '\n' '\0' |
    xargs -0 -P "$jobs" -I{} sh -c '
      log="$2/$(basename "$1").log"
      (cd "$(dirname "$1")" && timeout 600 "./$(basename "$1")" --gtest_shuffle \
        --gtest_random_seed="$3" --gtest_brief=1) >"$log" 2>&1 ||
        { tail -n 60 "$log"; echo "error: $1 fails: KORV_SHUFFLE_SEED=$3 (log $log)" >&2; exit 1; }' \
      _ {} "$logs" "$seed" || exit 1
  rm -rf "$logs"
  check_left_behind "the unit-test programs"
}

# The sanitizer tree is compiled by clang when it is present: it compiles the unoptimised,
# instrumented code in about half gcc's time, and its libraries then also carry the fuzzers'
# coverage (KORV_FUZZ), so the fuzz targets link them instead of a tree of their own.
sanitizer_cc=()
fuzz=OFF
if command -v clang++ >/dev/null; then
  sanitizer_cc=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  fuzz=ON
fi
step "sanitizer build (address, undefined)"
# At -O1: with clang this compiles the libraries in about a tenth more time than -O0 (the test
# programs stay at -O0, korv_test_optimisation), and the end-to-end tests, which drive the
# instrumented programs through kill points and restarts, are most of the suite's time.
# The interface record is a packed wire layout: some of its pointers (a parent's subscriber table)
# sit at unaligned offsets, which the leak checker ignores unless told to look there.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=use_unaligned=1 \
  UBSAN_OPTIONS=print_stacktrace=1
run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_SANITIZE=ON -DKORV_BENCH=ON \
  -DKORV_FUZZ=$fuzz "${sanitizer_cc[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
step "differential checker (the first ${KORV_DIFFERENTIAL_SEQUENCES:-30} seeds, against build-asan/)"
# Sequences of changes, restarts and kills drawn from fixed seeds, each step judged against a
# fresh agent on a fresh card (docs/differential.md), against the sanitizer tree's agent, so that
# a memory fault on a road no test takes stops the run too. A failure is shrunk and its
# replayable steps file kept in the scratch folder. A seed that meets an open finding is left out
# with --skip SEED,... until it is mended (none is now).
# --no-roads, --no-chains: the seeds draw no roads card (docs/differential.md, "The roads card")
# and no chains ("Chains"), so that they mean what they meant before those while their findings
# are open.
KORV_DIFFERENTIAL_ARGS="--out $scratch --no-roads --no-chains" \
  scripts/differential.sh build-asan \
  "${KORV_DIFFERENTIAL_SEQUENCES:-30}" 1
check_left_behind "the differential checker"
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

step "thread-sanitizer build (rate thread, request path, event loops)"
tsan_tests=(tests/statistics/statistics_msg_stats_rate_test tests/statistics/statistics_dc_stats_rate_test
            tests/statistics/statistics_msg_stats_oper_test tests/statistics/statistics_dc_stats_oper_test
            tests/platform/platform_evm_test tests/platform/platform_ctl_test
            tests/platform/platform_sysdb_test)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_TSAN=ON -DKORV_BENCH=OFF \
  -DKORV_FUZZ=OFF "${sanitizer_cc[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" >/dev/null
cmake --build build-tsan -j "$jobs" --target $(for t in "${tsan_tests[@]}"; do basename "$t"; done)
step "thread-sanitizer tests"
for t in "${tsan_tests[@]}"; do
  echo "-- $t"
  TSAN_OPTIONS=halt_on_error=1 "build-tsan/$t" --gtest_brief=1
done
check_left_behind "the thread-sanitizer tests"

# Runs one fuzz target for fuzz_seconds from its seeds (and its dictionary, if it has one); its
# output goes to $2. New inputs land in a corpus folder of its own under TMPDIR, removed after.
fuzz_one() {
  local f=$1 out=$2 name seeds corpus dict
  name=$(basename "$f")
  seeds="fuzz/corpus/${name#fuzz_}"
  corpus="$TMPDIR/corpus-$name"
  dict="fuzz/${name#fuzz_}.dict"
  mkdir -p "$corpus"
  "$f" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    $([ -f "$dict" ] && echo "-dict=$dict") \
    -artifact_prefix="build-asan/fuzz/artifacts/$name-" "$corpus" \
    $([ -d "$seeds" ] && echo "$seeds") >"$out" 2>&1
  local rc=$?
  rm -rf "$corpus"
  return $rc
}

if [ "$fuzz" = ON ]; then
  step "fuzz targets (${fuzz_seconds} s each, $jobs at a time, built in build-asan/)"
  mkdir -p build-asan/fuzz/artifacts "$scratch/fuzz"
  targets=()
  for f in build-asan/fuzz/fuzz_*; do
    [ -x "$f" ] && targets+=("$f")
  done
  # Each target is one process: run as many at once as there are jobs.
  pids=()
  for f in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$f" "$scratch/fuzz/$(basename "$f").log" &
    pids+=($!)
  done
  failed=0
  for i in "${!targets[@]}"; do
    name=$(basename "${targets[$i]}")
    log="$scratch/fuzz/$name.log"
    if wait "${pids[$i]}"; then
      echo "-- $name: $(grep -E 'stat::number_of_executed_units|cov:' "$log" | tail -n 2 | tr '\n' ' ')"
    else
      tail -n 40 "$log"
      echo "error: $name failed; its input is in build-asan/fuzz/artifacts/" >&2
      failed=1
    fi
  done
  [ "$failed" = 0 ] || exit 1
  rm -rf "$scratch/fuzz"
  check_left_behind "the fuzz targets"
fi
step ""
echo "== cost of each step"
printf '%s' "$step_costs"
echo "== all checks passed"
