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
#include <thread>

#if KESTRIX_FAST_PATHS
#include "kestrix/runtime/cpu/fast/plans.h"
#endif
#include "kestrix/runtime/cpu/host_kernel.h"
#include "kestrix/runtime/cpu/worker_pool.h"
#include "kestrix/runtime/device_records.h"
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

class CpuDevice final : public DeviceCore {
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
  // The fused pass writes a bottom-up frame's rows where they go; otherwise
  // the copy back itself takes them in reverse, so either costs what a
  // top-down frame costs.
  Status memcpyFlipped(void* dst, const void* src, std::size_t count, const FramePlanes& frame) override;

  Status mallocArray(Array** array, const ChannelDesc* desc, std::size_t width, std::size_t height,
                     unsigned flags) override;
  Status freeArray(Array* array) override;
  Status memcpy2DToArray(Array* dst, std::size_t wOffset, std::size_t hOffset, const void* src, std::size_t spitch,
                         std::size_t width, std::size_t height, MemcpyKind kind) override;

  Status bindTextureToArray(const TextureReference* tex, const Array* array, const ChannelDesc* desc) override;
  Status unbindTexture(const TextureReference* tex) override;

  Status launch(const KernelEntry* entry) override;

  Status threadSynchronize() override;
  Status deviceReset() override;

  // Inside a frame, launches and the frame's upload (with its row ends) are queued, as on a GPU
  // stream, and run when their results are observed: at the copy back, by any
  // call that reads, fills or frees memory, or at the frame's end. A queue
  // holding the frame pattern runs as one fused pass (fast/frame.h).
  void beginFrame() override;
  void endFrame() override;
  // Off: queued frames run in order, launch by launch (for comparisons).
  void setFusedFrames(bool on);

  // Accounting, for tests and tools.
  std::size_t liveAllocations() const;  // linear buffers and arrays
  std::size_t liveBytes() const;
  const TextureReference* boundTexture() const;  // null when none is bound
  long fusedFrames() const;                      // frames run as one fused pass
  int workerThreads() const { return pool_.threads(); }
  WorkerPool& pool() { return pool_; }

 private:
  void release_all();

  struct QueuedLaunch {
    const KernelEntry* entry;
    Index3 grid, block;
    kernels::TextureView texture;
    alignas(16) unsigned char arguments[kMaxArgumentBytes];
  };
  // Runs one launch now (fast path or body). launch_mutex_ held.
  void run_launch(const KernelEntry* entry, Index3 grid, Index3 block, const kernels::TextureView* texture,
                  const unsigned char* arguments);
  // Runs everything held back, in call order. launch_mutex_ held, mutex_ not.
  void settle();
  // Whether this thread's calls may be held back.
  bool in_frame() const { return frames_ > 0 && frame_owner_ == std::this_thread::get_id(); }
  bool fuse_copy_back(void* dst, const void* src, std::size_t count, const FramePlanes* flip);

  bool runnable(const KernelEntry& entry) const override {
    return entry.host != nullptr && entry.host->runBlock != nullptr;
  }

  std::size_t live_bytes_ = 0;
  int current_device_ = 0;
  unsigned flags_ = 0;

  // The texture binding: the module has one texture reference.
  const TextureReference* bound_texture_ = nullptr;
  kernels::TextureView bound_view_{};

  mutable std::mutex launch_mutex_;
  WorkerPool pool_;
#if KESTRIX_FAST_PATHS
  fast::Plans plans_;  // the fast paths' tables, used under launch_mutex_
#endif

  // Held-back work, guarded by launch_mutex_.
  static constexpr int kMaxQueued = 4;
  QueuedLaunch queue_[kMaxQueued];
  int queued_ = 0;
  struct Upload {
    Array* array;
    const unsigned char* src;
    std::size_t spitch, width, height;
  };
  Upload upload_{};
  bool upload_pending_ = false;
  // The row ends: the copy right after the upload, into the rest of every
  // row, held back with it so that a frame with room still fuses.
  Upload ends_{};
  bool ends_pending_ = false;
  int frames_ = 0;
  std::thread::id frame_owner_{};
  bool fused_ = true;
  long fused_frames_ = 0;
};

}  // namespace kestrix::runtime
