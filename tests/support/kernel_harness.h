// Runs single kernels of the device module on a private CPU device.
//
//   KernelHarness k;
//   k.setSource(bytes, arrayWidth, rows);           // the array behind textSrc
//   unsigned char* image = k.buffer(bytes);
//   k.launch<module::Kernel::kScaleBicubic>(KernelHarness::gridFor(dstW, dstH), KernelHarness::kBlock,
//                                           srcW, srcH, image, dstW, dstH, dstW * 4, bpp);
//
// Device buffers are allocated with guard bytes after them; guards_intact()
// tells whether a kernel wrote past its buffer.
//
// A suite whose fixture is EachImplementation runs every test twice: on the
// kernel bodies alone, then on the CPU device's fast paths (a kernel whose
// fast path declines a launch's shape runs its body, as in the library); a
// build without the fast paths skips the second run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kestrix/kernels/thread.h"
#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/kernel_abi.h"
#include "tests/support/fast_paths.h"

namespace kestrix::testing {

enum class Implementation { kBodies, kFastPaths };

class EachImplementation : public ::testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    previous_ = runtime::reference_kernels();
    runtime::set_reference_kernels(GetParam() == Implementation::kBodies);
    // Without the fast paths this run would only repeat the bodies' one.
    if (GetParam() == Implementation::kFastPaths) KX_SKIP_WITHOUT_FAST_PATHS();
  }
  void TearDown() override { runtime::set_reference_kernels(previous_); }

 private:
  bool previous_ = false;
};

inline const auto kBothImplementations = ::testing::Values(Implementation::kBodies, Implementation::kFastPaths);

inline std::string implementation_name(const ::testing::TestParamInfo<Implementation>& info) {
  return info.param == Implementation::kBodies ? "Bodies" : "FastPaths";
}

// Declares a suite's fixture and runs the suite once per implementation.
#define KX_EACH_IMPLEMENTATION(Suite)                           \
  class Suite : public kestrix::testing::EachImplementation {}; \
  INSTANTIATE_TEST_SUITE_P(Each, Suite, kestrix::testing::kBothImplementations, kestrix::testing::implementation_name)

class KernelHarness {
 public:
  static constexpr std::size_t kGuardBytes = 64;
  static constexpr unsigned char kGuard = 0xA5;

  explicit KernelHarness(int workerThreads = 2) : device_(workerThreads), registration_(device_) {}
  ~KernelHarness() {
    for (void* p : buffers_) device_.free(p);
    if (array_ != nullptr) device_.freeArray(array_);
  }

  runtime::CpuDevice& device() { return device_; }

  // Makes the source array `width` bytes wide and `rows` high from `bytes`
  // (rows packed `width` apart) and binds textSrc to it.
  void setSource(const std::vector<unsigned char>& bytes, int width, int rows) {
    if (array_ != nullptr) device_.freeArray(array_);
    const runtime::ChannelDesc desc = device_.createChannelDesc(8, 0, 0, 0, runtime::ChannelFormatKind::kUnsigned);
    ASSERT_EQ(device_.mallocArray(&array_, &desc, static_cast<std::size_t>(width), static_cast<std::size_t>(rows), 0),
              runtime::Status::kSuccess);
    ASSERT_EQ(device_.memcpy2DToArray(array_, 0, 0, bytes.data(), static_cast<std::size_t>(width),
                                      static_cast<std::size_t>(width), static_cast<std::size_t>(rows),
                                      runtime::MemcpyKind::kHostToDevice),
              runtime::Status::kSuccess);
    ASSERT_EQ(device_.bindTextureToArray(&module::textSrc, array_, &desc), runtime::Status::kSuccess);
  }

  // A device buffer of `bytes` bytes filled with `fill`, followed by guard bytes.
  unsigned char* buffer(std::size_t bytes, unsigned char fill = 0) {
    void* p = nullptr;
    EXPECT_EQ(device_.malloc(&p, bytes + kGuardBytes), runtime::Status::kSuccess);
    auto* b = static_cast<unsigned char*>(p);
    std::memset(b, fill, bytes);
    std::memset(b + bytes, kGuard, kGuardBytes);
    buffers_.push_back(p);
    sizes_.push_back(bytes);
    return b;
  }

  bool guards_intact() const {
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
      const auto* b = static_cast<const unsigned char*>(buffers_[i]) + sizes_[i];
      for (std::size_t k = 0; k < kGuardBytes; ++k)
        if (b[k] != kGuard) return false;
    }
    return true;
  }

  // Launches kernel K on `grid` x `block` with exactly its body's parameter
  // types (module::launch). False when the launch was refused.
  template <module::Kernel K, class... Given>
  bool launch(runtime::Index3 grid, runtime::Index3 block, Given... args) {
    return module::launch<K>(device_, grid, block, args...);
  }

  // Launches `converter`, the I420 or the NV12 one (their parameters are the same).
  bool launch_converter(module::Kernel converter, runtime::Index3 grid, runtime::Index3 block, unsigned char* rgb,
                        int w, int h, int stride, unsigned char* yuv) {
    EXPECT_TRUE(converter == module::Kernel::kToYuv || converter == module::Kernel::kToNv12);
    return converter == module::Kernel::kToNv12 ? launch<module::Kernel::kToNv12>(grid, block, rgb, w, h, stride, yuv)
                                                : launch<module::Kernel::kToYuv>(grid, block, rgb, w, h, stride, yuv);
  }

  // The pixel-kernel grid for a w x h output.
  static runtime::Index3 gridFor(int w, int h) {
    return {static_cast<unsigned>(kernels::blocks_for(w)), static_cast<unsigned>(kernels::blocks_for(h)), 1};
  }
  static constexpr runtime::Index3 kBlock = kernels::kPixelBlock;

  // Byte k (0..3) of working-image pixel (x, y) with rows `stride` bytes apart.
  static int channel(const unsigned char* image, int stride, int x, int y, int k) {
    return image[static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(x) * 4 +
                 static_cast<std::size_t>(k)];
  }

 private:
  runtime::CpuDevice device_;
  module::Registration registration_;
  runtime::Array* array_ = nullptr;
  std::vector<void*> buffers_;
  std::vector<std::size_t> sizes_;
};

}  // namespace kestrix::testing
