// The worker pool when the system refuses threads: the runs go on with the
// workers there are, and the missing ones come at a later run once the system
// allows them (tried after a backoff, not at every run).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "kestrix/kestrix.h"
#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/cpu/worker_pool.h"

namespace {

using kestrix::runtime::CpuDevice;
using kestrix::runtime::WorkerPool;

// The threads the system lets the pool make: slots up to `allowed`.
std::atomic<int> allowed{0};
std::atomic<int> refused{0};
bool thread_check(int slot) {
  if (slot <= allowed.load()) return true;
  refused.fetch_add(1);
  return false;
}

struct ThreadCheckScope {
  explicit ThreadCheckScope(int initially) {
    allowed = initially;
    refused = 0;
    WorkerPool::set_thread_check(thread_check);
  }
  ~ThreadCheckScope() { WorkerPool::set_thread_check(nullptr); }
};

void squares(void* context, std::size_t begin, std::size_t end) {
  auto& out = *static_cast<std::vector<std::size_t>*>(context);
  for (std::size_t i = begin; i < end; ++i) out[i] = i * i + 1;
}

// Runs one job of 64 single items; true when every item ran once.
bool run_job(WorkerPool& pool) {
  std::vector<std::size_t> out(64, 0);
  pool.run(out.size(), 1, squares, &out);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] != i * i + 1) return false;
  return true;
}

TEST(CpuDeviceWorkers, RefusedWorkersAreMadeAtALaterRunWithABackoff) {
  for (const int first : {0, 1, 2}) {
    SCOPED_TRACE(first);
    const ThreadCheckScope scope(first);
    WorkerPool pool(4);
    ASSERT_TRUE(run_job(pool));
    EXPECT_EQ(pool.workers(), first);
    // While the system keeps refusing, it is asked about once in a doubling
    // number of runs: a handful of times in a thousand runs, not a thousand.
    refused = 0;
    bool all = true;
    for (int run = 0; run < 1000; ++run) all = run_job(pool) && all;
    EXPECT_TRUE(all);
    EXPECT_EQ(pool.workers(), first);
    EXPECT_GE(refused.load(), 3);
    EXPECT_LE(refused.load(), 12);
    // Allowed again: the next try (at most the longest backoff away) fills the pool.
    allowed = 3;
    for (int run = 0; run < 1100; ++run) all = run_job(pool) && all;
    EXPECT_TRUE(all);
    EXPECT_EQ(pool.workers(), 3);
  }
}

// A device whose pool started short of threads gives the one-thread bytes
// before and after its pool fills up.
TEST(CpuDeviceWorkers, FramesKeepTheirBytesWhileThePoolFillsUp) {
  const int srcW = 320, srcH = 180, dstW = 640, dstH = 360;
  std::vector<unsigned char> src(static_cast<std::size_t>(srcW) * srcH * 4);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 37 + i / 7);
  const auto frame = [&](CpuDevice& device, int format) {
    kestrix::module::Registration registration(device);
    kestrix::runtime::install(&device);
    std::vector<unsigned char> dst(static_cast<std::size_t>(dstW) * dstH * 3 / 2, 0xEE);
    EXPECT_EQ(cu_processing(1, format, src.data(), srcW, srcH, srcW * 4, dst.data(), dstW, dstH, 0), 1);
    cu_cleanup();
    kestrix::runtime::install(nullptr);
    return dst;
  };
  for (const int format : {KESTRIX_FORMAT_I420, KESTRIX_FORMAT_NV12}) {
    SCOPED_TRACE(format);
    CpuDevice one(1);
    const std::vector<unsigned char> expected = frame(one, format);
    const ThreadCheckScope scope(0);
    CpuDevice device(4);
    EXPECT_EQ(frame(device, format), expected);
    EXPECT_EQ(device.pool().workers(), 0);
    allowed = 3;
    for (int f = 0; f < 100 && device.pool().workers() < 3; ++f) EXPECT_EQ(frame(device, format), expected);
    EXPECT_EQ(device.pool().workers(), 3);
    EXPECT_EQ(frame(device, format), expected);
  }
}

}  // namespace
