#!/usr/bin/env bash
# The exports fuzz target, run from the seed corpus for a bounded time. Any
# crash, sanitizer report, leak or broken result rule fails the suite.
# KESTRIX_FUZZ_SECONDS sets the time (default 60).
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${KESTRIX_JOBS:-2}
seconds=${KESTRIX_FUZZ_SECONDS:-60}

if ! command -v clang++ >/dev/null || ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
     clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - 2>/dev/null; then
  echo "skipped: needs clang with libFuzzer (packages clang, libclang-rt-14-dev)"
  exit 0
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DKESTRIX_FUZZ=ON -DKESTRIX_SANITIZE=address,undefined -DKESTRIX_WERROR=ON \
      -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_TOOLS=OFF -DKESTRIX_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target kestrix_exports_fuzz

# New inputs go to a scratch directory; the kept corpus is only read.
work=build-fuzz/corpus
artifacts=build-fuzz/artifacts
mkdir -p "$work" "$artifacts"
log=build-fuzz/fuzz.log
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
./build-fuzz/fuzz/kestrix_exports_fuzz -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" fuzz/corpus >"$log" 2>&1 || status=$?

grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true
if [ "$status" -ne 0 ]; then
  grep -vE '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)|^[[:space:]]+NEW_FUNC|Uses: [0-9]+$' "$log" | tail -60
  echo "the fuzz target failed (exit status $status); the input is in $artifacts/"
  exit 1
fi
