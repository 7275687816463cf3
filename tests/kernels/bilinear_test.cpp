// The bilinear texture scaler against exact output bytes: positions without a
// half-pixel offset and a (srcW - 1) / dstW ratio, the rounding order of the
// four products, truncation, and pixels outside the output left alone.
// Each test runs on the kernel body and on the fast path (EachImplementation).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kestrix/kernels/scale_bilinear.h"
#include "tests/support/bytes.h"
#include "tests/support/kernel_harness.h"

namespace {

using kestrix::module::Kernel;
using kestrix::testing::Bytes;
using kestrix::testing::KernelHarness;
using kestrix::testing::random_bytes;

constexpr unsigned char kUntouched = 0x5A;

// Runs the kernel on a source array of srcW 3-byte pixels per row (rows packed
// 3 * srcW apart) and returns the working image, rows `dstStride` apart.
Bytes scale(KernelHarness& k, const Bytes& source, int srcW, int srcH, int dstW, int dstH, int dstStride = 0,
            int srcStride = 0) {
  if (dstStride == 0) dstStride = dstW * 4;
  k.setSource(source, 3 * srcW, srcH);
  const std::size_t bytes = static_cast<std::size_t>(dstStride) * static_cast<std::size_t>(dstH);
  unsigned char* image = k.buffer(bytes, kUntouched);
  EXPECT_TRUE(k.launch<Kernel::kScaleBilinearTexture>(KernelHarness::gridFor(dstW, dstH), KernelHarness::kBlock, srcW,
                                                      srcH, srcStride, image, dstW, dstH, dstStride));
  EXPECT_TRUE(k.guards_intact());
  return Bytes(image, image + bytes);
}

// The channel value written out step by step, for comparison on many sizes.
int reference_channel(const Bytes& src, int srcW, int srcH, int dstW, int dstH, int x, int y, int ch) {
  const float fx = static_cast<float>(srcW - 1) / static_cast<float>(dstW);
  const float fy = static_cast<float>(srcH - 1) / static_cast<float>(dstH);
  const float sx = fx * static_cast<float>(x), sy = fy * static_cast<float>(y);
  const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
  const float tx = sx - static_cast<float>(ix), ty = sy - static_cast<float>(iy);
  auto at = [&](int col, int row) {
    col = std::min(col, 3 * srcW - 1);
    row = std::min(row, srcH - 1);
    return static_cast<float>(src[static_cast<std::size_t>(row) * 3 * srcW + col]);
  };
  const float tl = at(3 * ix + ch, iy), tr = at(3 * ix + 3 + ch, iy);
  const float bl = at(3 * ix + ch, iy + 1), br = at(3 * ix + 3 + ch, iy + 1);
  float sum = std::fma(tl * (1.0f - tx), 1.0f - ty, tr * tx * (1.0f - ty));
  sum = std::fma(bl * ty, 1.0f - tx, sum);
  sum = std::fma(br, tx * ty, sum);
  const int v = static_cast<int>(sum);
  return v < 0 ? 0 : (v > 255 ? 255 : v);
}

KX_EACH_IMPLEMENTATION(BilinearScaler);

TEST_P(BilinearScaler, TwoByTwoEnlargedFourTimes) {
  KernelHarness k;
  // Channel 0 carries the worked numbers; channels 1 and 2 must stay apart.
  const Bytes source = {10, 0, 200, 110, 100, 200, 50, 0, 0, 150, 100, 0};
  const Bytes out = scale(k, source, 2, 2, 4, 4);
  const int row0[4] = {10, 35, 60, 85};
  const int row3[4] = {40, 65, 90, 115};
  const int green0[4] = {0, 25, 50, 75};  // 0 -> 100 along the top row
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(KernelHarness::channel(out.data(), 16, x, 0, 0), row0[x]) << x;
    EXPECT_EQ(KernelHarness::channel(out.data(), 16, x, 3, 0), row3[x]) << x;
    EXPECT_EQ(KernelHarness::channel(out.data(), 16, x, 0, 1), green0[x]) << x;
    EXPECT_EQ(KernelHarness::channel(out.data(), 16, x, 0, 2), 200) << x;
    for (int y = 0; y < 4; ++y) EXPECT_EQ(KernelHarness::channel(out.data(), 16, x, y, 3), 255);
  }
}

TEST_P(BilinearScaler, FirstOutputPixelCopiesTheFirstSourcePixel) {
  std::mt19937 rng(7);
  const int sizes[][4] = {{2, 2, 4, 4}, {5, 3, 2, 2}, {16, 9, 33, 17}, {1, 1, 3, 3}, {40, 30, 7, 5}};
  for (const auto& s : sizes) {
    KernelHarness k;
    const Bytes source = random_bytes(rng, static_cast<std::size_t>(3 * s[0] * s[1]));
    const Bytes out = scale(k, source, s[0], s[1], s[2], s[3]);
    const Bytes expected = {source[0], source[1], source[2], 255};
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), expected) << s[0] << "x" << s[1] << " -> " << s[2] << "x" << s[3];
  }
}

// A ramp 0, 40, 80, 120 read at 0, 0.75, 1.5 and 2.25 gives 0, 30, 60, 90; a
// copy would give the ramp back.
TEST_P(BilinearScaler, EqualSizesSampleAtThreeQuarterSteps) {
  KernelHarness k;
  Bytes source;
  for (int v : {0, 40, 80, 120}) source.insert(source.end(), {static_cast<unsigned char>(v), 0, 0});
  const Bytes out = scale(k, source, 4, 1, 4, 1);
  const int expected[4] = {0, 30, 60, 90};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(KernelHarness::channel(out.data(), 16, x, 0, 0), expected[x]) << x;
}

// The four products of 255 can sum to just under 255, which truncates to 254.
TEST_P(BilinearScaler, UniformWhiteCanLoseALevel) {
  KernelHarness k;
  const int srcW = 7, srcH = 5, dstW = 13, dstH = 11;
  const Bytes source(3 * srcW * srcH, 255);
  const Bytes out = scale(k, source, srcW, srcH, dstW, dstH);
  int lost = 0;
  for (int y = 0; y < dstH; ++y)
    for (int x = 0; x < dstW; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        const int v = KernelHarness::channel(out.data(), dstW * 4, x, y, ch);
        ASSERT_TRUE(v == 254 || v == 255) << x << "," << y;
        EXPECT_EQ(v, reference_channel(source, srcW, srcH, dstW, dstH, x, y, ch)) << x << "," << y;
        lost += v == 254;
      }
  EXPECT_GT(lost, 0);
  EXPECT_EQ(KernelHarness::channel(out.data(), dstW * 4, 0, 0, 0), 255);  // whole weights keep 255
}

TEST_P(BilinearScaler, MatchesTheStepByStepValueOnRandomFrames) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> size(1, 40);
  for (int round = 0; round < 30; ++round) {
    const int srcW = size(rng), srcH = size(rng), dstW = size(rng), dstH = size(rng);
    KernelHarness k;
    const Bytes source = random_bytes(rng, static_cast<std::size_t>(3 * srcW * srcH));
    const Bytes out = scale(k, source, srcW, srcH, dstW, dstH);
    for (int y = 0; y < dstH; ++y)
      for (int x = 0; x < dstW; ++x)
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_EQ(KernelHarness::channel(out.data(), dstW * 4, x, y, ch),
                    reference_channel(source, srcW, srcH, dstW, dstH, x, y, ch))
              << "seed " << seed << ": " << srcW << "x" << srcH << " -> " << dstW << "x" << dstH << " at " << x << ","
              << y << " ch " << ch;
  }
}

TEST_P(BilinearScaler, SourceStrideHasNoEffect) {
  std::mt19937 rng(11);
  const Bytes source = random_bytes(rng, 3 * 9 * 7);
  KernelHarness k;
  const Bytes base = scale(k, source, 9, 7, 20, 15, 0, 27);
  for (int stride : {0, -1, 1, 28, 4096, 0x7FFFFFFF})
    EXPECT_EQ(scale(k, source, 9, 7, 20, 15, 0, stride), base) << stride;
}

// The grid overhangs a 17 x 18 output and the rows are padded: nothing but the
// output pixels may change.
TEST_P(BilinearScaler, WritesOnlyTheOutputPixels) {
  std::mt19937 rng(3);
  KernelHarness k;
  const int dstW = 17, dstH = 18, stride = dstW * 4 + 12;
  const Bytes out = scale(k, random_bytes(rng, 3 * 5 * 4), 5, 4, dstW, dstH, stride);
  for (int y = 0; y < dstH; ++y)
    for (int b = dstW * 4; b < stride; ++b) ASSERT_EQ(out[static_cast<std::size_t>(y) * stride + b], kUntouched);
  for (int y = 0; y < dstH; ++y)
    for (int x = 0; x < dstW; ++x) ASSERT_EQ(KernelHarness::channel(out.data(), stride, x, y, 3), 255);
}

}  // namespace
