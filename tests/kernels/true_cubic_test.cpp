// The level-true cubic: the bicubic's interpolation rounded to the nearest
// level, with taps beyond the frame repeating its edge pixels.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kestrix/kernels/scale_true_cubic.h"
#include "tests/support/bytes.h"
#include "tests/support/kernel_harness.h"

namespace {

using kestrix::module::Kernel;
using kestrix::testing::Bytes;
using kestrix::testing::KernelHarness;
using kestrix::testing::random_bytes;

// Runs kernel K on `source` (an array `width` bytes wide, srcH rows) and
// returns the dstW x dstH working image, rows dstW * 4 apart.
template <Kernel K>
Bytes scale(KernelHarness& k, const Bytes& source, int width, int srcW, int srcH, int dstW, int dstH, int bpp) {
  k.setSource(source, width, srcH);
  const std::size_t bytes = static_cast<std::size_t>(dstW) * static_cast<std::size_t>(dstH) * 4;
  unsigned char* image = k.buffer(bytes, 0x5A);
  EXPECT_TRUE(k.launch<K>(KernelHarness::gridFor(dstW, dstH), KernelHarness::kBlock, srcW, srcH, image, dstW, dstH,
                          dstW * 4, bpp));
  EXPECT_TRUE(k.guards_intact());
  return Bytes(image, image + bytes);
}

KX_EACH_IMPLEMENTATION(TrueCubicScaler);

TEST_P(TrueCubicScaler, OneToOneKeepsEveryChannel) {
  for (int bpp : {3, 4}) {
    KernelHarness k;
    const int w = 7, h = 5, width = w * bpp + 3;
    const Bytes source = random_bytes(static_cast<std::size_t>(width) * h, 11u + bpp);
    const Bytes out = scale<Kernel::kScaleTrueCubic>(k, source, width, w, h, w, h, bpp);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(KernelHarness::channel(out.data(), w * 4, x, y, c), source[y * width + x * bpp + c])
              << "bpp " << bpp << " at " << x << "," << y << " channel " << c;
        ASSERT_EQ(KernelHarness::channel(out.data(), w * 4, x, y, 3), 255);
      }
  }
}

// Flat areas keep their level whatever the ratio, black and white included,
// and nothing beyond the pixels shows through at the right edge: each channel
// differs from its neighbours and the array's padding is bright.
TEST_P(TrueCubicScaler, FlatFramesKeepTheirLevelsToTheEdges) {
  const unsigned char pixel[4] = {0, 128, 255, 40};
  for (int bpp : {3, 4}) {
    for (auto [w, h, dstW, dstH] : {std::array{3, 2, 7, 5}, std::array{4, 4, 9, 13}, std::array{5, 3, 5, 3}}) {
      KernelHarness k;
      const int width = w * bpp + 5;
      Bytes source(static_cast<std::size_t>(width) * h, 250);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int c = 0; c < bpp; ++c) source[y * width + x * bpp + c] = pixel[c];
      const Bytes out = scale<Kernel::kScaleTrueCubic>(k, source, width, w, h, dstW, dstH, bpp);
      for (int y = 0; y < dstH; ++y)
        for (int x = 0; x < dstW; ++x)
          for (int c = 0; c < 3; ++c)
            ASSERT_EQ(KernelHarness::channel(out.data(), dstW * 4, x, y, c), pixel[c])
                << "bpp " << bpp << " " << w << "x" << h << " to " << dstW << "x" << dstH << " at " << x << "," << y
                << " channel " << c;
    }
  }
}

// Where every tap lies inside the frame the interpolated value is the
// bicubic's: that kernel truncates and adds six, this one rounds, so each
// channel is the bicubic's less six or less five.
TEST_P(TrueCubicScaler, InteriorIsTheBicubicRounded) {
  for (int bpp : {3, 4}) {
    KernelHarness k;
    const int w = 12, h = 10, dstW = 29, dstH = 23, width = w * bpp;
    const Bytes source = random_bytes(static_cast<std::size_t>(width) * h, 5u + bpp);
    const Bytes rounded = scale<Kernel::kScaleTrueCubic>(k, source, width, w, h, dstW, dstH, bpp);
    const Bytes lifted = scale<Kernel::kScaleBicubic>(k, source, width, w, h, dstW, dstH, bpp);
    int interior = 0;
    for (int y = 0; y < dstH; ++y) {
      const auto py = kestrix::kernels::cubic_position(static_cast<float>(h) / dstH, y);
      for (int x = 0; x < dstW; ++x) {
        const auto px = kestrix::kernels::cubic_position(static_cast<float>(w) / dstW, x);
        if (px.whole < 1 || px.whole + 2 >= w || py.whole < 1 || py.whole + 2 >= h) continue;
        ++interior;
        for (int c = 0; c < 3; ++c) {
          const int a = KernelHarness::channel(rounded.data(), dstW * 4, x, y, c);
          const int b = KernelHarness::channel(lifted.data(), dstW * 4, x, y, c);
          // Lifted values clamp at 255, and below six they hide how far below zero the value fell.
          if (b == 255 || b < 6) continue;
          ASSERT_TRUE(a == b - 6 || a == b - 5) << "bpp " << bpp << " at " << x << "," << y << ": " << a << " vs " << b;
        }
      }
    }
    EXPECT_GT(interior, 200);
  }
}

}  // namespace
