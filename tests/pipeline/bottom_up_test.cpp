// Bottom-up frames (a negative source height) on the CPU device: the output
// is the top-down frame of the same rows with each plane's rows reversed, as
// the flip of output_frame.h gives it, whether the fused pass writes the rows
// where they go or the copy back reverses them, at any thread count, for
// every scaler, both formats, odd sizes, the overlay and rows with room; and
// a bottom-up frame takes the fused pass as a top-down one does. The device's
// reversing copy refuses what a copy back refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/kestrix.h"
#include "kestrix/module/device_module.h"
#include "kestrix/output_frame.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/cpu/host_kernel.h"
#include "kestrix/videoScale.h"
#include "tests/support/fast_paths.h"
#include "tests/support/guarded_buffer.h"

namespace {

using kestrix::Scaler;
using kestrix::runtime::CpuDevice;
using kestrix::testing::GuardedBuffer;
using Bytes = std::vector<unsigned char>;

struct Case {
  const char* name;
  Scaler scaler;
  int alpha, format, srcW, srcH, pad, dstW, dstH;
  bool blend;
};

const Case kCases[] = {
    {"shrink, I420", Scaler::kAuto, 1, 0, 96, 64, 0, 40, 26, false},
    {"shrink, NV12, overlay", Scaler::kAuto, 1, 11, 96, 64, 8, 40, 26, true},
    {"enlarge 24-bit, NV12", Scaler::kAuto, 0, 11, 37, 23, 0, 61, 41, false},
    {"enlarge, odd, overlay, room", Scaler::kAuto, 1, 0, 37, 23, 12, 61, 41, true},
    {"same size, I420", Scaler::kAuto, 1, 0, 64, 48, 0, 64, 48, false},
    {"same size, odd, NV12", Scaler::kAuto, 0, 11, 33, 17, 0, 33, 17, true},
    {"odd width and height shrink, NV12", Scaler::kArea, 1, 11, 81, 45, 0, 27, 15, false},
    {"one row out", Scaler::kAuto, 1, 0, 16, 8, 0, 8, 1, false},
    {"one column out, NV12", Scaler::kAuto, 1, 11, 16, 8, 0, 1, 6, false},
    {"wide, many bands", Scaler::kAuto, 1, 0, 700, 240, 0, 1100, 300, true},
    {"bilinear", Scaler::kBilinear, 0, 0, 37, 23, 0, 61, 41, false},
    {"24-bit bicubic, NV12", Scaler::kBicubic24, 0, 11, 37, 23, 0, 61, 41, true},
    {"B-spline", Scaler::kBSpline, 1, 0, 90, 51, 0, 45, 27, false},
};

struct Mode {
  const char* name;
  int threads;
  bool fused, reference;
};
const Mode kModes[] = {
    {"fused, 1 thread", 1, true, false},      {"fused, 3 threads", 3, true, false},
    {"fused, 8 threads", 8, true, false},     {"in order, 1 thread", 1, false, false},
    {"in order, 5 threads", 5, false, false}, {"kernel bodies, 2 threads", 2, true, true},
};

// One frame of `c` from the same source memory, its height with the given
// sign, on a fresh device in `mode`; also whether it took the fused pass.
Bytes run(const Case& c, const Mode& mode, bool bottomUp, bool* fused) {
  CpuDevice device(mode.threads);
  device.setFusedFrames(mode.fused);
  kestrix::runtime::set_reference_kernels(mode.reference);
  kestrix::module::Registration registration(device);
  kestrix::runtime::install(&device);
  Bytes logo(9 * 7 * 4);
  for (std::size_t i = 0; i < logo.size(); ++i) logo[i] = static_cast<unsigned char>(i % 4 == 3 ? i * 29 : i * 7);
  if (c.blend) {
    EXPECT_EQ(cu_set_alpha(logo.data(), 9, -7, 9 * 4), 1);
    cu_set_alpha_flag(1);
  }
  const int bpp = c.alpha != 0 ? 4 : 3;
  const int stride = bpp * c.srcW + c.pad;
  GuardedBuffer src(static_cast<std::size_t>(c.srcH - 1) * stride + static_cast<std::size_t>(bpp * c.srcW));
  for (std::size_t i = 0; i < src.size(); ++i) src.data()[i] = static_cast<unsigned char>((i * 2654435761u) >> 11);
  GuardedBuffer dst(static_cast<std::size_t>(c.dstW) * c.dstH * 3 / 2, 0x5A);
  EXPECT_EQ(kestrix::process_frame(c.scaler, c.alpha, c.format, src.data(), c.srcW, bottomUp ? -c.srcH : c.srcH, stride,
                                   dst.data(), c.dstW, c.dstH),
            1);
  EXPECT_TRUE(dst.guards_intact());
  *fused = device.fusedFrames() == 1;
  cu_set_alpha_flag(0);
  cu_cleanup();
  kestrix::runtime::install(nullptr);
  kestrix::runtime::set_reference_kernels(false);
  return Bytes(dst.data(), dst.data() + dst.size());
}

TEST(BottomUp, FramesAreTheFlippedTopDownFrame) {
  for (const Case& c : kCases) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      bool fusedTopDown = false, fusedBottomUp = false;
      Bytes expected = run(c, mode, false, &fusedTopDown);
      kestrix::flip_frame(c.dstW, expected.data(), c.dstH, kestrix::layout_for(c.format));
      EXPECT_EQ(run(c, mode, true, &fusedBottomUp), expected);
      // The orientation never keeps a frame from the fused pass.
      EXPECT_EQ(fusedBottomUp, fusedTopDown);
      // Without the fast paths no frame fuses; the bytes are still checked.
      if (mode.fused && !mode.reference && kestrix::testing::kFastPaths) {
        EXPECT_TRUE(fusedBottomUp);
      }
    }
  }
}

// The reversing copy back checks what the plain one checks, and the frame's
// planes against the bytes copied.
TEST(BottomUp, ReversingCopyRefusesWhatACopyBackRefuses) {
  CpuDevice device(2);
  void* output = nullptr;
  ASSERT_EQ(device.malloc(&output, 8 * 4 * 3 / 2), kestrix::runtime::Status::kSuccess);
  Bytes host(8 * 4 * 3 / 2, 0);
  const kestrix::runtime::FramePlanes planes{8, 4, false};
  using kestrix::runtime::Status;
  EXPECT_EQ(device.memcpyFlipped(host.data(), output, host.size(), planes), Status::kSuccess);
  EXPECT_EQ(device.memcpyFlipped(host.data(), output, host.size() - 1, planes), Status::kInvalidValue);
  EXPECT_EQ(device.memcpyFlipped(nullptr, output, host.size(), planes), Status::kInvalidValue);
  EXPECT_NE(device.memcpyFlipped(host.data(), host.data(), host.size(), planes),
            Status::kSuccess);  // not device memory
  EXPECT_NE(device.memcpyFlipped(host.data(), output, host.size() + 64, planes), Status::kSuccess);  // past the buffer
  EXPECT_EQ(device.free(output), Status::kSuccess);
}

}  // namespace
