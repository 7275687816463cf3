// A frame's output depends only on that frame's arguments, never on what
// earlier frames of the same sizes left in the device buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kestrix/kestrix.h"
#include "tests/support/bytes.h"

namespace {

using kestrix::testing::Bytes;
using kestrix::testing::random_bytes;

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
// the right edge. Those bytes must be this frame's own, as in a fresh array.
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

// A frame's pixels laid out `stride` bytes apart, padding 0xEE.
Bytes relaid(const Bytes& src, int rowBytes, int rows, int from, int to) {
  Bytes out(static_cast<std::size_t>(to) * rows, 0xEE);
  for (int y = 0; y < rows; ++y)
    std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(y) * from, rowBytes,
                out.begin() + static_cast<std::ptrdiff_t>(y) * to);
  return out;
}

// What the README promises: the first frame of a set of sizes makes the source
// array one srcStride wide, and every later frame of those sizes gives what it
// gives on fresh buffers laid out at that width. So it gives what it gives
// alone when its stride is that width, or when both leave room for the
// scaler's taps past its rows; otherwise a widened frame's right edge differs.
TEST_F(OutputHistory, LaterFramesMatchFreshBuffersOfTheFirstFramesPitch) {
  const struct {
    int srcW, srcH, dstW, dstH;
    bool widens;  // at 1:1 the taps past the row weigh nothing
  } sizes[] = {{13, 7, 40, 20, true}, {9, 9, 9, 9, false}, {20, 9, 12, 30, false}, {37, 15, 16, 8, false}};
  uint32_t seed = 10;
  for (const auto& sz : sizes) {
    for (int firstBpp : {3, 4}) {
      for (int firstPad : {0, 1, 5, 2 * firstBpp, 2 * firstBpp + 9}) {
        const int width = firstBpp * sz.srcW + firstPad;
        for (int bpp : {3, 4}) {
          const int rowBytes = bpp * sz.srcW;
          for (int pad : {0, 7, 2 * bpp}) {
            const int stride = rowBytes + pad;
            SCOPED_TRACE(std::to_string(sz.srcW) + "x" + std::to_string(sz.srcH) + " -> " + std::to_string(sz.dstW) +
                         "x" + std::to_string(sz.dstH) + ", first " + std::to_string(firstBpp) + "-byte stride " +
                         std::to_string(width) + ", then " + std::to_string(bpp) + "-byte stride " +
                         std::to_string(stride));
            const Bytes first = random_bytes(static_cast<std::size_t>(width) * sz.srcH, seed++);
            const Bytes later = random_bytes(static_cast<std::size_t>(stride) * sz.srcH, seed++);
            cu_cleanup();
            Bytes dst(static_cast<std::size_t>(sz.dstW) * sz.dstH * 3 / 2);
            ASSERT_EQ(
                cu_processing(firstBpp == 4, 0, first.data(), sz.srcW, sz.srcH, width, dst.data(), sz.dstW, sz.dstH, 0),
                1);
            if (rowBytes > width) {
              // Rows wider than the array: refused until the sizes change.
              EXPECT_EQ(
                  cu_processing(bpp == 4, 0, later.data(), sz.srcW, sz.srcH, stride, dst.data(), sz.dstW, sz.dstH, 0),
                  -1);
              continue;
            }
            const Bytes after = convert(bpp, 0, later, sz.srcW, sz.srcH, stride, sz.dstW, sz.dstH);
            cu_cleanup();
            const Bytes atWidth = relaid(later, rowBytes, sz.srcH, stride, width);
            EXPECT_EQ(after, convert(bpp, 0, atWidth, sz.srcW, sz.srcH, width, sz.dstW, sz.dstH));
            cu_cleanup();
            const Bytes alone = convert(bpp, 0, later, sz.srcW, sz.srcH, stride, sz.dstW, sz.dstH);
            // The furthest tap is byte 2 of the second pixel past the row.
            const auto roomy = [&](int pitch) { return pitch >= bpp * (sz.srcW + 1) + 3; };
            if (width == stride || !sz.widens || (roomy(width) && roomy(stride))) {
              EXPECT_EQ(after, alone);
            } else if (roomy(width) != roomy(stride)) {
              EXPECT_NE(after, alone) << "one array's right-edge taps clamp onto its last byte";
            }
          }
        }
      }
    }
  }
}

// Odd output sizes leave bytes that no plane covers; they are 128 whatever the
// previous frame's layout put in the device frame.
TEST_F(OutputHistory, UncoveredBytesOfOddFramesAreNeutral) {
  const int srcW = 20, srcH = 14;
  const Bytes src = random_bytes(static_cast<std::size_t>(srcW) * 3 * srcH, 3);
  const struct { int w, h; } sizes[] = {{5, 4}, {4, 5}, {7, 7}, {1, 1}, {33, 17}};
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
