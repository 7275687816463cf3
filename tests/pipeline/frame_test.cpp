// Whole frames through cu_processing on the default CPU device: the choice
// of scaler and its arguments, the two output layouts, bottom-up sources,
// the overlay's place, and odd output sizes kept inside the caller's buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestrix/kernels/colour.h"
#include "kestrix/kestrix.h"
#include "kestrix/output_frame.h"
#include "tests/support/bytes.h"
#include "tests/support/frame.h"
#include "tests/support/kernel_harness.h"

namespace {

using kestrix::module::Kernel;
using kestrix::testing::Bytes;
using kestrix::testing::frame_bytes;
using kestrix::testing::KernelHarness;

constexpr int kI420 = KESTRIX_FORMAT_I420;
constexpr int kNv12 = KESTRIX_FORMAT_NV12;

struct Source {
  Bytes bytes;
  int w, h, bpp, stride;
};

// A w x h source of bpp-byte pixels, rows `stride` bytes apart with zero
// padding, byte k of pixel (x, y) = f(x, y, k).
template <class F>
Source make_source(int w, int h, int bpp, int stride, F f) {
  Source s{Bytes(static_cast<std::size_t>(stride * h), 0), w, h, bpp, stride};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < bpp; ++k)
        s.bytes[static_cast<std::size_t>(y * stride + x * bpp + k)] = static_cast<unsigned char>(f(x, y, k));
  return s;
}

int texture(int x, int y, int k) { return (x * 7 + y * 13 + k * 71 + ((x * y) % 17) * 9) % 256; }

Source textured(int w, int h, int bpp, int padding = 0) { return make_source(w, h, bpp, w * bpp + padding, texture); }

// Rows of the source in reverse memory order: the same picture stored bottom-up.
Source bottom_up(const Source& s) {
  Source r = s;
  for (int y = 0; y < s.h; ++y)
    std::memcpy(&r.bytes[static_cast<std::size_t>(y * s.stride)],
                &s.bytes[static_cast<std::size_t>((s.h - 1 - y) * s.stride)], static_cast<std::size_t>(s.stride));
  return r;
}

constexpr std::size_t kGuardBytes = 64;
constexpr unsigned char kGuard = 0xA5;

// One cu_processing call; returns the frame and checks the guard bytes after it.
Bytes process(const Source& s, int outFormat, int dstW, int dstH, bool bottomUp = false, int reserved = 0) {
  Bytes dst(frame_bytes(dstW, dstH) + kGuardBytes, kGuard);
  EXPECT_EQ(cu_processing(s.bpp == 4, outFormat, s.bytes.data(), s.w, bottomUp ? -s.h : s.h, s.stride, dst.data(), dstW,
                          dstH, reserved),
            1);
  for (std::size_t i = frame_bytes(dstW, dstH); i < dst.size(); ++i)
    EXPECT_EQ(dst[i], kGuard) << "byte " << i << " past the frame, " << dstW << "x" << dstH;
  dst.resize(frame_bytes(dstW, dstH));
  return dst;
}

// The source array the pipeline makes of s: each row's bytes past its pixels
// repeat the row's last pixel.
Bytes array_of(const Source& s) {
  Bytes a = s.bytes;
  const int rowBytes = s.w * s.bpp;
  for (int y = 0; y < s.h; ++y)
    for (int i = rowBytes; i < s.stride; ++i)
      a[static_cast<std::size_t>(y * s.stride + i)] =
          s.bytes[static_cast<std::size_t>(y * s.stride + rowBytes - s.bpp + (i - rowBytes) % s.bpp)];
  return a;
}

// The same frame built from the kernels one by one: the scaler the pipeline
// must pick, with the arguments it must pass, then the converter.
Bytes reference(const Source& s, int outFormat, int dstW, int dstH) {
  KernelHarness k;
  k.setSource(array_of(s), s.stride, s.h);
  unsigned char* working = k.buffer(static_cast<std::size_t>(dstW * dstH * 4));
  unsigned char* yuv = k.buffer(frame_bytes(dstW, dstH));
  const auto grid = KernelHarness::gridFor(dstW, dstH);
  const float fx = static_cast<float>(s.w) / static_cast<float>(dstW);
  const float fy = static_cast<float>(s.h) / static_cast<float>(dstH);
  if (s.w <= dstW && s.h <= dstH)
    EXPECT_TRUE(
        k.launch<Kernel::kScaleBicubic>(grid, KernelHarness::kBlock, s.w, s.h, working, dstW, dstH, dstW * 4, s.bpp));
  else
    EXPECT_TRUE(k.launch<Kernel::kScaleArea>(grid, KernelHarness::kBlock, s.w, s.h, working, dstW, dstH, dstW * 4, fx,
                                             fy, s.bpp));
  EXPECT_TRUE(k.launch_converter(outFormat == kNv12 ? Kernel::kToNv12 : Kernel::kToYuv, grid, KernelHarness::kBlock,
                                 working, dstW, dstH, dstW * 4, yuv));
  Bytes out(yuv, yuv + frame_bytes(dstW, dstH));
  // Bytes outside the planes of an odd frame are the pipeline's own, set on the host.
  kestrix::fill_uncovered_bytes(dstW, out.data(), dstH, kestrix::layout_for(outFormat));
  return out;
}

struct Plane {
  std::size_t offset, rowBytes, rows;
};

// The planes of a frame, w / 2 and h / 2 truncated.
std::vector<Plane> planes(int w, int h, int outFormat) {
  const std::size_t W = static_cast<std::size_t>(w), H = static_cast<std::size_t>(h);
  if (outFormat == kNv12) return {{0, W, H}, {W * H, W, H / 2}};
  return {{0, W, H}, {W * H, W / 2, H / 2}, {5 * W * H / 4, W / 2, H / 2}};
}

// Checks that b holds the rows of a in reverse order, plane by plane.
void expect_mirrored(const Bytes& a, const Bytes& b, int w, int h, int outFormat, const std::string& what) {
  ASSERT_EQ(a.size(), b.size());
  for (const Plane& p : planes(w, h, outFormat))
    for (std::size_t r = 0; r < p.rows; ++r)
      ASSERT_EQ(0, std::memcmp(&a[p.offset + r * p.rowBytes], &b[p.offset + (p.rows - 1 - r) * p.rowBytes], p.rowBytes))
          << what << ": plane at " << p.offset << ", row " << r;
}

// The cached source array keeps the pitch of the call that made it, so a
// 32-bit frame after a 24-bit one of the same sizes is refused until the
// buffers are released; each case starts from none.
void start_case() { cu_cleanup(); }

class Frame : public ::testing::Test {
 protected:
  void SetUp() override { cu_set_alpha_flag(0); }
  void TearDown() override {
    cu_set_alpha_flag(0);
    cu_cleanup();
  }
};

struct Sizes {
  int srcW, srcH, dstW, dstH;
  const char* kind;
};

const Sizes kSizes[] = {
    {16, 12, 16, 12, "same"},
    {10, 6, 32, 20, "enlarge"},
    {7, 5, 24, 17, "enlarge, odd"},
    {64, 36, 45, 25, "shrink"},
    {48, 32, 24, 16, "halve"},
    {40, 20, 20, 40, "mixed, fx 2 fy 0.5"},
    {12, 30, 36, 10, "mixed, fx 1/3 fy 3"},
    {33, 17, 33, 9, "fx 1 fy ~2"},
};

std::string describe(const Sizes& s, int bpp, int format) {
  return std::string(s.kind) + " " + std::to_string(s.srcW) + "x" + std::to_string(s.srcH) + " -> " +
         std::to_string(s.dstW) + "x" + std::to_string(s.dstH) + " bpp " + std::to_string(bpp) +
         (format == kNv12 ? " NV12" : " I420");
}

TEST_F(Frame, MatchesTheKernelsRunOneByOne) {
  for (const Sizes& sz : kSizes)
    for (int bpp : {3, 4})
      for (int format : {kI420, kNv12})
        for (int padding : {0, 5}) {
          start_case();
          const Source s = textured(sz.srcW, sz.srcH, bpp, padding);
          // Only the pixels of each row are uploaded, so the caller's padding
          // never reaches the array.
          Source noisy = s;
          for (int y = 0; y < s.h; ++y)
            for (int i = s.w * bpp; i < s.stride; ++i) noisy.bytes[static_cast<std::size_t>(y * s.stride + i)] = 0xFF;
          const Bytes expected = reference(s, format, sz.dstW, sz.dstH);
          ASSERT_EQ(process(noisy, format, sz.dstW, sz.dstH), expected)
              << describe(sz, bpp, format) << " padding " << padding;
          ASSERT_EQ(process(s, format, sz.dstW, sz.dstH), expected) << "second frame, cached buffers";
        }
}

TEST_F(Frame, I420AndNv12CarryTheSameSamples) {
  for (const Sizes& sz : kSizes)
    for (int bpp : {3, 4}) {
      start_case();
      const Source s = textured(sz.srcW, sz.srcH, bpp);
      const Bytes i420 = process(s, kI420, sz.dstW, sz.dstH);
      const Bytes nv12 = process(s, kNv12, sz.dstW, sz.dstH);
      const int w = sz.dstW, h = sz.dstH;
      const std::string what = describe(sz, bpp, kI420);
      ASSERT_EQ(0, std::memcmp(i420.data(), nv12.data(), static_cast<std::size_t>(w * h))) << what;
      for (int by = 0; by < h / 2; ++by)
        for (int bx = 0; bx < w / 2; ++bx) {
          ASSERT_EQ(i420[static_cast<std::size_t>(w * h + by * (w / 2) + bx)],
                    nv12[static_cast<std::size_t>(w * h + by * w + 2 * bx)])
              << what;
          ASSERT_EQ(i420[static_cast<std::size_t>(5 * w * h / 4 + by * (w / 2) + bx)],
                    nv12[static_cast<std::size_t>(w * h + by * w + 2 * bx + 1)])
              << what;
        }
    }
}

TEST_F(Frame, NegativeHeightGivesTheVerticalMirror) {
  for (const Sizes& sz : kSizes)
    for (int bpp : {3, 4})
      for (int format : {kI420, kNv12}) {
        start_case();
        const Source s = textured(sz.srcW, sz.srcH, bpp);
        expect_mirrored(process(s, format, sz.dstW, sz.dstH), process(s, format, sz.dstW, sz.dstH, true), sz.dstW,
                        sz.dstH, format, describe(sz, bpp, format));
      }
}

TEST_F(Frame, BottomUpFrameComesBackUpright) {
  // Scalers symmetric under a vertical flip (1:1 and exact halving) and even
  // output heights, so the chroma blocks pair the same rows either way.
  const Sizes symmetric[] = {{16, 12, 16, 12, "same"}, {48, 32, 24, 16, "halve"}, {20, 8, 10, 8, "halve across"}};
  for (const Sizes& sz : symmetric)
    for (int bpp : {3, 4})
      for (int format : {kI420, kNv12}) {
        start_case();
        const Source upright = textured(sz.srcW, sz.srcH, bpp);
        EXPECT_EQ(process(bottom_up(upright), format, sz.dstW, sz.dstH, true),
                  process(upright, format, sz.dstW, sz.dstH))
            << describe(sz, bpp, format);
      }
}

TEST_F(Frame, OverlayEndsOneRowAboveTheBottomEdge) {
  // An opaque 4 x 2 overlay on a black 16 x 16 frame at 1:1: memory row 0 is
  // red, row 1 blue; with a positive height the first covered row (13) takes
  // the last memory row.
  const Source black = make_source(16, 16, 4, 64, [](int, int, int k) { return k == 3 ? 255 : 0; });
  Bytes overlay(2 * 16);
  for (int x = 0; x < 4; ++x) {
    const unsigned char red[4] = {0, 0, 255, 255}, blue[4] = {255, 0, 0, 255};
    std::memcpy(&overlay[static_cast<std::size_t>(x * 4)], red, 4);
    std::memcpy(&overlay[static_cast<std::size_t>(16 + x * 4)], blue, 4);
  }
  ASSERT_EQ(cu_set_alpha(overlay.data(), 4, 2, 16), 1);
  cu_set_alpha_flag(1);
  using kestrix::kernels::cuda_rgb_to_y;
  const int background = cuda_rgb_to_y(6, 6, 6);  // the bicubic scaler's six levels
  for (int format : {kI420, kNv12}) {
    const Bytes f = process(black, format, 16, 16);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        int expected = background;
        if (x >= 12 && y == 13) expected = cuda_rgb_to_y(0, 0, 255);
        if (x >= 12 && y == 14) expected = cuda_rgb_to_y(255, 0, 0);
        ASSERT_EQ(f[static_cast<std::size_t>(y * 16 + x)], expected) << x << "," << y;
      }
  }
  cu_set_alpha_flag(0);
  const Bytes off = process(black, kI420, 16, 16);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(off[static_cast<std::size_t>(i)], background) << i;
}

TEST_F(Frame, OddOutputSizesStayInsideTheBuffer) {
  // process() checks the guard bytes after the frame.
  const int sizes[][2] = {{1, 1}, {3, 5}, {17, 9}, {15, 15}, {33, 2}, {2, 33}, {31, 17}};
  for (const auto& d : sizes)
    for (int bpp : {3, 4})
      for (int format : {kI420, kNv12})
        for (bool bottomUp : {false, true}) {
          for (const Source& s : {textured(20, 10, bpp), textured(2, 3, bpp)}) {
            start_case();
            const Bytes f = process(s, format, d[0], d[1], bottomUp);
            if (!bottomUp) {
              ASSERT_EQ(f, reference(s, format, d[0], d[1])) << d[0] << "x" << d[1];
            }
          }
        }
}

TEST_F(Frame, FormatCodesAndTheReservedArgument) {
  const Source s = textured(24, 14, 3);
  const Bytes i420 = process(s, kI420, 12, 8);
  for (int code : {10, 12, -1, 1}) EXPECT_EQ(process(s, code, 12, 8), i420) << code;
  EXPECT_NE(process(s, kNv12, 12, 8), i420);
  EXPECT_EQ(process(s, kI420, 12, 8, false, 0x7FFFFFFF), i420);
}

}  // namespace
