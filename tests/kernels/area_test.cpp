// The area scaler against exact output bytes: box means, pass-through axes,
// enlarged axes and the truncation of the sum before the division.
// Each test runs on the kernel body and on the fast path (EachImplementation).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kestrix/kernels/scale_area.h"
#include "tests/support/bytes.h"
#include "tests/support/kernel_harness.h"

namespace {

using kestrix::module::Kernel;
using kestrix::testing::Bytes;
using kestrix::testing::KernelHarness;

struct Frame {
  Bytes bytes;
  int width;  // bytes per row of the source array
  int w, h;
};

// A w x h source of bpp-byte pixels, byte k of pixel (x, y) = f(x, y, k).
template <class F>
Frame make_frame(int w, int h, int bpp, F f) {
  Frame fr{Bytes(static_cast<std::size_t>(w * h * bpp)), w * bpp, w, h};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < bpp; ++k)
        fr.bytes[static_cast<std::size_t>((y * w + x) * bpp + k)] = static_cast<unsigned char>(f(x, y, k));
  return fr;
}

Frame uniform(int w, int h, int bpp, int v) {
  return make_frame(w, h, bpp, [v](int, int, int) { return v; });
}

// Runs the kernel with fx = srcW / dstW and fy = srcH / dstH as the pipeline
// forms them, and returns the working image.
Bytes scale(KernelHarness& k, const Frame& src, int dstW, int dstH, int bpp) {
  k.setSource(src.bytes, src.width, src.h);
  const float fx = static_cast<float>(src.w) / static_cast<float>(dstW);
  const float fy = static_cast<float>(src.h) / static_cast<float>(dstH);
  const std::size_t bytes = static_cast<std::size_t>(dstW) * static_cast<std::size_t>(dstH) * 4;
  unsigned char* image = k.buffer(bytes, 0x5A);
  EXPECT_TRUE(k.launch<Kernel::kScaleArea>(KernelHarness::gridFor(dstW, dstH), KernelHarness::kBlock, src.w, src.h,
                                           image, dstW, dstH, dstW * 4, fx, fy, bpp));
  EXPECT_TRUE(k.guards_intact());
  return Bytes(image, image + bytes);
}

// Every colour byte of `image` is `v` and every alpha 255.
void expect_uniform(const Bytes& image, int v, const char* what) {
  for (std::size_t i = 0; i < image.size(); ++i) ASSERT_EQ(image[i], i % 4 == 3 ? 255 : v) << what << " byte " << i;
}

KX_EACH_IMPLEMENTATION(AreaScaler);

TEST_P(AreaScaler, HalvingTakesTheFlooredMeanOfEachBlock) {
  // Every 2 x 2 block holds 10, 11, 14, 15 (mean 12.5) plus a per-block lift.
  const int corner[2][2] = {{10, 11}, {14, 15}};
  const Frame src =
      make_frame(8, 6, 3, [&](int x, int y, int k) { return corner[y % 2][x % 2] + 20 * (x / 2) + 50 * (y / 2) + k; });
  KernelHarness k;
  const Bytes out = scale(k, src, 4, 3, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(KernelHarness::channel(out.data(), 16, x, y, c), 12 + 20 * x + 50 * y + c);
      EXPECT_EQ(KernelHarness::channel(out.data(), 16, x, y, 3), 255);
    }
}

int pattern(int x, int y, int k) { return (x * 37 + y * 101 + k * 53 + x * y * 7) % 256; }

TEST_P(AreaScaler, RatioOnePassesThrough) {
  const Frame src = make_frame(19, 7, 3, pattern);
  KernelHarness k;
  const Bytes out = scale(k, src, 19, 7, 3);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 19; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(KernelHarness::channel(out.data(), 19 * 4, x, y, c), pattern(x, y, c)) << x << "," << y;
}

TEST_P(AreaScaler, RatioOneAcrossTwoDown) {
  const Frame src = make_frame(9, 8, 4, pattern);
  KernelHarness k;
  const Bytes out = scale(k, src, 9, 4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 9; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(KernelHarness::channel(out.data(), 36, x, y, c),
                  (pattern(x, 2 * y, c) + pattern(x, 2 * y + 1, c)) / 2)
            << x << "," << y;
}

TEST_P(AreaScaler, UniformFrames) {
  struct Case {
    int srcW, srcH, dstW, dstH, bpp, value, expected;
  } cases[] = {
      // clang-format off
      {64, 36, 45, 25, 3, 255, 254},  // 255 x area is not whole: the truncated sum loses a level
      {64, 36, 45, 25, 4, 255, 254},
      {64, 36, 32, 18, 3, 255, 255},  // exact ratio 2
      {64, 36, 32, 18, 4, 255, 255},
      {20, 16, 40, 8, 3, 200, 200},   // fx = 0.5, fy = 2: column 0's box lies in column 0
      {4, 6, 8, 4, 3, 1, 0},          // fx = 0.5, fy = 1.5: box area 0.75
      {4, 6, 8, 4, 3, 2, 1},
      {4, 6, 8, 4, 3, 3, 2},
      {4, 6, 8, 4, 3, 200, 200},
      {4, 6, 8, 4, 3, 255, 254},
      {2, 6, 10, 4, 3, 1, 0},         // fx = 0.2, fy = 1.5: box area 0.3
      {2, 6, 10, 4, 3, 2, 0},
      {2, 6, 10, 4, 3, 3, 0},
      {2, 6, 10, 4, 3, 255, 253},
      // clang-format on
  };
  for (const Case& c : cases) {
    KernelHarness k;
    const Bytes out = scale(k, uniform(c.srcW, c.srcH, c.bpp, c.value), c.dstW, c.dstH, c.bpp);
    const std::string what = std::to_string(c.srcW) + "x" + std::to_string(c.srcH) + " -> " + std::to_string(c.dstW) +
                             "x" + std::to_string(c.dstH) + " of " + std::to_string(c.value);
    expect_uniform(out, c.expected, what.c_str());
  }
}

TEST_P(AreaScaler, EnlargedAxisRepeatsEachColumnTwice) {
  // fx = 0.5, fy = 2: output columns 2k and 2k + 1 both reproduce source
  // column k, averaged over two rows.
  const Frame src = make_frame(6, 8, 3, pattern);
  KernelHarness k;
  const Bytes out = scale(k, src, 12, 4, 3);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 12; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(KernelHarness::channel(out.data(), 48, x, y, c),
                  (pattern(x / 2, 2 * y, c) + pattern(x / 2, 2 * y + 1, c)) / 2)
            << x << "," << y;
}

TEST_P(AreaScaler, FourthSourceByteIsIgnored) {
  const Frame plain = make_frame(30, 20, 4, [](int x, int y, int k) { return k == 3 ? 0 : pattern(x, y, k); });
  const Frame withAlpha =
      make_frame(30, 20, 4, [](int x, int y, int k) { return k == 3 ? 255 - x : pattern(x, y, k); });
  KernelHarness k;
  const Bytes a = scale(k, plain, 13, 9, 4);
  const Bytes b = scale(k, withAlpha, 13, 9, 4);
  EXPECT_EQ(a, b);
  for (std::size_t i = 3; i < a.size(); i += 4) ASSERT_EQ(a[i], 255);
}

TEST_P(AreaScaler, EmptyOutputWritesNothing) {
  struct Case {
    int dstW, dstH;
  } cases[] = {{0, 4}, {4, 0}, {-3, 4}, {4, -3}, {0, 0}};
  for (const Case& c : cases) {
    KernelHarness k;
    const Frame src = uniform(8, 8, 3, 90);
    k.setSource(src.bytes, src.width, src.h);
    unsigned char* image = k.buffer(16 * 16 * 4, 0x33);
    EXPECT_TRUE(k.launch<Kernel::kScaleArea>(kestrix::runtime::Index3{1, 1, 1}, KernelHarness::kBlock, 8, 8, image,
                                             c.dstW, c.dstH, 64, 2.0f, 2.0f, 3));
    for (int i = 0; i < 16 * 16 * 4; ++i) ASSERT_EQ(image[i], 0x33) << c.dstW << "x" << c.dstH;
    EXPECT_TRUE(k.guards_intact());
  }
}

TEST_P(AreaScaler, BlockEdgeSizesStayInsideTheImage) {
  for (int dstW : {1, 15, 16, 17, 31, 33}) {
    for (int dstH : {1, 16, 17}) {
      KernelHarness k;
      // scale() checks the guards; every pixel must also have been written.
      const Bytes out = scale(k, uniform(70, 40, 4, 128), dstW, dstH, 4);
      for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_TRUE(i % 4 == 3 ? out[i] == 255 : out[i] == 127 || out[i] == 128) << dstW << "x" << dstH << " " << i;
    }
  }
}

TEST_P(AreaScaler, SameBytesForOneAndManyWorkers) {
  const Frame src = make_frame(97, 61, 4, pattern);
  KernelHarness one(1), many(4);
  EXPECT_EQ(scale(one, src, 40, 33, 4), scale(many, src, 40, 33, 4));
}

// Box edges rounded to float before the touched pixels are found: a right
// edge whose double lies just below a boundary but rounds onto it counts to
// the pixel after it, with weight 0.
TEST_P(AreaScaler, BoxEdgesAreRoundedToFloatFirst) {
  struct Case {
    int src, dst, index;
    float lo, hi;
    int first, last;
    float firstWeight, lastWeight;
  } cases[] = {
      // 46 / 6 rows, row 2: hi is 22.49999928... in double, 22.5 in float.
      {46, 6, 2, 14.833333015441895f, 22.5f, 15, 23, 0.66666698455810547f, 0.0f},
      {4, 2, 0, -0.5f, 1.5f, 0, 2, 1.0f, 0.0f},  // halving, first column
      {4, 2, 1, 1.5f, 3.5f, 1, 4, 0.0f, 0.0f},   // halving: edges on boundaries weigh 0
      {2, 4, 0, -0.5f, 0.0f, 0, 0, 0.5f, 0.5f},  // enlarged: one column, taken once
  };
  for (const Case& c : cases) {
    const float ratio = static_cast<float>(c.src) / static_cast<float>(c.dst);
    const kestrix::kernels::AreaSpan s = kestrix::kernels::area_span(ratio, c.index);
    const std::string what = std::to_string(c.src) + "/" + std::to_string(c.dst) + " at " + std::to_string(c.index);
    EXPECT_EQ(s.lo, c.lo) << what;
    EXPECT_EQ(s.hi, c.hi) << what;
    EXPECT_EQ(s.first, c.first) << what;
    EXPECT_EQ(s.last, c.last) << what;
    EXPECT_EQ(s.firstWeight, c.firstWeight) << what;
    EXPECT_EQ(s.lastWeight, c.lastWeight) << what;
  }
}

namespace area_reference {

// The box mean written out plainly as a second text to hold the kernel
// against: float and double expressions (the build contracts nothing) and
// std::fma exactly where the steps fuse.
struct Span {
  float lo, hi, wFirst, wLast;
  int first, last;
};

// Through memory, so that no optimiser can skip the rounding (GCC 12's SLP
// vectorizer does, when the float is widened again).
float to_float(double d) {
  volatile float f = static_cast<float>(d);
  return f;
}

Span span(int index, float ratio) {
  const float centre = std::fma(static_cast<float>(index) + 0.5f, ratio, -0.5f);
  Span s;
  s.lo = to_float(static_cast<double>(centre) - static_cast<double>(ratio) * 0.5);
  s.hi = to_float(static_cast<double>(centre) + static_cast<double>(ratio) * 0.5);
  s.first = static_cast<int>(static_cast<double>(s.lo) + 0.49999);
  s.last = static_cast<int>(static_cast<double>(s.hi) + 0.5);
  s.wFirst = std::min(static_cast<float>(s.first) + 0.5f, s.hi) - std::max(static_cast<float>(s.first) - 0.5f, s.lo);
  s.wLast = std::min(static_cast<float>(s.last) + 0.5f, s.hi) - std::max(static_cast<float>(s.last) - 0.5f, s.lo);
  return s;
}

Bytes scale(const Frame& src, int dstW, int dstH, float fx, float fy, int bpp) {
  auto v = [&](int ch, int i, int j) {
    const int col = std::clamp(i * bpp + ch, 0, src.width - 1);
    const int row = std::clamp(j, 0, src.h - 1);
    return static_cast<float>(src.bytes[static_cast<std::size_t>(row * src.width + col)]);
  };
  Bytes out(static_cast<std::size_t>(dstW * dstH * 4));
  for (int y = 0; y < dstH; ++y)
    for (int x = 0; x < dstW; ++x) {
      const Span sx = span(x, fx), sy = span(y, fy);
      const int i0 = sx.first, i1 = sx.last, j0 = sy.first, j1 = sy.last;
      const float wL = sx.wFirst, wR = sx.wLast, wT = sy.wFirst, wB = sy.wLast;
      const float area = (sy.hi - sy.lo) * (sx.hi - sx.lo);
      unsigned char* px = &out[static_cast<std::size_t>((y * dstW + x) * 4)];
      for (int ch = 0; ch < 3; ++ch) {
        float acc = j1 > j0 ? (v(ch, i0, j1) * wB) * wL : 0.0f;
        acc = std::fma(v(ch, i0, j0) * wL, wT, acc);
        if (i1 > i0) acc = std::fma(v(ch, i1, j0) * wR, wT, acc);
        if (i1 > i0 && j1 > j0) acc = std::fma(v(ch, i1, j1) * wR, wB, acc);
        for (int j = j0 + 1; j < j1; ++j) {
          acc = std::fma(v(ch, i0, j), wL, acc);
          if (i1 > i0) acc = std::fma(v(ch, i1, j), wR, acc);
        }
        for (int i = i0 + 1; i < i1; ++i) {
          acc = std::fma(v(ch, i, j0), wT, acc);
          if (j1 > j0) acc = std::fma(v(ch, i, j1), wB, acc);
        }
        for (int j = j0 + 1; j < j1; ++j)
          for (int i = i0 + 1; i < i1; ++i) acc = acc + v(ch, i, j);
        const int m = static_cast<int>(static_cast<float>(static_cast<int>(acc)) / area);
        px[ch] = static_cast<unsigned char>(std::clamp(m, 0, 255));
      }
      px[3] = 255;
    }
  return out;
}

}  // namespace area_reference

TEST_P(AreaScaler, AgreesWithThePlainTextOnRandomFrames) {
  std::mt19937 random(1222);
  for (int round = 0; round < 600; ++round) {
    const int bpp = 3 + round % 2;
    const int srcW = 2 + static_cast<int>(random() % 70), srcH = 2 + static_cast<int>(random() % 50);
    // Shrink at least one axis; the other may be enlarged.
    const int dstW = 1 + static_cast<int>(random() % static_cast<unsigned>(round % 3 == 0 ? 2 * srcW : srcW));
    const int dstH = 1 + static_cast<int>(random() % static_cast<unsigned>(round % 3 == 1 ? 2 * srcH : srcH));
    Frame src = make_frame(srcW, srcH, bpp, [&](int, int, int) { return static_cast<int>(random() % 256); });
    KernelHarness k;
    const float fx = static_cast<float>(srcW) / static_cast<float>(dstW);
    const float fy = static_cast<float>(srcH) / static_cast<float>(dstH);
    const Bytes got = scale(k, src, dstW, dstH, bpp);
    const Bytes expected = area_reference::scale(src, dstW, dstH, fx, fy, bpp);
    const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
    ASSERT_TRUE(diff.first == got.end()) << srcW << "x" << srcH << " -> " << dstW << "x" << dstH << " bpp " << bpp
                                         << ": byte " << (diff.first - got.begin()) << " is " << int{*diff.first}
                                         << ", expected " << int{*diff.second};
  }
}

}  // namespace
