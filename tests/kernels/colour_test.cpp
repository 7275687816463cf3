// The fixed-point BT.709 equations and the clamps, as exact tables.
#include <gtest/gtest.h>

#include "kestrix/kernels/colour.h"

namespace {

using namespace kestrix::kernels;

// Checks the integer RGB to YUV functions and the clamps against literal numbers. A table of known
// colours pins individual results, a sweep over the RGB cube pins the smallest and largest value
// of each component, and the last test pins how the clamps treat their bounds. The tests share no
// state.
struct ColourCase {
  int r, g, b, y, u, v;
};

TEST(Colour, KnownColours) {
  const ColourCase cases[] = {
      {0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 127}, {128, 128, 128, 125, 128, 127},
      {255, 0, 0, 62, 102, 239},   {0, 255, 0, 172, 41, 26},       {0, 0, 255, 31, 239, 117},
      {255, 255, 0, 219, 16, 138}, {0, 255, 255, 188, 153, 15},    {0, 0, 3, 16, 129, 127},
  };
  for (const ColourCase& c : cases) {
    const auto r = static_cast<unsigned char>(c.r), g = static_cast<unsigned char>(c.g),
               b = static_cast<unsigned char>(c.b);
    EXPECT_EQ(cuda_rgb_to_y(r, g, b), c.y) << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(cuda_rgb_to_u(r, g, b), c.u) << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(cuda_rgb_to_v(r, g, b), c.v) << c.r << "," << c.g << "," << c.b;
  }
}

TEST(Colour, EveryInputStaysInRangeAndGreyIsNeutral) {
  int minY = 999, maxY = -1, minU = 999, maxU = -1, minV = 999, maxV = -1;
  // Blue moves in steps of 5, and 255 is 51 x 5, so both of its ends are visited. That keeps the
  // colours that reach the limits in the sweep, such as yellow for U 16 and cyan for V 15.
  for (int r = 0; r < 256; r += 1)
    for (int g = 0; g < 256; g += 1)
      for (int b = 0; b < 256; b += 5) {
        const auto R = static_cast<unsigned char>(r), G = static_cast<unsigned char>(g),
                   B = static_cast<unsigned char>(b);
        const int y = cuda_rgb_to_y(R, G, B), u = cuda_rgb_to_u(R, G, B), v = cuda_rgb_to_v(R, G, B);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
        minU = std::min(minU, u), maxU = std::max(maxU, u);
        minV = std::min(minV, v), maxV = std::max(maxV, v);
      }
  EXPECT_EQ(minY, 16);
  EXPECT_EQ(maxY, 235);
  EXPECT_EQ(minU, 16);
  EXPECT_EQ(maxU, 239);
  EXPECT_EQ(minV, 15);
  EXPECT_EQ(maxV, 239);
  // Starts at 1 because black differs: the table above gives it V 128, not 127.
  for (int grey = 1; grey < 256; ++grey) {
    const auto c = static_cast<unsigned char>(grey);
    ASSERT_EQ(cuda_rgb_to_u(c, c, c), 128) << grey;
    ASSERT_EQ(cuda_rgb_to_v(c, c, c), 127) << grey;
  }
}

TEST(Colour, Clamps) {
  EXPECT_EQ(cuda_clip3(300, 0, 255), 255);
  EXPECT_EQ(cuda_clip3(-7, 0, 255), 0);
  EXPECT_EQ(cuda_clip3(77, 0, 255), 77);
  EXPECT_EQ(cuda_clip3(5, 10, 0), 10);  // lower bound tested first
  // 20 is not below 10, so the lower test lets it through and the upper test brings it down to 0.
  EXPECT_EQ(cuda_clip3(20, 10, 0), 0);
  EXPECT_EQ(cuda_clip_pixel(256), 255);
  EXPECT_EQ(cuda_clip_pixel(-1), 0);
  EXPECT_EQ(cuda_clip_pixel(128), 128);
}

}  // namespace
