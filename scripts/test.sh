#!/usr/bin/env bash
# Builds and runs the whole test suite twice: plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer. The threaded tests (rate thread, request path, event loops) then run
# under ThreadSanitizer, and the fuzz targets run briefly when clang is present.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

echo "== plain build"
run_suite build -DCMAKE_BUILD_TYPE=Release -DKORV_BENCH=ON
echo "== sanitizer build (address, undefined)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DKORV_SANITIZE=ON -DKORV_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"

echo "== thread sanitizer (rate thread, request path, event loops)"
tsan_tests=(tests/statistics/statistics_msg_stats_rate_test tests/statistics/statistics_dc_stats_rate_test
            tests/statistics/statistics_msg_stats_oper_test tests/statistics/statistics_dc_stats_oper_test
            tests/platform/platform_evm_test tests/platform/platform_ctl_test
            tests/platform/platform_sysdb_test)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_TSAN=ON -DKORV_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" >/dev/null
cmake --build build-tsan -j "$jobs" --target $(for t in "${tsan_tests[@]}"; do basename "$t"; done)
for t in "${tsan_tests[@]}"; do
  echo "-- $t"
  TSAN_OPTIONS=halt_on_error=1 "build-tsan/$t" --gtest_brief=1
done

if command -v clang++ >/dev/null; then
  echo "== fuzz targets (brief)"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_FUZZ=ON -DKORV_TESTS=OFF -DKORV_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs"
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="fuzz/corpus/${name#fuzz_}"
    mkdir -p "build-fuzz/corpus-$name"
    "$f" -max_total_time=10 -print_final_stats=0 "build-fuzz/corpus-$name" \
      $( [ -d "$corpus" ] && echo "$corpus" ) 2>&1 | tail -n 2
  done
fi
