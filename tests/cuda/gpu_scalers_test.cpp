// The named scalers on the stand-in driver, in process: kestrix_static's
// default runtime finds the stand-in this program links (it is the
// libcuda.so.1 already loaded) and chooses the GPU; a CPU device installed in
// its place gives the reference bytes. Every kernel of the module must run on
// the stand-in: a fault injected into it fails the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrix/kestrix.h"
#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/runtime.h"
#include "kestrix/videoScale.h"
#include "tests/cuda/standin/control.h"
#include "tests/support/bytes.h"

namespace {

using kestrix::Scaler;
using kestrix::testing::Bytes;

constexpr int kNv12 = 11;

struct Frame {
  Scaler scaler;
  int bpp, outFormat, srcW, srcH, padding, dstW, dstH;
  int rows() const { return srcH < 0 ? -srcH : srcH; }
  int stride() const { return bpp * srcW + padding; }
  std::string name() const {
    return std::to_string(srcW) + "x" + std::to_string(srcH) + " bpp " + std::to_string(bpp) + " +" +
           std::to_string(padding) + " -> " + std::to_string(dstW) + "x" + std::to_string(dstH) +
           (outFormat == kNv12 ? " NV12" : " I420");
  }
};

Bytes pixels(std::size_t n, std::uint32_t seed) {
  Bytes v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(x >> 24);
  }
  return v;
}

struct Result {
  int status;
  Bytes bytes;
};

// The overlay lives on the device, so it is set again after each cu_cleanup.
void set_overlay(bool on) {
  Bytes picture = pixels(7 * 4 * 5, 31);
  for (std::size_t i = 0; i < picture.size(); i += 4) {
    for (int c = 0; c < 3; ++c) picture[i + c] = std::min(picture[i + c], picture[i + 3]);
  }
  EXPECT_EQ(cu_set_alpha(picture.data(), 7, -5, 7 * 4), 1);
  cu_set_alpha_flag(on);
}

// One frame from a fresh start (cu_cleanup first), on whichever runtime is
// installed.
Result run(const Frame& f, std::uint32_t seed, bool overlay = false) {
  cu_cleanup();
  set_overlay(overlay);
  const Bytes src = pixels(static_cast<std::size_t>(f.stride()) * f.rows(), seed);
  Result r{0, Bytes(static_cast<std::size_t>(f.dstW) * f.dstH * 3 / 2, 0x5A)};
  r.status = kestrix::process_frame(f.scaler, f.bpp == 4, f.outFormat, src.data(), f.srcW, f.srcH, f.stride(),
                                    r.bytes.data(), f.dstW, f.dstH);
  return r;
}

// The same frame on a CPU device of its own.
Result reference(const Frame& f, std::uint32_t seed, bool overlay = false) {
  cu_cleanup();
  kestrix::runtime::CpuDevice device(2);
  kestrix::module::Registration registration(device);
  kestrix::runtime::install(&device);
  Result r = run(f, seed, overlay);
  cu_cleanup();
  kestrix::runtime::install(nullptr);
  return r;
}

std::vector<std::string> calls() {
  std::string text(static_cast<std::size_t>(ksim_calls(nullptr, 0)) * 64 + 1, '\0');
  ksim_calls(text.data(), static_cast<int>(text.size()));
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

std::string last_refusal() {
  char buffer[1024] = "";
  ksim_last_refusal(buffer, sizeof(buffer));
  return buffer;
}

class GpuScalers : public ::testing::Test {
 protected:
  void SetUp() override { cu_set_alpha_flag(0); }
  void TearDown() override {
    cu_set_alpha_flag(0);
    cu_cleanup();
    EXPECT_EQ(ksim_live_objects(), 0u);
    EXPECT_EQ(last_refusal().find("not implemented"), std::string::npos) << last_refusal();
  }
};

// Up, down, same size, odd, padded and bottom-up, 24- and 32-bit (repacked
// for these kernels), both output formats.
const Frame kShapes[] = {
    {Scaler::kAuto, 3, 0, 23, 17, 0, 40, 30},      {Scaler::kAuto, 4, kNv12, 40, 30, 4, 17, 13},
    {Scaler::kAuto, 3, kNv12, 16, -16, 5, 16, 16}, {Scaler::kAuto, 4, 0, 33, -9, 0, 31, 18},
    {Scaler::kAuto, 4, 0, 1, 1, 0, 17, 15},        {Scaler::kAuto, 3, 12, 31, 15, 2, 1, 1},
};

TEST_F(GpuScalers, NamedScalersGiveTheCpuDeviceBytes) {
  ASSERT_EQ(cu_initialized(), 1);
  std::uint32_t seed = 0;
  for (const Scaler scaler : {Scaler::kBilinear, Scaler::kBicubic24, Scaler::kBSpline}) {
    for (Frame f : kShapes) {
      f.scaler = scaler;
      SCOPED_TRACE("scaler " + std::to_string(static_cast<int>(scaler)) + ", " + f.name());
      const Result expected = reference(f, ++seed);
      ksim_clear_calls();
      const unsigned long long threads = ksim_threads_run();
      const Result got = run(f, seed);
      ASSERT_EQ(expected.status, 1);
      EXPECT_EQ(got.status, 1);
      const std::vector<std::string> made = calls();
      EXPECT_GE(std::count(made.begin(), made.end(), "cuLaunchKernel"), 2) << "the scaler and the converter";
      EXPECT_GE(ksim_threads_run() - threads, 2ull * f.dstW * f.dstH);
      ASSERT_EQ(got.bytes, expected.bytes);
    }
  }
}

// Each kernel of the module in a frame that runs it: a fault injected into
// that kernel alone fails the frame, so it ran on the stand-in; after
// cu_cleanup the frame gives the CPU device's bytes.
TEST_F(GpuScalers, EveryKernelRunsOnTheStandIn) {
  ASSERT_EQ(cu_initialized(), 1);
  const struct {
    const char* kernel;
    Frame frame;
    bool overlay;
  } cases[] = {
      {"cuda_img_scale_bilinear_texture", {Scaler::kBilinear, 4, 0, 20, 12, 0, 14, 9}, false},
      {"cuda_img_scale_bicubic_rgb24", {Scaler::kBicubic24, 3, 0, 20, 12, 0, 14, 9}, false},
      {"cuda_img_scale_cubic", {Scaler::kBSpline, 3, kNv12, 20, 12, 0, 30, 19}, false},
      {"cuda_img_scale_bicubic", {Scaler::kBicubic, 4, 0, 20, 12, 0, 30, 19}, false},
      {"kestrix_scale_true_cubic", {Scaler::kTrueCubic, 3, 0, 20, 12, 0, 30, 19}, false},
      {"cuda_img_scale_area", {Scaler::kArea, 4, 0, 20, 12, 0, 14, 9}, false},
      {"cuda_img_alpha", {Scaler::kArea, 4, 0, 20, 12, 0, 14, 9}, true},
      {"cuda_img_to_yuv", {Scaler::kArea, 3, 0, 20, 12, 0, 14, 9}, false},
      {"cuda_img_to_nv12", {Scaler::kArea, 3, kNv12, 20, 12, 0, 14, 9}, false},
  };
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kestrix::module::Kernel::kCount));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    const Result expected = reference(c.frame, 9, c.overlay);
    ASSERT_EQ(expected.status, 1);
    ksim_fault_kernel(c.kernel, 1);
    EXPECT_EQ(run(c.frame, 9, c.overlay).status, -1);
    EXPECT_NE(last_refusal().find(c.kernel), std::string::npos) << last_refusal();
    const Result got = run(c.frame, 9, c.overlay);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.bytes, expected.bytes);
  }
}

}  // namespace
