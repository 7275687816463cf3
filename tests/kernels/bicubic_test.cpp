// The bicubic scaler against exact output bytes: the six-level offset, the
// Lagrange weights, and the texture clamp acting on byte columns at the edges.
// Each test runs on the kernel body and on the fast path (EachImplementation).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kestrix/kernels/scale_bicubic.h"
#include "tests/support/bytes.h"
#include "tests/support/kernel_harness.h"

namespace {

using kestrix::module::Kernel;
using kestrix::testing::Bytes;
using kestrix::testing::grey_pixels;
using kestrix::testing::KernelHarness;

// Runs the kernel on `source` (an array `width` bytes wide, srcH rows) and
// returns the dstW x dstH working image, rows dstW * 4 apart.
Bytes scale(KernelHarness& k, const Bytes& source, int width, int srcW, int srcH, int dstW, int dstH, int bpp) {
  k.setSource(source, width, srcH);
  const std::size_t bytes = static_cast<std::size_t>(dstW) * static_cast<std::size_t>(dstH) * 4;
  unsigned char* image = k.buffer(bytes, 0x5A);
  EXPECT_TRUE(k.launch<Kernel::kScaleBicubic>(KernelHarness::gridFor(dstW, dstH), KernelHarness::kBlock, srcW, srcH,
                                              image, dstW, dstH, dstW * 4, bpp));
  EXPECT_TRUE(k.guards_intact());
  return Bytes(image, image + bytes);
}

// A source of `pixels` pixels whose bpp bytes are all `grey[i]`.

KX_EACH_IMPLEMENTATION(BicubicScaler);

TEST_P(BicubicScaler, OneToOneAddsSixAndSetsAlpha) {
  for (int bpp : {3, 4}) {
    KernelHarness k;
    Bytes source = {10, 20, 30, 40, 250, 251, 252, 253};
    if (bpp == 3) source = {10, 20, 30, 250, 251, 252};
    const Bytes out = scale(k, source, 2 * bpp, 2, 1, 2, 1, bpp);
    const Bytes expected = {16, 26, 36, 255, 255, 255, 255, 255};
    EXPECT_EQ(out, expected) << "bpp " << bpp;
  }
}

TEST_P(BicubicScaler, UniformNeighbourhoodGivesValuePlusSix) {
  for (int v : {0, 1, 100, 248, 249, 250, 255}) {
    KernelHarness k;
    const Bytes out = scale(k, Bytes(3 * 3 * 3, static_cast<unsigned char>(v)), 9, 3, 3, 7, 5, 3);
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], i % 4 == 3 ? 255 : (v + 6 > 255 ? 255 : v + 6)) << "v " << v << " byte " << i;
  }
}

const int kFourTimes[16] = {6, 0, 0, 0, 6, 65, 133, 201, 255, 255, 255, 255, 255, 255, 255, 255};

TEST_P(BicubicScaler, FourTimesEnlargedRow) {
  KernelHarness k;
  const Bytes out = scale(k, grey_pixels({0, 0, 255, 255}, 3), 12, 4, 1, 16, 1, 3);
  for (int x = 0; x < 16; ++x) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(KernelHarness::channel(out.data(), 64, x, 0, c), kFourTimes[x]) << x;
    EXPECT_EQ(KernelHarness::channel(out.data(), 64, x, 0, 3), 255);
  }
}

TEST_P(BicubicScaler, FourTimesEnlargedColumn) {
  KernelHarness k;
  const Bytes out = scale(k, grey_pixels({0, 0, 255, 255}, 3), 3, 1, 4, 1, 16, 3);
  for (int y = 0; y < 16; ++y)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(KernelHarness::channel(out.data(), 4, 0, y, c), kFourTimes[y]) << y;
}

TEST_P(BicubicScaler, RampIsReproducedAwayFromTheEdges) {
  KernelHarness k;
  const Bytes out = scale(k, grey_pixels({0, 25, 50, 75, 100}, 3), 15, 5, 1, 10, 1, 3);
  const int expected[10] = {6, 16, 31, 43, 56, 68, 81, 95, 106, 107};
  for (int x = 0; x < 10; ++x)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(KernelHarness::channel(out.data(), 40, x, 0, c), expected[x]) << x;
}

// Beyond the row's end the clamp reads byte 3 of the last pixel for every channel.
TEST_P(BicubicScaler, RightEdgeOfFourBytePixelsReadsTheLastByte) {
  struct Case {
    int lastByte;
    int expected[4];
  } cases[] = {{1, {106, 112, 106, 56}}, {100, {106, 106, 106, 106}}};
  for (const Case& c : cases) {
    KernelHarness k;
    const auto b3 = static_cast<unsigned char>(c.lastByte);
    const Bytes out = scale(k, {100, 100, 100, b3, 100, 100, 100, b3}, 8, 2, 1, 4, 1, 4);
    for (int x = 0; x < 4; ++x) {
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ(KernelHarness::channel(out.data(), 16, x, 0, ch), c.expected[x]) << c.lastByte << " x " << x;
      EXPECT_EQ(KernelHarness::channel(out.data(), 16, x, 0, 3), 255);
    }
  }
}

// Left of the row every channel reads byte 0 of the first pixel, right of it
// byte 2 of the last one.
TEST_P(BicubicScaler, EdgesOfThreeBytePixelsReadNeighbouringChannels) {
  KernelHarness k;
  Bytes source;
  for (int i = 0; i < 4; ++i) source.insert(source.end(), {10, 201, 201});
  const Bytes out = scale(k, source, 12, 4, 1, 16, 1, 3);
  int expected[16][3];
  for (auto& px : expected) px[0] = 16, px[1] = 207, px[2] = 207;
  const int leftGreenRed[3] = {217, 218, 214};
  for (int x = 1; x <= 3; ++x) expected[x][1] = expected[x][2] = leftGreenRed[x - 1];
  const int rightBlue[7] = {8, 5, 6, 16, 60, 111, 162};
  for (int x = 9; x <= 15; ++x) expected[x][0] = rightBlue[x - 9];
  for (int x = 0; x < 16; ++x)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(KernelHarness::channel(out.data(), 64, x, 0, c), expected[x][c]) << x << "," << c;
}

// The top and bottom rows are replicated: a one-row source enlarged vertically
// gives every output row the same bytes as the row enlarged alone.
TEST_P(BicubicScaler, OneRowSourceRepeatsDownTheColumns) {
  KernelHarness k;
  const Bytes row = {3, 90, 200, 17, 255, 0, 64, 128, 32};
  const Bytes alone = scale(k, row, 9, 3, 1, 8, 1, 3);
  const Bytes tall = scale(k, row, 9, 3, 1, 8, 5, 3);
  for (int y = 0; y < 5; ++y) EXPECT_EQ(0, std::memcmp(tall.data() + y * 32, alone.data(), 32)) << y;
}

// Extra source pitch: the bytes past the row's pixels are what the right-most
// columns' outer neighbours read, not the clamp.
TEST_P(BicubicScaler, PaddingBytesFeedTheRightEdge) {
  KernelHarness k;
  const Bytes tight = scale(k, {100, 100, 100, 100, 100, 100}, 6, 2, 1, 4, 1, 3);
  const Bytes padded = scale(k, {100, 100, 100, 100, 100, 100, 0, 0, 0, 0, 0, 0}, 12, 2, 1, 4, 1, 3);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(KernelHarness::channel(tight.data(), 16, 3, 0, c), 106);
  EXPECT_LT(KernelHarness::channel(padded.data(), 16, 3, 0, 0), 106);
  EXPECT_EQ(std::memcmp(tight.data(), padded.data(), 4), 0);  // fraction 0 at x = 0: the pixel itself
}

// Counts texture reads, to see which threads fetch at all.
struct CountingThread {
  kestrix::kernels::Index3 blockIdx;
  kestrix::kernels::Index3 threadIdx;
  int* fetches;
  int fetch(float, float) const {
    ++*fetches;
    return 7;
  }
};

TEST_P(BicubicScaler, ThreadsOutsideTheOutputDoNothing) {
  // dstW = 17: the grid has 32 columns of threads; x = 17 to 31 must neither
  // read nor store.
  KernelHarness k;
  const int dstW = 17, dstH = 3;
  const Bytes out = scale(k, Bytes(5 * 4 * 2, 9), 20, 5, 2, dstW, dstH, 4);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i % 4 == 3 ? 255 : 15) << i;

  unsigned char image[17 * 3 * 4 + 16];
  std::memset(image, 0xEE, sizeof image);
  for (unsigned tx = 0; tx < 16; ++tx) {
    for (unsigned ty = 0; ty < 16; ++ty) {
      int fetches = 0;
      const CountingThread ctx{{1, 0, 0}, {tx, ty, 0}, &fetches};
      kestrix::kernels::cuda_img_scale_bicubic(ctx, 5, 2, image, dstW, dstH, dstW * 4, 4);
      const bool inside = 16 + static_cast<int>(tx) < dstW && static_cast<int>(ty) < dstH;
      EXPECT_EQ(fetches, inside ? 48 : 0) << tx << "," << ty;
    }
  }
  for (std::size_t i = 17 * 3 * 4; i < sizeof image; ++i) EXPECT_EQ(image[i], 0xEE);
}

TEST_P(BicubicScaler, SameBytesForOneAndManyWorkers) {
  Bytes source(37 * 4 * 19);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>((i * 7919u) >> 3);
  KernelHarness one(1), many(4);
  EXPECT_EQ(scale(one, source, 37 * 4, 37, 19, 50, 33, 4), scale(many, source, 37 * 4, 37, 19, 50, 33, 4));
}

namespace bicubic_reference {

// The interpolation written out plainly, step by step, as a second text to
// hold the kernel against: plain float expressions (the build contracts
// nothing) and std::fma exactly where the evaluation forms fuse.
float cubic(float pm1, float p0, float p1, float p2, float t, bool vertical) {
  const float df16 = 1.0f / 6.0f, df12 = 0.5f, df13 = 1.0f / 3.0f;
  const float d0 = pm1 - p0, d2 = p1 - p0, d3 = p2 - p0;
  const float a1 = (d2 - d0 * df13) - df16 * d3;
  const float a2 = df12 * d0 + df12 * d2;
  const float a3 = ((-df16) * d0 - df12 * d2) + df16 * d3;
  if (!vertical) {
    const float t2 = t * t, t3 = t2 * t;
    return std::fma(a3, t3, std::fma(a2, t2, std::fma(a1, t, p0)));
  }
  const float a2t = a2 * t, a3tt = (a3 * t) * t;
  return std::fma(a3tt, t, std::fma(a2t, t, std::fma(a1, t, p0)));
}

Bytes scale(const Bytes& src, int width, int srcW, int srcH, int dstW, int dstH, int bpp) {
  auto at = [&](int col, int row) {
    col = std::clamp(col, 0, width - 1);
    row = std::clamp(row, 0, srcH - 1);
    return static_cast<float>(src[static_cast<std::size_t>(row * width + col)]);
  };
  const float fx = static_cast<float>(srcW) / static_cast<float>(dstW);
  const float fy = static_cast<float>(srcH) / static_cast<float>(dstH);
  Bytes out(static_cast<std::size_t>(dstW * dstH * 4));
  for (int y = 0; y < dstH; ++y)
    for (int x = 0; x < dstW; ++x) {
      const float sx = fx * static_cast<float>(x), sy = fy * static_cast<float>(y);
      const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
      const float tx = sx - static_cast<float>(ix), ty = sy - static_cast<float>(iy);
      unsigned char* px = &out[static_cast<std::size_t>((y * dstW + x) * 4)];
      for (int k = 0; k < 3; ++k) {
        float rows[4];
        for (int r = 0; r < 4; ++r) {
          const int row = iy - 1 + r;
          rows[r] = cubic(at((ix - 1) * bpp + k, row), at(ix * bpp + k, row), at((ix + 1) * bpp + k, row),
                          at((ix + 2) * bpp + k, row), tx, false);
        }
        const int v = static_cast<int>(cubic(rows[0], rows[1], rows[2], rows[3], ty, true)) + 6;
        px[k] = static_cast<unsigned char>(std::clamp(v, 0, 255));
      }
      px[3] = 255;
    }
  return out;
}

}  // namespace bicubic_reference

TEST_P(BicubicScaler, AgreesWithThePlainTextOnRandomFrames) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 60; ++round) {
    const int bpp = 3 + round % 2;
    const int srcW = 1 + static_cast<int>(random() % 23), srcH = 1 + static_cast<int>(random() % 17);
    const int dstW = srcW + static_cast<int>(random() % 40), dstH = srcH + static_cast<int>(random() % 30);
    const int width = srcW * bpp + static_cast<int>(random() % 3);
    Bytes src(static_cast<std::size_t>(width * srcH));
    for (unsigned char& b : src) b = static_cast<unsigned char>(random());
    KernelHarness k;
    const Bytes got = scale(k, src, width, srcW, srcH, dstW, dstH, bpp);
    ASSERT_EQ(got, bicubic_reference::scale(src, width, srcW, srcH, dstW, dstH, bpp))
        << srcW << "x" << srcH << " -> " << dstW << "x" << dstH << " bpp " << bpp << " width " << width;
  }
}

}  // namespace
