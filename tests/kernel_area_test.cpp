// The area scaler against exact output bytes: box means, pass-through axes,
// enlarged axes and the truncation of the sum before the division.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/kernel_harness.h"

namespace {

using kestrix::testing::KernelHarness;
using Bytes = std::vector<unsigned char>;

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
  EXPECT_TRUE(k.launch("cuda_img_scale_area", KernelHarness::gridFor(dstW, dstH), KernelHarness::kBlock, src.w, src.h,
                       image, dstW, dstH, dstW * 4, fx, fy, bpp));
  EXPECT_TRUE(k.guardsIntact());
  return Bytes(image, image + bytes);
}

// Every colour byte of `image` is `v` and every alpha 255.
void expect_uniform(const Bytes& image, int v, const char* what) {
  for (std::size_t i = 0; i < image.size(); ++i) ASSERT_EQ(image[i], i % 4 == 3 ? 255 : v) << what << " byte " << i;
}

TEST(AreaScaler, HalvingTakesTheFlooredMeanOfEachBlock) {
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

TEST(AreaScaler, RatioOnePassesThrough) {
  const Frame src = make_frame(19, 7, 3, pattern);
  KernelHarness k;
  const Bytes out = scale(k, src, 19, 7, 3);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 19; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(KernelHarness::channel(out.data(), 19 * 4, x, y, c), pattern(x, y, c)) << x << "," << y;
}

TEST(AreaScaler, RatioOneAcrossTwoDown) {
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

TEST(AreaScaler, UniformFrames) {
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

TEST(AreaScaler, EnlargedAxisRepeatsEachColumnTwice) {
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

TEST(AreaScaler, FourthSourceByteIsIgnored) {
  const Frame plain = make_frame(30, 20, 4, [](int x, int y, int k) { return k == 3 ? 0 : pattern(x, y, k); });
  const Frame withAlpha =
      make_frame(30, 20, 4, [](int x, int y, int k) { return k == 3 ? 255 - x : pattern(x, y, k); });
  KernelHarness k;
  const Bytes a = scale(k, plain, 13, 9, 4);
  const Bytes b = scale(k, withAlpha, 13, 9, 4);
  EXPECT_EQ(a, b);
  for (std::size_t i = 3; i < a.size(); i += 4) ASSERT_EQ(a[i], 255);
}

TEST(AreaScaler, EmptyOutputWritesNothing) {
  struct Case {
    int dstW, dstH;
  } cases[] = {{0, 4}, {4, 0}, {-3, 4}, {4, -3}, {0, 0}};
  for (const Case& c : cases) {
    KernelHarness k;
    const Frame src = uniform(8, 8, 3, 90);
    k.setSource(src.bytes, src.width, src.h);
    unsigned char* image = k.buffer(16 * 16 * 4, 0x33);
    EXPECT_TRUE(k.launch("cuda_img_scale_area", kestrix::runtime::Index3{1, 1, 1}, KernelHarness::kBlock, 8, 8, image,
                         c.dstW, c.dstH, 64, 2.0f, 2.0f, 3));
    for (int i = 0; i < 16 * 16 * 4; ++i) ASSERT_EQ(image[i], 0x33) << c.dstW << "x" << c.dstH;
    EXPECT_TRUE(k.guardsIntact());
  }
}

TEST(AreaScaler, BlockEdgeSizesStayInsideTheImage) {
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

TEST(AreaScaler, SameBytesForOneAndManyWorkers) {
  const Frame src = make_frame(97, 61, 4, pattern);
  KernelHarness one(1), many(4);
  EXPECT_EQ(scale(one, src, 40, 33, 4), scale(many, src, 40, 33, 4));
}

}  // namespace
