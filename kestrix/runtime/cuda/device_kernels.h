// The CUDA entries of the module's kernels, for the CUDA device. Only code
// compiled by nvcc includes this. The table and the source texture's setter
// are defined beside the __global__ entries (module/device_kernels.cu), the
// only unit that sees them; the device looks entries up here.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

namespace kestrix::runtime {

struct DeviceKernel {
  const char* name;
  const void* function;          // the __global__ entry, as cudaLaunchKernel takes it
  std::size_t argumentCount;
  const std::size_t* offsets;    // argumentCount + 1 entries; the last is the block's size
};

struct DeviceKernelTable {
  const DeviceKernel* kernels;
  std::size_t count;
};

// Every compiled entry, in the module's kernel order.
DeviceKernelTable device_kernels();

// The entry compiled under `name`, or null.
const DeviceKernel* find_device_kernel(const char* name);

// Makes `texture` the one the kernels fetch the source frame through.
cudaError_t set_source_texture(cudaTextureObject_t texture);

}  // namespace kestrix::runtime
