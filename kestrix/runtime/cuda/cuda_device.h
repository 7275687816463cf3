// The CUDA device: the runtime operations on an NVIDIA GPU through the CUDA
// runtime API.
//
// Like the CPU device it tracks what it hands out, so a stray pointer, a copy
// past the end of a buffer or a foreign array handle is refused with a status
// before it reaches the driver. Kernels are the __global__ entries compiled
// from the same bodies the CPU device runs (device_kernels.cu). This header
// needs no CUDA headers, so plain host code can choose the device.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "kestrix/runtime/device_records.h"
#include "kestrix/runtime/runtime.h"

namespace kestrix::runtime {

class CudaDevice final : public DeviceCore {
 public:
  CudaDevice();
  ~CudaDevice() override;
  CudaDevice(const CudaDevice&) = delete;
  CudaDevice& operator=(const CudaDevice&) = delete;

  // Success when the CUDA runtime loads and some device passes the set-up's
  // test of its compute capability and can run the library's kernels;
  // otherwise the reason, with the runtime's name for it in `why`. Makes the
  // first CUDA calls of the process: the library calls it from cu_initialized,
  // never while it loads.
  static Status probe(char* why, std::size_t size);

  Status getDeviceCount(int* count) override;
  Status getDeviceProperties(DeviceProperties* props, int device) override;
  Status setDevice(int device) override;
  Status setDeviceFlags(unsigned flags) override;

  Status malloc(void** devPtr, std::size_t size) override;
  Status free(void* devPtr) override;
  Status memset(void* devPtr, int value, std::size_t count) override;
  Status memcpy(void* dst, const void* src, std::size_t count, MemcpyKind kind) override;

  Status mallocArray(Array** array, const ChannelDesc* desc, std::size_t width, std::size_t height,
                     unsigned flags) override;
  Status freeArray(Array* array) override;
  Status memcpy2DToArray(Array* dst, std::size_t wOffset, std::size_t hOffset, const void* src,
                         std::size_t spitch, std::size_t width, std::size_t height, MemcpyKind kind) override;

  Status bindTextureToArray(const TextureReference* tex, const Array* array, const ChannelDesc* desc) override;
  Status unbindTexture(const TextureReference* tex) override;

  Status launch(const KernelEntry* entry) override;

  Status threadSynchronize() override;
  Status deviceReset() override;


 private:
  // The runtime's error for a device the module cannot run on, or 0. A
  // device whose properties say so fails getDeviceProperties with it, so the
  // set-up passes it over.
  static int can_run_module(int device);
  // Only entries compiled under their name can run.
  bool runnable(const KernelEntry& entry) const override;
  void destroy_texture_locked();
  void forget_all_locked();

  // The CUDA runtime keeps the current device per host thread; every
  // operation makes the chosen one current for its own duration only.
  std::atomic<int> chosen_device_{-1};  // -1 until setDevice succeeds

  const TextureReference* bound_texture_ = nullptr;
  const Array* bound_array_ = nullptr;
  unsigned long long texture_object_ = 0;  // cudaTextureObject_t, 0 when none

  std::mutex launch_mutex_;
};

}  // namespace kestrix::runtime
