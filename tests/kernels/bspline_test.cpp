// The B-spline scaler and its weight functions against exact values: the
// weights at t = 0 and 0.5, the ratio-1 blend, byte-clamped edges, the
// truncation that loses a level, and negative output heights.
// Each scaler test runs on the kernel body and on the fast path
// (EachImplementation); the weight functions are plain functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kestrix/kernels/scale_bspline.h"
#include "tests/support/bytes.h"
#include "tests/support/kernel_harness.h"

namespace {

using kestrix::module::Kernel;
using kestrix::testing::KernelHarness;
using namespace kestrix::kernels;
using kestrix::testing::Bytes;

constexpr unsigned char kUntouched = 0x5A;

struct Launch {
  int srcW, srcH, dstW, dstH;
  float fx, fy;
  int dstStride = 0;  // dstW * 4 when 0
  int srcStride = 0;
};

// Runs the kernel on a source array `width` bytes wide and returns |dstH| rows
// of the working image.
Bytes scale(KernelHarness& k, const Bytes& source, int width, const Launch& l) {
  const int stride = l.dstStride != 0 ? l.dstStride : l.dstW * 4;
  const int rows = l.dstH < 0 ? -l.dstH : l.dstH;
  k.setSource(source, width, l.srcH);
  const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(rows);
  unsigned char* image = k.buffer(bytes, kUntouched);
  EXPECT_TRUE(k.launch<Kernel::kScaleCubic>(KernelHarness::gridFor(l.dstW, rows), KernelHarness::kBlock, l.srcW, l.srcH,
                                            l.srcStride, image, l.dstW, l.dstH, stride, l.fx, l.fy));
  EXPECT_TRUE(k.guards_intact());
  return Bytes(image, image + bytes);
}

Launch one_to_one(int w, int h) { return Launch{w, h, w, h, 1.0f, 1.0f}; }

// The filter written out from its definition, for comparison on many frames.
namespace reference {
const float kSixth = 0x1.555556p-3f;
float b0(float t) { return std::fma(std::fma(3.0f - t, t, -3.0f), t, 1.0f) * kSixth; }
float b1(float t) { return std::fma(t * t, std::fma(t, 3.0f, -6.0f), 4.0f) * kSixth; }
float b2(float t) { return std::fma(std::fma(std::fma(t, -3.0f, 3.0f), t, 3.0f), t, 1.0f) * kSixth; }
float b3(float t) { return t * t * t * kSixth; }
float filter(float t, const float p[4]) {
  float r = b1(t) * p[1];
  r = std::fma(b0(t), p[0], r);
  r = std::fma(b2(t), p[2], r);
  return std::fma(b3(t), p[3], r);
}
int channel(const Bytes& src, int width, int rows, int x, int y, float fx, float fy, int ch) {
  const float px = std::fma(static_cast<float>(x) + 0.5f, fx, -0.5f) - 0.5f;
  const float py = std::fma(static_cast<float>(y) + 0.5f, fy, -0.5f) - 0.5f;
  const float ix = std::floor(px), iy = std::floor(py);
  float rowValue[4];
  for (int j = 0; j < 4; ++j) {
    const int row = std::clamp(static_cast<int>(iy) - 1 + j, 0, rows - 1);
    float p[4];
    for (int i = 0; i < 4; ++i) {
      const int col = std::clamp(3 * (static_cast<int>(ix) - 1 + i) + ch, 0, width - 1);
      p[i] = src[static_cast<std::size_t>(row) * width + col];
    }
    rowValue[j] = filter(px - ix, p);
  }
  return std::clamp(static_cast<int>(filter(py - iy, rowValue)), 0, 255);
}
}  // namespace reference

TEST(BSplineWeights, AtZeroAndOneHalf) {
  const float sixth = 0x1.555556p-3f;
  // t = 0: 1/6, 2/3, 1/6, 0; the first and third are the float 1/6 itself.
  EXPECT_EQ(w0(0.0f), sixth);
  EXPECT_EQ(w1(0.0f), 4.0f * sixth);
  EXPECT_EQ(w2(0.0f), sixth);
  EXPECT_EQ(w3(0.0f), 0.0f);
  // t = 0.5: 1/48, 23/48, 23/48, 1/48, symmetric to the last bit.
  EXPECT_EQ(w0(0.5f), sixth / 8.0f);
  EXPECT_EQ(w3(0.5f), w0(0.5f));
  EXPECT_EQ(w2(0.5f), w1(0.5f));
  EXPECT_NEAR(w1(0.5f), 23.0 / 48.0, 3e-8);
  // t = 1 continues the next cell's t = 0.
  EXPECT_EQ(w0(1.0f), 0.0f);
  EXPECT_EQ(w1(1.0f), sixth);
  EXPECT_EQ(w3(1.0f), sixth);
}

TEST(BSplineWeights, NeverNegativeAndSumCloseToOne) {
  for (int i = 0; i <= 1024; ++i) {
    const float t = static_cast<float>(i) / 1024.0f;
    const float w[4] = {w0(t), w1(t), w2(t), w3(t)};
    for (float v : w) ASSERT_GE(v, 0.0f) << t;
    ASSERT_NEAR(static_cast<double>(w[0]) + w[1] + w[2] + w[3], 1.0, 1e-6) << t;
  }
}

TEST(BSplineWeights, FilterWeighsTheFourSamples) {
  // One sample at a time picks out its weight; w1 x p1 is formed first.
  EXPECT_EQ(cubicFilter(0.5f, 48.0f, 0.0f, 0.0f, 0.0f), fmul(w0(0.5f), 48.0f));
  EXPECT_EQ(cubicFilter(0.5f, 0.0f, 48.0f, 0.0f, 0.0f), fmul(w1(0.5f), 48.0f));
  EXPECT_EQ(cubicFilter(0.25f, 0.0f, 0.0f, 0.0f, 96.0f), fmul(w3(0.25f), 96.0f));
  EXPECT_NEAR(cubicFilter(0.0f, 6.0f, 6.0f, 6.0f, 6.0f), 6.0, 1e-5);
}

// At ratio 1 every output blends source columns x - 2 .. x + 1 with 1/48,
// 23/48, 23/48, 1/48: an impulse of 240 at pixel 3 spreads to 5, 115, 115, 5.
KX_EACH_IMPLEMENTATION(BSplineScaler);

TEST_P(BSplineScaler, ImpulseAtRatioOne) {
  KernelHarness k;
  Bytes source(3 * 8, 0);
  source[3 * 3] = 240;
  const Bytes out = scale(k, source, 24, one_to_one(8, 1));
  const int expected[8] = {0, 0, 5, 115, 115, 5, 0, 0};
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(KernelHarness::channel(out.data(), 32, x, 0, 0), expected[x]) << x;
    EXPECT_EQ(KernelHarness::channel(out.data(), 32, x, 0, 1), 0) << x;
    EXPECT_EQ(KernelHarness::channel(out.data(), 32, x, 0, 2), 0) << x;
    EXPECT_EQ(KernelHarness::channel(out.data(), 32, x, 0, 3), 255) << x;
  }
}

// A row of exactly 12 bytes: left of it every channel reads byte 0, right of
// it byte 11.
TEST_P(BSplineScaler, EdgesClampOnByteColumns) {
  KernelHarness k;
  Bytes source;
  for (int i = 0; i < 4; ++i) source.insert(source.end(), {10, 100, 200});
  const Bytes out = scale(k, source, 12, one_to_one(4, 1));
  const Bytes expected = {10, 55, 105, 255, 10, 98, 196, 255, 10, 100, 200, 255, 13, 102, 200, 255};
  EXPECT_EQ(out, expected);
}

// The float weights can sum to just under 1 and the result is truncated: 11
// pixels, all in row 7, lose a level.
TEST_P(BSplineScaler, UniformSourceLosesALevelInOneRow) {
  KernelHarness k;
  const Bytes source(3 * 20 * 20, 128);
  const Launch l{20, 20, 13, 11, 20.0f / 13.0f, 20.0f / 11.0f};
  const Bytes out = scale(k, source, 60, l);
  int lost = 0;
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 13; ++x) {
      const int v = KernelHarness::channel(out.data(), 52, x, y, 0);
      for (int ch = 1; ch < 3; ++ch) ASSERT_EQ(KernelHarness::channel(out.data(), 52, x, y, ch), v) << x << "," << y;
      ASSERT_EQ(KernelHarness::channel(out.data(), 52, x, y, 3), 255);
      if (v == 127) {
        ++lost;
        EXPECT_EQ(y, 7) << x;
      } else {
        EXPECT_EQ(v, 128) << x << "," << y;
      }
    }
  EXPECT_EQ(lost, 11);
  EXPECT_EQ(KernelHarness::channel(out.data(), 52, 0, 7, 0), 127);
}

void expect_definition(const Bytes& source, int width, const Launch& l, const char* what) {
  KernelHarness k;
  const Bytes out = scale(k, source, width, l);
  for (int y = 0; y < l.dstH; ++y)
    for (int x = 0; x < l.dstW; ++x)
      for (int ch = 0; ch < 3; ++ch)
        ASSERT_EQ(KernelHarness::channel(out.data(), l.dstW * 4, x, y, ch),
                  reference::channel(source, width, l.srcH, x, y, l.fx, l.fy, ch))
            << what << ": " << l.srcW << "x" << l.srcH << " -> " << l.dstW << "x" << l.dstH << " at " << x << "," << y
            << " ch " << ch;
}

// Uniform frames put the channel values right next to a whole number, where
// any other rounding order or fusing of the steps changes the truncated byte.
TEST_P(BSplineScaler, MatchesTheDefinitionOnUniformFrames) {
  for (int level : {1, 2, 128, 255})
    for (int src = 1; src <= 5; ++src)
      for (int dst = 1; dst <= 20; ++dst) {
        const Launch l{src, src, dst, dst, static_cast<float>(src) / dst, static_cast<float>(src) / dst};
        expect_definition(Bytes(static_cast<std::size_t>(3 * src * src), static_cast<unsigned char>(level)), 3 * src, l,
                          "uniform");
        if (::testing::Test::HasFatalFailure()) return;
      }
}

// Random frames cover the taps and the clamps at every position.
TEST_P(BSplineScaler, MatchesTheDefinitionOnRandomFrames) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> size(1, 24), level(0, 3);
  const unsigned char levels[4] = {0, 128, 255, 64};
  for (int round = 0; round < 60; ++round) {
    const int srcW = size(rng), srcH = size(rng), dstW = size(rng), dstH = size(rng);
    const int width = 3 * srcW + (round % 3 == 0 ? 5 : 0);  // some arrays wider than the pixels
    Bytes source(static_cast<std::size_t>(width) * srcH);
    for (auto& b : source) b = levels[level(rng)];
    const Launch l{srcW, srcH, dstW, dstH, static_cast<float>(srcW) / dstW, static_cast<float>(srcH) / dstH};
    const std::string what = "seed " + std::to_string(seed);
    expect_definition(source, width, l, what.c_str());
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A negative height writes |dstH| rows, top to bottom like the positive one.
TEST_P(BSplineScaler, NegativeHeightWritesItsMagnitude) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes source(3 * 6 * 5);
  for (auto& b : source) b = static_cast<unsigned char>(byte(rng));
  KernelHarness k;
  const Launch up{6, 5, 9, 19, 6.0f / 9.0f, 5.0f / 19.0f};
  Launch down = up;
  down.dstH = -19;
  const Bytes positive = scale(k, source, 18, up);
  const Bytes negative = scale(k, source, 18, down);
  EXPECT_EQ(negative, positive);
  for (int y = 0; y < 19; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(KernelHarness::channel(negative.data(), 36, x, y, 3), 255) << x << "," << y;
}

TEST_P(BSplineScaler, SourceSizesAndStrideHaveNoEffect) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes source(3 * 7 * 4);
  for (auto& b : source) b = static_cast<unsigned char>(byte(rng));
  KernelHarness k;
  const Launch base{7, 4, 11, 6, 7.0f / 11.0f, 4.0f / 6.0f};
  const Bytes expected = scale(k, source, 21, base);
  for (int stride : {0, -3, 21, 1 << 20}) {
    Launch l = base;
    l.srcStride = stride;
    l.srcW = stride;  // the ratios are the caller's; the sizes are not read
    EXPECT_EQ(scale(k, source, 21, l), expected) << stride;
  }
}

// The grid overhangs a 17 x 3 output and rows are padded: only the output
// pixels change.
TEST_P(BSplineScaler, WritesOnlyTheOutputPixels) {
  KernelHarness k;
  Launch l{4, 2, 17, 3, 4.0f / 17.0f, 2.0f / 3.0f};
  l.dstStride = 17 * 4 + 8;
  const Bytes out = scale(k, Bytes(3 * 4 * 2, 77), 12, l);
  for (int y = 0; y < 3; ++y) {
    for (int b = 17 * 4; b < l.dstStride; ++b)
      ASSERT_EQ(out[static_cast<std::size_t>(y) * l.dstStride + b], kUntouched);
    for (int x = 0; x < 17; ++x) ASSERT_EQ(KernelHarness::channel(out.data(), l.dstStride, x, y, 3), 255);
  }
}

}  // namespace
