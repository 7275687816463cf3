// The 24-bit bicubic scaler: its own exact bytes, and identity with the
// general bicubic scaler at bpp 3 on random frames and ratios.
// Each test runs on the kernel bodies and on the fast paths (EachImplementation).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/kernels/scale_bicubic_rgb24.h"
#include "tests/support/bytes.h"
#include "tests/support/kernel_harness.h"

namespace {

using kestrix::module::Kernel;
using kestrix::testing::Bytes;
using kestrix::testing::grey_pixels;
using kestrix::testing::KernelHarness;

constexpr unsigned char kUntouched = 0x5A;

struct Frame {
  int srcW, srcH, dstW, dstH;
  int dstStride = 0;  // dstW * 4 when 0
};

int stride_of(const Frame& f) { return f.dstStride != 0 ? f.dstStride : f.dstW * 4; }

// Runs cuda_img_scale_bicubic_rgb24 on the bound source array and returns the
// working image.
Bytes scale24(KernelHarness& k, const Frame& f, int srcStride = 0) {
  const std::size_t bytes = static_cast<std::size_t>(stride_of(f)) * static_cast<std::size_t>(f.dstH);
  unsigned char* image = k.buffer(bytes, kUntouched);
  EXPECT_TRUE(k.launch<Kernel::kScaleBicubicRgb24>(KernelHarness::gridFor(f.dstW, f.dstH), KernelHarness::kBlock,
                                                   f.srcW, f.srcH, srcStride, image, f.dstW, f.dstH, stride_of(f)));
  EXPECT_TRUE(k.guards_intact());
  return Bytes(image, image + bytes);
}

Bytes scale_general(KernelHarness& k, const Frame& f) {
  const std::size_t bytes = static_cast<std::size_t>(stride_of(f)) * static_cast<std::size_t>(f.dstH);
  unsigned char* image = k.buffer(bytes, kUntouched);
  EXPECT_TRUE(k.launch<Kernel::kScaleBicubic>(KernelHarness::gridFor(f.dstW, f.dstH), KernelHarness::kBlock, f.srcW,
                                              f.srcH, image, f.dstW, f.dstH, stride_of(f), 3));
  EXPECT_TRUE(k.guards_intact());
  return Bytes(image, image + bytes);
}

KX_EACH_IMPLEMENTATION(Bicubic24Scaler);

TEST_P(Bicubic24Scaler, OneToOneAddsSixAndSetsAlpha) {
  KernelHarness k;
  k.setSource({10, 20, 30, 250, 251, 252}, 6, 1);
  const Bytes expected = {16, 26, 36, 255, 255, 255, 255, 255};
  EXPECT_EQ(scale24(k, Frame{2, 1, 2, 1}), expected);
}

// One-row grey sources enlarged along the row, every channel alike.
TEST_P(Bicubic24Scaler, EnlargedGreyRows) {
  struct Case {
    std::vector<int> source;
    std::vector<int> expected;
  } cases[] = {
      {{0, 0, 255, 255}, {6, 0, 0, 0, 6, 65, 133, 201, 255, 255, 255, 255, 255, 255, 255, 255}},
      {{0, 25, 50, 75, 100}, {6, 16, 31, 43, 56, 68, 81, 95, 106, 107}},  // a ramp comes back
  };
  for (const Case& c : cases) {
    KernelHarness k;
    const int srcW = static_cast<int>(c.source.size()), dstW = static_cast<int>(c.expected.size());
    k.setSource(grey_pixels(c.source, 3), 3 * srcW, 1);
    const Bytes out = scale24(k, Frame{srcW, 1, dstW, 1});
    for (int x = 0; x < dstW; ++x) {
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ(KernelHarness::channel(out.data(), dstW * 4, x, 0, ch), c.expected[x]) << srcW << " x " << x;
      EXPECT_EQ(KernelHarness::channel(out.data(), dstW * 4, x, 0, 3), 255);
    }
  }
}

// An array exactly 12 bytes wide: left of the row every channel reads byte 0
// (10), right of it byte 11 (201).
TEST_P(Bicubic24Scaler, EdgesReadNeighbouringChannels) {
  KernelHarness k;
  Bytes source;
  for (int i = 0; i < 4; ++i) source.insert(source.end(), {10, 201, 201});
  k.setSource(source, 12, 1);
  const Bytes out = scale24(k, Frame{4, 1, 16, 1});
  int expected[16][3];
  for (auto& px : expected) px[0] = 16, px[1] = 207, px[2] = 207;
  const int leftGreenRed[3] = {217, 218, 214};
  for (int x = 1; x <= 3; ++x) expected[x][1] = expected[x][2] = leftGreenRed[x - 1];
  const int rightBlue[7] = {8, 5, 6, 16, 60, 111, 162};
  for (int x = 9; x <= 15; ++x) expected[x][0] = rightBlue[x - 9];
  for (int x = 0; x < 16; ++x) {
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(KernelHarness::channel(out.data(), 64, x, 0, ch), expected[x][ch]) << x;
    EXPECT_EQ(KernelHarness::channel(out.data(), 64, x, 0, 3), 255);
  }
}

// Same array, sizes and output: the same working image as the general scaler
// with bpp 3, whether the frame is enlarged, kept or shrunk, and also when the
// array is wider than the pixels.
TEST_P(Bicubic24Scaler, IdenticalToTheGeneralScalerWithThreeBytes) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> size(1, 48), byte(0, 255), pad(0, 7);
  for (int round = 0; round < 40; ++round) {
    Frame f{size(rng), size(rng), size(rng), size(rng)};
    if (round % 4 == 0) f.dstW = f.srcW, f.dstH = f.srcH;
    const int width = 3 * f.srcW + (round % 2 == 0 ? 0 : pad(rng));
    Bytes source(static_cast<std::size_t>(width) * f.srcH);
    for (auto& b : source) b = static_cast<unsigned char>(byte(rng));
    KernelHarness k;
    k.setSource(source, width, f.srcH);
    ASSERT_EQ(scale24(k, f), scale_general(k, f)) << "seed " << seed << ": " << f.srcW << "x" << f.srcH << " -> "
                                                  << f.dstW << "x" << f.dstH << ", array " << width << " wide";
  }
}

TEST_P(Bicubic24Scaler, SourceStrideHasNoEffect) {
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes source(3 * 6 * 5);
  for (auto& b : source) b = static_cast<unsigned char>(byte(rng));
  KernelHarness k;
  k.setSource(source, 18, 5);
  const Frame f{6, 5, 13, 11};
  const Bytes base = scale24(k, f, 18);
  for (int stride : {0, -18, 17, 19, 1 << 24}) EXPECT_EQ(scale24(k, f, stride), base) << stride;
}

TEST_P(Bicubic24Scaler, WritesOnlyTheOutputPixels) {
  KernelHarness k;
  k.setSource(Bytes(3 * 3 * 2, 90), 9, 2);
  const Frame f{3, 2, 17, 18, 17 * 4 + 12};
  const Bytes out = scale24(k, f);
  for (int y = 0; y < f.dstH; ++y) {
    for (int b = f.dstW * 4; b < f.dstStride; ++b)
      ASSERT_EQ(out[static_cast<std::size_t>(y) * f.dstStride + b], kUntouched);
    for (int x = 0; x < f.dstW; ++x) {
      ASSERT_EQ(KernelHarness::channel(out.data(), f.dstStride, x, y, 0), 96);
      ASSERT_EQ(KernelHarness::channel(out.data(), f.dstStride, x, y, 3), 255);
    }
  }
}

}  // namespace
