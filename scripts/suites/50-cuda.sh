#!/usr/bin/env bash
# kestrix_cuda: the library over the CUDA runtime, compiled and linked with
# nvcc. This machine has no GPU, so no kernel runs on a CUDA device here: the
# suite checks that the device code and the CUDA device build, that the
# library exports exactly the five functions, the CUDA device's host-side
# checks (tests/cuda), and that without a usable GPU the library falls back
# to the CPU device with the bytes of libkestrix.so.
set -euo pipefail
cd "$(dirname "$0")/../.."

nvcc=$(command -v nvcc || true)
[ -z "$nvcc" ] && [ -x /usr/local/cuda/bin/nvcc ] && nvcc=/usr/local/cuda/bin/nvcc
if [ -z "$nvcc" ]; then
  echo "skipped: nvcc not found"
  exit 0
fi

build=build-cuda
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_CUDA=ON -DKESTRIX_NVCC="$nvcc" \
  -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_TOOLS=OFF -DKESTRIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${KESTRIX_JOBS:-2}" --target kestrix_cuda kestrix_cuda_frame_check kestrix_frame_check
if grep -q '^build kestrix_cuda_tests:' "$build/build.ninja"; then
  cmake --build "$build" -j "${KESTRIX_JOBS:-2}" --target kestrix_cuda_tests
  # The device's own checks, and on a machine without a GPU the failing driver.
  "$build/kestrix_cuda_tests" --gtest_brief=1 >"$build/cuda_tests.log" 2>&1 || { cat "$build/cuda_tests.log"; exit 1; }
  echo "kestrix_cuda_tests: $(grep -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$build/cuda_tests.log")," \
       "$(grep -c '^\[  SKIPPED' "$build/cuda_tests.log" || true) skipped"
else
  echo "not built: kestrix_cuda_tests (GoogleTest not found)"
fi

library="$build/libkestrix_cuda.so"
cmake -DLIBRARY="$library" -P tests/check_exports.cmake
if nm -D --undefined-only "$library" | grep -q cuda; then
  echo "kestrix_cuda needs a CUDA symbol from outside:"; nm -D --undefined-only "$library" | grep cuda
  exit 1
fi
grep -q .nv_fatbin <(objdump -h "$library") || { echo "kestrix_cuda carries no device code"; exit 1; }
echo "kestrix_cuda: device code for $(grep -o 'KESTRIX_CUDA_ARCH:STRING=.*' "$build/CMakeCache.txt" | cut -d= -f2)," \
     "exports the five functions, links the CUDA runtime statically"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tests/win32/kestrix_frame_check" "$work/cpu.bin" >/dev/null 2>&1
"$build/kestrix_cuda_frame_check" "$work/cuda.bin" >/dev/null 2>&1
cmp "$work/cpu.bin" "$work/cuda.bin"
if ldconfig -p 2>/dev/null | grep -q 'libcuda\.so\.1 '; then
  echo "kestrix_cuda on its default device (the GPU when usable) gives the bytes of libkestrix.so" \
       "($(stat -c %s "$work/cpu.bin") bytes)"
else
  echo "kestrix_cuda fell back to the CPU device (no CUDA driver) and gives the bytes of libkestrix.so" \
       "($(stat -c %s "$work/cpu.bin") bytes)"
  echo "not run: the CUDA device itself (no GPU on this machine); it is compiled and linked only"
fi
