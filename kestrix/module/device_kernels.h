// The CUDA entries of the module's kernels, for the CUDA device. Only code
// compiled by nvcc includes this.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

namespace kestrix::module {

struct DeviceKernel {
  const char* name;
  const void* function;          // the __global__ entry, as cudaLaunchKernel takes it
  std::size_t argumentCount;
  const std::size_t* offsets;    // argumentCount + 1 entries; the last is the block's size
};

// The entry compiled under `name`, or null.
const DeviceKernel* find_device_kernel(const char* name);

// Makes `texture` the one the kernels fetch the source frame through.
cudaError_t set_source_texture(cudaTextureObject_t texture);

}  // namespace kestrix::module
