// The CPU device: a compute device emulated on the host.
//
// Device memory is host memory that the device tracks, so a stray pointer or
// an out-of-range copy is refused with a status instead of corrupting memory.
// A launch runs every block of its grid on the worker pool and returns when
// all are done, so synchronisation has nothing left to wait for.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "kestrix/runtime/cpu/fast/plans.h"
#include "kestrix/runtime/cpu/worker_pool.h"
#include "kestrix/runtime/device_checks.h"
#include "kestrix/runtime/runtime.h"

namespace kestrix::runtime {

struct Array {
  ChannelDesc desc;
  std::size_t elementBytes;
  std::size_t width;   // elements
  std::size_t height;  // rows
  std::size_t pitch;   // bytes between rows
  unsigned char* data;
};

class CpuDevice final : public Runtime {
 public:
  explicit CpuDevice(int workerThreads = configured_worker_threads());
  ~CpuDevice() override;

  Status getDeviceCount(int* count) override;
  Status getDeviceProperties(DeviceProperties* props, int device) override;
  Status setDevice(int device) override;
  Status setDeviceFlags(unsigned flags) override;

  Status malloc(void** devPtr, std::size_t size) override;
  Status free(void* devPtr) override;
  Status memset(void* devPtr, int value, std::size_t count) override;
  Status memcpy(void* dst, const void* src, std::size_t count, MemcpyKind kind) override;

  ChannelDesc createChannelDesc(int x, int y, int z, int w, ChannelFormatKind f) override;
  Status mallocArray(Array** array, const ChannelDesc* desc, std::size_t width, std::size_t height,
                     unsigned flags) override;
  Status freeArray(Array* array) override;
  Status memcpy2DToArray(Array* dst, std::size_t wOffset, std::size_t hOffset, const void* src,
                         std::size_t spitch, std::size_t width, std::size_t height, MemcpyKind kind) override;

  Status bindTextureToArray(const TextureReference* tex, const Array* array, const ChannelDesc* desc) override;
  Status unbindTexture(const TextureReference* tex) override;

  Status configureCall(Index3 gridDim, Index3 blockDim, std::size_t sharedMem, void* stream) override;
  Status setupArgument(const void* arg, std::size_t size, std::size_t offset) override;
  Status launch(const KernelEntry* entry) override;

  Status threadSynchronize() override;
  Status deviceReset() override;

  ModuleHandle registerFatBinary(const ModuleImage* image) override;
  void registerFunction(ModuleHandle module, const KernelEntry* entry) override;
  void registerTexture(ModuleHandle module, const TextureReference* tex, const char* name, int dim,
                       bool normalized, bool external) override;
  void registerVar(ModuleHandle module, const VariableEntry* var) override;
  void unregisterFatBinary(ModuleHandle module) override;
  const KernelEntry* findFunction(const char* name) override;

  // Accounting, for tests and tools.
  std::size_t liveAllocations() const;  // linear buffers and arrays
  std::size_t liveBytes() const;
  const TextureReference* boundTexture() const;  // null when none is bound
  int workerThreads() const { return pool_.threads(); }
  WorkerPool& pool() { return pool_; }

 private:
  void release_all();

  mutable std::mutex mutex_;
  AllocationMap allocations_;
  std::set<const Array*> arrays_;
  std::size_t live_bytes_ = 0;
  int current_device_ = 0;
  unsigned flags_ = 0;

  // The texture binding: the module has one texture reference.
  const TextureReference* bound_texture_ = nullptr;
  kernels::TextureView bound_view_{};

  // The launch being configured.
  bool configured_ = false;
  Index3 grid_{};
  Index3 block_{};
  alignas(16) unsigned char arguments_[kMaxArgumentBytes] = {};

  // Registered module entries, looked up by name.
  std::map<const void*, const ModuleImage*> modules_;
  std::map<std::string_view, const KernelEntry*> functions_;
  std::set<const KernelEntry*> function_entries_;
  std::map<std::string_view, const TextureReference*> textures_;
  std::map<std::string_view, const VariableEntry*> variables_;

  std::mutex launch_mutex_;
  WorkerPool pool_;
  fast::Plans plans_;  // the fast paths' tables, used under launch_mutex_
};

}  // namespace kestrix::runtime
