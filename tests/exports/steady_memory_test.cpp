// A long run of frames with regular size changes holds its memory steady:
// the device's accounting and the process's heap are the same after 10,000
// frames as after a warm-up that went through every size. A stream of 24- and
// 32-bit frames in turn is to make no allocation at all (disabled until the
// CPU device's area tables stop being rebuilt at each change of pixel size).
//
// The heap is counted exactly, block by block, by wrapping the C allocator
// (glibc only). Under the sanitizers, which bring their own allocator, the
// process check is left to LeakSanitizer, which reports at exit any block the
// run lost.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "kestrix/kestrix.h"
#include "tests/support/frame.h"
#include "tests/support/test_device.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRIX_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KESTRIX_OWN_ALLOCATOR 1
#endif
#endif

#if defined(__GLIBC__) && !defined(KESTRIX_OWN_ALLOCATOR)
#define KESTRIX_COUNT_HEAP 1
#include <malloc.h>

// Every allocation of the process passes through these wrappers, which hand
// it on to glibc and keep the number and usable size of the blocks alive.
namespace {
std::atomic<long> liveHeapBlocks{0};
std::atomic<long> liveHeapBytes{0};
std::atomic<long> heapAllocations{0};  // every block ever handed out

void* counted(void* p) {
  if (p != nullptr) {
    heapAllocations.fetch_add(1, std::memory_order_relaxed);
    liveHeapBlocks.fetch_add(1, std::memory_order_relaxed);
    liveHeapBytes.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}
void uncounted(void* p) {
  if (p != nullptr) {
    liveHeapBlocks.fetch_sub(1, std::memory_order_relaxed);
    liveHeapBytes.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);

void* malloc(size_t size) { return counted(__libc_malloc(size)); }
void* calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }
void* realloc(void* p, size_t size) {
  const long oldBytes = p != nullptr ? static_cast<long>(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, size);
  if (q == nullptr && size != 0) return nullptr;  // the old block lives on
  if (p != nullptr) {
    liveHeapBlocks.fetch_sub(1, std::memory_order_relaxed);
    liveHeapBytes.fetch_sub(oldBytes, std::memory_order_relaxed);
  }
  return counted(q);
}
void free(void* p) {
  uncounted(p);
  __libc_free(p);
}
void* memalign(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = counted(p);
  return 0;
}
void* valloc(size_t size) { return counted(__libc_valloc(size)); }
void* pvalloc(size_t size) { return counted(__libc_pvalloc(size)); }
}
#endif

namespace {

using kestrix::testing::Frame;
using kestrix::testing::ScopedTestDevice;
using kestrix::testing::TestDevice;

// Five size combinations; 100 frames each make a cycle of 500.
constexpr std::array<Frame, 5> kSizes = {{
    {1, 0, 32, 24, 128, 16, 12},
    {0, 11, 24, -18, 72, 40, 30},
    {1, 11, 17, 15, 72, 33, 31},
    {0, 0, 48, 32, 150, 24, 16},
    {1, 0, 16, -16, 64, 16, 16},
}};
constexpr int kFramesPerSize = 100;
constexpr int kCycle = kFramesPerSize * static_cast<int>(kSizes.size());
constexpr int kFrames = 10000;
static_assert(kFrames % kCycle == 0, "the run must end on the size the warm-up ended on");

struct Usage {
  std::size_t deviceAllocations;
  std::size_t deviceBytes;
  long heapBlocks;
  long heapBytes;
  long residentPages;
};

Usage measure(TestDevice& device) {
  Usage u{device.liveAllocations(), device.inner().liveBytes(), 0, 0, 0};
#if defined(KESTRIX_COUNT_HEAP)
  u.heapBlocks = liveHeapBlocks.load();
  u.heapBytes = liveHeapBytes.load();
#endif
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    long size = 0;
    if (std::fscanf(statm, "%ld %ld", &size, &u.residentPages) != 2) u.residentPages = 0;
    std::fclose(statm);
  }
  return u;
}

class SteadyMemory : public ::testing::Test {
 protected:
  SteadyMemory() {
    for (const Frame& f : kSizes) {
      std::vector<unsigned char> src(f.source_bytes());
      for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + f.rows());
      sources_.push_back(std::move(src));
    }
    dst_.resize(64 * 64 * 3 / 2);
  }

  // Frames number `first` to `first + count - 1` of the endless run.
  void run(TestDevice& device, int first, int count) {
    for (int n = first; n < first + count; ++n) {
      const std::size_t s = static_cast<std::size_t>(n / kFramesPerSize) % kSizes.size();
      const Frame& f = kSizes[s];
      ASSERT_EQ(kestrix::testing::run_frame(f, sources_[s].data(), dst_.data()), 1) << "frame " << n;
      device.clearCalls();  // the call record keeps its capacity, so it stops growing
    }
  }

  std::vector<std::vector<unsigned char>> sources_;
  std::vector<unsigned char> dst_;
};

TEST_F(SteadyMemory, TenThousandFramesWithSizeChangesHoldMemorySteady) {
  ScopedTestDevice device;
  std::vector<unsigned char> picture(10 * 40);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<unsigned char>(i % 4 == 3 ? 200 : i % 150);
  ASSERT_EQ(cu_set_alpha(picture.data(), 9, -10, 40), 1);
  cu_set_alpha_flag(1);

  run(*device, 0, kCycle);
  const Usage before = measure(*device);
  run(*device, kCycle, kFrames);
  const Usage after = measure(*device);

  std::printf("steady memory: %d frames, %d size changes; device %zu blocks / %zu bytes -> %zu / %zu; "
              "heap %ld blocks / %ld bytes -> %ld / %ld; resident %ld -> %ld pages\n",
              kFrames, kFrames / kFramesPerSize, before.deviceAllocations, before.deviceBytes, after.deviceAllocations,
              after.deviceBytes, before.heapBlocks, before.heapBytes, after.heapBlocks, after.heapBytes,
              before.residentPages, after.residentPages);
  // The three frame buffers and the picture, nothing else.
  EXPECT_EQ(after.deviceAllocations, 4u);
  EXPECT_EQ(after.deviceAllocations, before.deviceAllocations);
  EXPECT_EQ(after.deviceBytes, before.deviceBytes);
#if defined(KESTRIX_COUNT_HEAP)
  // No live block at all means a tool such as valgrind replaced the allocator
  // under the wrappers; it does its own leak check then.
  if (before.heapBlocks > 0) {
    EXPECT_EQ(after.heapBlocks, before.heapBlocks) << "heap blocks were lost over the run";
    // Usable sizes depend on which free chunk a request lands in, so the bytes
    // may wander a little with the same blocks alive; a buffer that keeps
    // growing shows far beyond this.
    EXPECT_LE(after.heapBytes, before.heapBytes + 4096) << "the heap grew over the run";
    // The block count catches any leak; this coarse bound is what a user sees.
    EXPECT_LE(after.residentPages, before.residentPages + 64) << "resident memory grew over the run";
  }
#endif

  cu_cleanup();
  EXPECT_EQ(device->liveAllocations(), 0u);
  EXPECT_EQ(device->inner().liveBytes(), 0u);
}

// 24- and 32-bit frames of one size in turn: each frame changes the pixel
// size, the upload's width and whether the array has row ends.
struct Alternating {
  int srcW, srcH, stride3, stride4, dstW, dstH, outFormat;
  bool overlay;
};
constexpr Alternating kAlternating[] = {
    {64, 48, 64 * 4, 64 * 4, 40, 30, 0, false},             // area, one pitch
    {64, 48, 64 * 3, 64 * 4, 40, 30, 11, true},             // area, packed rows
    {32, 24, 32 * 3, 32 * 4, 40, 30, 0, true},              // bicubic
    {1920, 1080, 1920 * 4, 1920 * 4, 1280, 720, 0, false},  // area at 1080p
    {1280, 720, 1280 * 3 + 8, 1280 * 4 + 8, 1920, 1080, 11, false},
};

TEST(SteadyMemoryAlternating, PixelSizesInTurnAllocateNothing) {
  ScopedTestDevice device;
  std::vector<unsigned char> picture(10 * 40, 180);
  for (const Alternating& c : kAlternating) {
    SCOPED_TRACE(std::to_string(c.srcW) + "x" + std::to_string(c.srcH) + " -> " + std::to_string(c.dstW) + "x" +
                 std::to_string(c.dstH));
    cu_cleanup();  // goes with the overlay too
    ASSERT_EQ(cu_set_alpha(picture.data(), 9, -10, 40), 1);
    cu_set_alpha_flag(c.overlay ? 1 : 0);
    std::vector<unsigned char> src[2], first[2];
    const int strides[2] = {c.stride3, c.stride4};
    for (int k = 0; k < 2; ++k) {
      src[k].resize(static_cast<std::size_t>(strides[k]) * c.srcH);
      for (std::size_t i = 0; i < src[k].size(); ++i) src[k][i] = static_cast<unsigned char>(i * (5 + 2 * k) + i / 977);
    }
    std::vector<unsigned char> dst(static_cast<std::size_t>(c.dstW) * c.dstH * 3 / 2);
    const auto convert = [&](int n) {
      const int k = (n + 1) % 2;  // 32-bit first: its pitch makes the array
      return cu_processing(k, c.outFormat, src[k].data(), c.srcW, c.srcH, strides[k], dst.data(), c.dstW, c.dstH, 0);
    };
    for (int n = 0; n < 2; ++n) {
      ASSERT_EQ(convert(n), 1);
      first[(n + 1) % 2] = dst;
    }
    constexpr int kFrames = 20;
    // The warm-up ends on the frame the count starts after; its frames also
    // grow the test device's call record to what the counted ones need.
    for (int n = 2; n < 4 + kFrames; ++n) ASSERT_EQ(convert(n), 1);
    device->clearCalls();
#if defined(KESTRIX_COUNT_HEAP)
    const long heapBefore = heapAllocations.load();
#endif
    for (int n = 4; n < 4 + kFrames; ++n) {
      ASSERT_EQ(convert(n), 1) << "frame " << n;
      ASSERT_EQ(dst, first[(n + 1) % 2]) << "frame " << n;  // kept tables give the bytes of fresh ones
    }
#if defined(KESTRIX_COUNT_HEAP)
    EXPECT_EQ(heapAllocations.load() - heapBefore, 0) << "heap blocks made over " << kFrames << " frames";
#endif
    EXPECT_EQ(device->count(kestrix::testing::Op::kMalloc), 0);
    EXPECT_EQ(device->count(kestrix::testing::Op::kMallocArray), 0);
  }
  cu_set_alpha_flag(0);
  cu_cleanup();
}

}  // namespace
