#!/usr/bin/env bash
# The build without SIMD: KESTRIX_SIMD off, so the CPU device runs the kernel
# bodies only. The library must link without Highway and the whole CPU test
# suite pass (the fast-path tests report themselves skipped). A configure with
# Highway hidden must take the same path.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${KESTRIX_JOBS:-2}
build=build-nosimd

# The GPU path and the GStreamer element are the same code in either build;
# they are left out to keep the suite short.
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_WERROR=ON -DKESTRIX_GPU=OFF
        -DKESTRIX_BUILD_BENCH=OFF -DKESTRIX_BUILD_GSTREAMER=OFF)
cmake -S . -B "$build" "${common[@]}" -DKESTRIX_SIMD=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
grep -q 'KESTRIX_SIMD is off, the CPU device runs the kernel bodies only' "$build.configure.log" ||
  { cat "$build.configure.log"; echo "FAIL: the configure did not turn the fast paths off"; exit 1; }
cmake --build "$build" -j "$jobs"
if readelf -d "$build/libkestrix.so" | grep -q 'libhwy'; then
  echo "FAIL: libkestrix.so needs Highway in a build without SIMD"
  exit 1
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs" >"$build/ctest.log" 2>&1 ||
  { cat "$build/ctest.log"; exit 1; }
grep -E '^[0-9]+% tests passed' "$build/ctest.log"
echo "skipped: $(grep -c '(Skipped)' "$build/ctest.log") tests, the fast paths' among them"

# Highway absent: the same bodies-only configuration.
cmake -S . -B "$build-nohwy" "${common[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_hwy=ON -DKESTRIX_BUILD_TESTS=OFF \
  >"$build-nohwy.configure.log" 2>&1 || { cat "$build-nohwy.configure.log"; exit 1; }
grep -q 'Highway not found, the CPU device runs the kernel bodies only' "$build-nohwy.configure.log" ||
  { cat "$build-nohwy.configure.log"; echo "FAIL: without Highway the configure kept the fast paths"; exit 1; }
cmake --build "$build-nohwy" -j "$jobs" --target kestrix
echo "no-simd: the library links and its tests pass without SIMD and without Highway"
