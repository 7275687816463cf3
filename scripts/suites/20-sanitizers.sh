#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (LeakSanitizer reports lost blocks at each test's exit), then the
# concurrency stress test under ThreadSanitizer. Any report fails the suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${KESTRIX_JOBS:-2}

if ! echo 'int main() { return 0; }' | c++ -x c++ -fsanitize=address,undefined -o /dev/null - 2>/dev/null; then
  echo "skipped: the C++ compiler cannot build with AddressSanitizer"
  exit 0
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_SANITIZE=address,undefined \
      -DKESTRIX_BUILD_BENCH=OFF -DKESTRIX_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

if ! echo 'int main() { return 0; }' | c++ -x c++ -fsanitize=thread -o /dev/null - 2>/dev/null; then
  echo "ThreadSanitizer part skipped: the C++ compiler cannot build with it"
  exit 0
fi
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_SANITIZE=thread \
      -DKESTRIX_BUILD_TOOLS=OFF -DKESTRIX_BUILD_BENCH=OFF -DKESTRIX_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target kestrix_tests
# Besides the stress test, the suites that drive the pipeline and the CPU
# device's worker pool, which runs the blocks of every launch and the bands of
# every fused frame.
./build-tsan/tests/kestrix_tests --gtest_brief=1 \
  --gtest_filter='Stress.*:SteadyMemory.*:FaultSweep.*:BadInput.*:Frame.*:Pipeline*.*:OverlayStore.*:Cleanup.*:*LaunchTest.*:CpuDevice*.*:FusedFrames.*:WorkerPool.*:BottomUp.*'
