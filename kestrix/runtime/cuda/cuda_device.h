// The CUDA device: the runtime operations on an NVIDIA GPU through the CUDA
// runtime API, with the bookkeeping every device shares (DeviceCore).
//
// Kernels are the __global__ entries compiled from the same bodies the CPU
// device runs (device_kernels.cu). The device itself lives in
// cuda_device.cu, the one unit of it that sees the CUDA headers; plain host
// code chooses and makes it through these.
#pragma once

#include <cstddef>
#include <memory>

#include "kestrix/runtime/runtime.h"

namespace kestrix::runtime {

// Success when the CUDA runtime loads and some device passes the set-up's
// test of its compute capability and can run the library's kernels;
// otherwise the reason, with the runtime's name for it in `why`. Makes the
// first CUDA calls of the process: the library calls it from cu_initialized,
// never while it loads.
Status probe_cuda_device(char* why, std::size_t size);

// A CUDA device of its own, for tests and tools.
std::unique_ptr<Runtime> make_cuda_device();

// The library's CUDA device, made on first use and never destroyed.
Runtime& cuda_device();

}  // namespace kestrix::runtime
