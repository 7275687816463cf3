// A frame's output depends only on that frame's arguments, never on what
// earlier frames of the same sizes left in the device buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kestrix/kestrix.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<unsigned char>(rng());
  return b;
}

Bytes convert(int bpp, int outFormat, const Bytes& src, int srcW, int srcH, int stride, int dstW, int dstH) {
  Bytes dst(static_cast<std::size_t>(dstW) * dstH * 3 / 2, 0xEE);
  EXPECT_EQ(cu_processing(bpp == 4, outFormat, src.data(), srcW, srcH, stride, dst.data(), dstW, dstH, 0), 1);
  return dst;
}

class OutputHistory : public ::testing::Test {
 protected:
  void SetUp() override { cu_cleanup(); }
  void TearDown() override { cu_cleanup(); }
};

// The array made for a 32-bit frame is 4*srcW wide; a 24-bit frame of the same
// sizes uploads 3*srcW bytes per row, and the bicubic scaler reads past them at
// the right edge. Those bytes must read as zero, as in a fresh array.
TEST_F(OutputHistory, NarrowerRowsAfterWiderOnesMatchAFreshArray) {
  const int srcW = 37, srcH = 9, stride = 4 * srcW, dstW = 80, dstH = 20;
  const Bytes wide = random_bytes(static_cast<std::size_t>(stride) * srcH, 1);
  const Bytes narrow = random_bytes(static_cast<std::size_t>(stride) * srcH, 2);
  for (int format : {KESTRIX_FORMAT_I420, KESTRIX_FORMAT_NV12}) {
    cu_cleanup();
    const Bytes fresh = convert(3, format, narrow, srcW, srcH, stride, dstW, dstH);
    cu_cleanup();
    convert(4, format, wide, srcW, srcH, stride, dstW, dstH);
    EXPECT_EQ(convert(3, format, narrow, srcW, srcH, stride, dstW, dstH), fresh) << "format " << format;
    // And back: the wider frame again gives its own bytes.
    cu_cleanup();
    const Bytes wideFresh = convert(4, format, wide, srcW, srcH, stride, dstW, dstH);
    convert(3, format, narrow, srcW, srcH, stride, dstW, dstH);
    EXPECT_EQ(convert(4, format, wide, srcW, srcH, stride, dstW, dstH), wideFresh) << "format " << format;
  }
}

// Odd output sizes leave bytes that no plane covers; they are 128 whatever the
// previous frame's layout put in the device frame.
TEST_F(OutputHistory, UncoveredBytesOfOddFramesAreNeutral) {
  const int srcW = 20, srcH = 14;
  const Bytes src = random_bytes(static_cast<std::size_t>(srcW) * 3 * srcH, 3);
  const struct {
    int w, h;
  } sizes[] = {{5, 4}, {4, 5}, {7, 7}, {1, 1}, {33, 17}};
  for (const auto& s : sizes) {
    for (int format : {KESTRIX_FORMAT_I420, KESTRIX_FORMAT_NV12}) {
      const int other = format == KESTRIX_FORMAT_NV12 ? KESTRIX_FORMAT_I420 : KESTRIX_FORMAT_NV12;
      cu_cleanup();
      const Bytes fresh = convert(3, format, src, srcW, srcH, srcW * 3, s.w, s.h);
      convert(3, other, src, srcW, srcH, srcW * 3, s.w, s.h);
      const Bytes after = convert(3, format, src, srcW, srcH, srcW * 3, s.w, s.h);
      EXPECT_EQ(after, fresh) << s.w << "x" << s.h << " format " << format;

      const std::size_t wh = static_cast<std::size_t>(s.w) * s.h, cw = s.w / 2, ch = s.h / 2;
      std::vector<std::size_t> uncovered;
      if (format == KESTRIX_FORMAT_NV12) {
        for (std::size_t r = 0; r < ch && (s.w & 1); ++r) uncovered.push_back(wh + r * s.w + s.w - 1);
        for (std::size_t i = wh + ch * s.w; i < fresh.size(); ++i) uncovered.push_back(i);
      } else {
        for (std::size_t i = wh + cw * ch; i < wh + wh / 4; ++i) uncovered.push_back(i);
        for (std::size_t i = wh + wh / 4 + cw * ch; i < fresh.size(); ++i) uncovered.push_back(i);
      }
      for (std::size_t i : uncovered) EXPECT_EQ(fresh[i], 128) << s.w << "x" << s.h << " byte " << i;
    }
  }
}

}  // namespace
