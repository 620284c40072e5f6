#!/usr/bin/env bash
# Runs every check of the project, failing at the first one that fails:
#   0. the agent's stand-ins and headers (scripts/check_stand_ins.sh: no function declared in two
#      headers, no weak definition outside docs/stand-ins.md);
#   1. formatting: every tracked .cpp/.h file matches .clang-format (clang-format's dry run);
#   2. the whole suite in a plain Release build (build-test/, benchmarks compiled, not run),
#      after checking that the agent's libraries form their layers (scripts/check_layers.py:
#      no library lists one above it, none uses another it does not declare, no file includes a
#      higher layer's header), then each
#      non-end-to-end test program once whole, its tests shuffled and repeated;
#   3. the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/);
#   4. the threaded tests (rate thread, request path, event loops) under ThreadSanitizer
#      (build-tsan/, only those tests are built);
#   5. each fuzz target briefly, from its seed inputs, when clang is present (build-fuzz/, only
#      the fuzz targets are built).
# Each configuration has its own build folder and builds only what it runs, so nothing is built
# twice and scripts/demo.sh (build-demo/) rebuilds none of it.
#
# Every test and fuzz run works under a scratch TMPDIR made here; the run fails if anything is
# left in it afterwards, or if the checkout gained files outside the build folders.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${KORV_FUZZ_SECONDS:-10}

echo "== stand-ins and declarations (scripts/check_stand_ins.sh)"
scripts/check_stand_ins.sh

echo "== formatting (clang-format --dry-run)"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
else
  find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 clang-format --dry-run --Werror
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/korv-check-XXXXXX")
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

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== agent layers ($dir)"
  python3 scripts/check_layers.py "$dir"
  check_test_names "$dir"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
  check_left_behind "the tests in $dir"
}

# Runs every test program of the tree in $1 except the end-to-end ones once whole, its tests
# shuffled and repeated (ctest runs one test per process, which hides a test that leaves process
# state to the next). The seed is printed; KORV_SHUFFLE_SEED=<seed> repeats the order.
# Programs still known to leave state to their next test (issue 28) are listed and skipped.
shuffle_known_failing=()
run_shuffled() {
  local dir=$1 seed=${KORV_SHUFFLE_SEED:-$((RANDOM % 99999 + 1))} logs=$scratch/shuffled p
  local skip=()
  for p in "${shuffle_known_failing[@]}"; do skip+=(! -name "$p"); done
  echo "== each test program whole, shuffled twice (seed $seed)${shuffle_known_failing[*]:+; not yet: ${shuffle_known_failing[*]}}"
  mkdir -p "$logs"
  find "$dir/tests" -type f -perm -u+x -name '*_test' ! -path "$dir/tests/e2e/*" "${skip[@]}" \
    -print0 | sort -z |
    xargs -0 -P "$jobs" -I{} sh -c '
      log="$2/$(basename "$1").log"
      (cd "$(dirname "$1")" && timeout 600 "./$(basename "$1")" --gtest_shuffle --gtest_repeat=2 \
        --gtest_random_seed="$3" --gtest_brief=1) >"$log" 2>&1 ||
        { echo "error: $1 fails shuffled: KORV_SHUFFLE_SEED=$3 (log $log)" >&2; exit 1; }' \
      _ {} "$logs" "$seed" || exit 1
  check_left_behind "the shuffled test programs"
}

echo "== plain build"
run_suite build-test -DCMAKE_BUILD_TYPE=Release -DKORV_BENCH=ON -DKORV_FUZZ=OFF
run_shuffled build-test

echo "== sanitizer build (address, undefined)"
# Unoptimised: it compiles in half the time of -O1, and the suite still runs in seconds.
# The interface record is a packed wire layout: some of its pointers (a parent's subscriber table)
# sit at unaligned offsets, which the leak checker ignores unless told to look there.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=use_unaligned=1 \
  UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_SANITIZE=ON -DKORV_BENCH=OFF \
    -DKORV_FUZZ=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1"

echo "== thread sanitizer (rate thread, request path, event loops)"
tsan_tests=(tests/statistics/statistics_msg_stats_rate_test tests/statistics/statistics_dc_stats_rate_test
            tests/statistics/statistics_msg_stats_oper_test tests/statistics/statistics_dc_stats_oper_test
            tests/platform/platform_evm_test tests/platform/platform_ctl_test
            tests/platform/platform_sysdb_test)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_TSAN=ON -DKORV_BENCH=OFF \
  -DKORV_FUZZ=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" >/dev/null
cmake --build build-tsan -j "$jobs" --target $(for t in "${tsan_tests[@]}"; do basename "$t"; done)
for t in "${tsan_tests[@]}"; do
  echo "-- $t"
  TSAN_OPTIONS=halt_on_error=1 "build-tsan/$t" --gtest_brief=1
done
check_left_behind "the thread-sanitizer tests"

if command -v clang++ >/dev/null; then
  echo "== fuzz targets (${fuzz_seconds} s each)"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_FUZZ=ON -DKORV_TESTS=OFF -DKORV_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_all
  mkdir -p build-fuzz/artifacts
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    seeds="fuzz/corpus/${name#fuzz_}"
    corpus="$TMPDIR/corpus-$name" # new inputs found in this run; the seeds stay as they are
    mkdir -p "$corpus"
    dict="fuzz/${name#fuzz_}.dict"
    out=$("$f" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
      $([ -f "$dict" ] && echo "-dict=$dict") \
      -artifact_prefix="build-fuzz/artifacts/$name-" "$corpus" \
      $([ -d "$seeds" ] && echo "$seeds") 2>&1) || {
      echo "$out" | tail -n 40
      echo "error: $name failed; its input is in build-fuzz/artifacts/" >&2
      exit 1
    }
    echo "-- $name: $(echo "$out" | grep -E 'stat::number_of_executed_units|cov:' | tail -n 2 | tr '\n' ' ')"
    rm -rf "$corpus"
  done
  check_left_behind "the fuzz targets"
fi
echo "== all checks passed"
