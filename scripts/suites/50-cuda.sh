#!/usr/bin/env bash
# kestrix_cuda: the library over the CUDA runtime, compiled and linked with
# nvcc. This machine has no GPU. The suite builds the library (machine code
# for every architecture the toolkit supports, PTX for the newest), checks
# that it exports exactly the five functions, runs the static check of the
# kernels' PTX, reads the machine code and PTX the library carries from its
# fat binary, and runs the simulated-GPU suite (the same objects linked against a
# stand-in for the CUDA runtime that interprets the kernels' PTX), and checks
# that without a usable GPU the library falls back to the CPU device with the
# bytes of libkestrix.so. The real-GPU tests (CTest label "gpu") report
# themselves skipped here.
set -euo pipefail
cd "$(dirname "$0")/../.."

nvcc=$(command -v nvcc || true)
[ -z "$nvcc" ] && [ -x /usr/local/cuda/bin/nvcc ] && nvcc=/usr/local/cuda/bin/nvcc
if [ -z "$nvcc" ]; then
  echo "skipped: nvcc not found"
  exit 0
fi

build=build-cuda
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_CUDA=ON -DKESTRIX_NVCC="$nvcc" -DKESTRIX_WERROR=ON \
  -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_TOOLS=OFF -DKESTRIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${KESTRIX_JOBS:-2}" --target kestrix_cuda kestrix_cuda_frame_check kestrix_frame_check
if grep -q '^build kestrix_cuda_sim_tests:' "$build/build.ninja"; then
  cmake --build "$build" -j "${KESTRIX_JOBS:-2}" --target kestrix_cuda_tests kestrix_cuda_sim_tests kestrix_cudart_sim_abi
  command -v python3 >/dev/null || { echo "python3 is needed for the PTX check"; exit 1; }
  # The simulated GPU, the PTX and fat-binary checks and the host side; then the real-GPU label.
  ctest --test-dir "$build" -L cuda_sim --output-on-failure -j "${KESTRIX_JOBS:-2}" >"$build/cuda_sim.log" 2>&1 ||
    { cat "$build/cuda_sim.log"; exit 1; }
  grep -h '^PTX check:' "$build"/Testing/Temporary/LastTest.log | head -1
  grep -h '^fat binary:' "$build"/Testing/Temporary/LastTest.log | head -1
  grep -o '[0-9]*% tests passed, [0-9]* tests failed out of [0-9]*' "$build/cuda_sim.log" | sed 's/^/cuda_sim: /'
  ctest --test-dir "$build" -L gpu --output-on-failure >"$build/cuda_gpu.log" 2>&1 || { cat "$build/cuda_gpu.log"; exit 1; }
  if grep -q 'Skipped' "$build/cuda_gpu.log"; then
    echo "gpu label: $(grep -ho 'skipped: no GPU[^]]*' "$build"/Testing/Temporary/LastTest.log | head -1)"
  else
    echo "gpu label: frames on the GPU give the CPU device's bytes"
  fi
else
  echo "not built: the simulated-GPU suite (GoogleTest not found)"
fi

library="$build/libkestrix_cuda.so"
cmake -DLIBRARY="$library" -P tests/check_exports.cmake
if nm -D --undefined-only "$library" | grep -q cuda; then
  echo "kestrix_cuda needs a CUDA symbol from outside:"; nm -D --undefined-only "$library" | grep cuda
  exit 1
fi
grep -q .nv_fatbin <(objdump -h "$library") || { echo "kestrix_cuda carries no device code"; exit 1; }
echo "kestrix_cuda: device code for $(sed -n 's/^KESTRIX_CUDA_BUILT:INTERNAL=//p' "$build/CMakeCache.txt")," \
     "exports the five functions, links the CUDA runtime statically"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tests/frame_checks/kestrix_frame_check" "$work/cpu.bin" >/dev/null 2>&1
"$build/kestrix_cuda_frame_check" "$work/cuda.bin" >/dev/null 2>&1
cmp "$work/cpu.bin" "$work/cuda.bin"
# Loaded and unloaded in a loop, a frame each time, then cu_cleanup: no
# memory is left behind (on the CPU device where there is no CUDA driver).
if command -v valgrind >/dev/null && ! ldconfig -p 2>/dev/null | grep -q 'libcuda\.so\.1 '; then
  cc -std=c99 -Wall -Werror -I. tests/library/unload_loop.c -o "$work/unload_loop" -ldl
  KESTRIX_THREADS=4 valgrind -q --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1 \
    "$work/unload_loop" "$library" 3 >"$work/unload.txt" 2>&1 || { cat "$work/unload.txt"; exit 1; }
  echo "kestrix_cuda unloaded 3 times under valgrind: no thread and no memory left behind"
fi
if ldconfig -p 2>/dev/null | grep -q 'libcuda\.so\.1 '; then
  echo "kestrix_cuda on its default device (the GPU when usable) gives the bytes of libkestrix.so" \
       "($(stat -c %s "$work/cpu.bin") bytes)"
else
  echo "kestrix_cuda fell back to the CPU device (no CUDA driver) and gives the bytes of libkestrix.so" \
       "($(stat -c %s "$work/cpu.bin") bytes)"
fi
