// The overlay blend: premultiplied arithmetic, placement in the lower right
// one row above the bottom, row order, clipping and unaligned overlay rows.
// Each test runs on the kernel body and on the fast path (EachImplementation).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kestrix/kernels/blend.h"
#include "tests/support/bytes.h"
#include "tests/support/kernel_harness.h"

namespace {

using kestrix::module::Kernel;
using kestrix::testing::Bytes;
using kestrix::testing::KernelHarness;

struct Pixel {
  int b, g, r, a;
  bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "(" << p.b << "," << p.g << "," << p.r << "," << p.a << ")";
}

// Blends an aW x |aH| overlay (rows aStride apart) into a w x h image and
// returns the image.
Bytes blend(const Bytes& image, int w, int h, const Bytes& overlay, int aW, int aH, int aStride) {
  KernelHarness k;
  unsigned char* img = k.buffer(image.size());
  std::memcpy(img, image.data(), image.size());
  unsigned char* ov = k.buffer(overlay.size());
  std::memcpy(ov, overlay.data(), overlay.size());
  const kestrix::runtime::Index3 grid{static_cast<unsigned>(aW), static_cast<unsigned>(std::abs(aH)), 1};
  EXPECT_TRUE(k.launch<Kernel::kAlpha>(grid, kestrix::runtime::Index3{1, 1, 1}, img, w, h, w * 4, ov, aW, aH, aStride));
  EXPECT_TRUE(k.guards_intact());
  return Bytes(img, img + image.size());
}

Pixel pixel_at(const Bytes& buf, std::size_t offset) {
  return {buf[offset], buf[offset + 1], buf[offset + 2], buf[offset + 3]};
}

void put(Bytes& buf, std::size_t offset, Pixel p) {
  buf[offset] = static_cast<unsigned char>(p.b);
  buf[offset + 1] = static_cast<unsigned char>(p.g);
  buf[offset + 2] = static_cast<unsigned char>(p.r);
  buf[offset + 3] = static_cast<unsigned char>(p.a);
}

KX_EACH_IMPLEMENTATION(Blend);

TEST_P(Blend, PixelArithmetic) {
  struct Case {
    Pixel overlay, target, expected;
  } cases[] = {
      {{10, 20, 30, 255}, {77, 88, 99, 200}, {10, 20, 30, 0}},         // opaque replaces
      {{0, 0, 0, 0}, {77, 88, 99, 200}, {77, 88, 99, 0}},              // transparent keeps colour, clears byte 3
      {{64, 64, 64, 128}, {200, 100, 0, 9}, {163, 113, 64, 0}},        // inv 127
      {{200, 200, 200, 0}, {100, 100, 100, 100}, {255, 255, 255, 0}},  // not premultiplied: capped
  };
  for (const Case& c : cases) {
    // A 1 x 1 overlay on a 2 x 2 image lands on (1, 0).
    Bytes image(16, 0x42);
    put(image, 4, c.target);
    Bytes overlay(4);
    put(overlay, 0, c.overlay);
    const Bytes out = blend(image, 2, 2, overlay, 1, 1, 4);
    EXPECT_EQ(pixel_at(out, 4), c.expected) << c.overlay;
    for (std::size_t i : {0u, 8u, 12u}) EXPECT_EQ(pixel_at(out, i), (Pixel{0x42, 0x42, 0x42, 0x42}));
  }
}

TEST_P(Blend, DivisionBy255IsExactForEveryProduct) {
  for (uint32_t n = 0; n <= 65025; ++n) ASSERT_EQ(kestrix::kernels::div255(n), n / 255) << n;
}

// An opaque overlay whose pixel at memory (col, row) is tagged, so every
// target says which overlay pixel landed on it.
Bytes tagged_overlay(int aW, int rows, int aStride) {
  Bytes ov(static_cast<std::size_t>(aStride * rows), 0xCC);
  for (int row = 0; row < rows; ++row)
    for (int col = 0; col < aW; ++col) put(ov, static_cast<std::size_t>(row * aStride + col * 4), {col, row, 100, 255});
  return ov;
}

constexpr Pixel kUntouched{1, 2, 3, 4};

Bytes plain_image(int w, int h) {
  Bytes image(static_cast<std::size_t>(w * h * 4));
  for (std::size_t i = 0; i < image.size(); i += 4) put(image, i, kUntouched);
  return image;
}

// Checks every image pixel: covered ones carry the tag of overlay memory
// (col, row) given by `source` (or none), the rest are untouched.
template <class Source>
void expect_placement(const Bytes& out, int w, int h, Source source) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int col = -1, row = -1;
      const Pixel p = pixel_at(out, static_cast<std::size_t>((y * w + x) * 4));
      if (source(x, y, col, row))
        EXPECT_EQ(p, (Pixel{col, row, 100, 0})) << "at " << x << "," << y;
      else
        EXPECT_EQ(p, kUntouched) << "at " << x << "," << y;
    }
}

TEST_P(Blend, TwoByTwoOnFourByFour) {
  // Columns 2 and 3 of rows 1 and 2; row 1 takes memory row 1, row 2 memory row 0.
  const Bytes out = blend(plain_image(4, 4), 4, 4, tagged_overlay(2, 2, 8), 2, 2, 8);
  expect_placement(out, 4, 4, [](int x, int y, int& col, int& row) {
    if (x < 2 || y < 1 || y > 2) return false;
    col = x - 2;
    row = 2 - y;
    return true;
  });
}

TEST_P(Blend, OverlayAsTallAsTheImageLosesItsLastMemoryRow) {
  // Memory row 3 would land on row -1; rows 0..2 take memory rows 2..0.
  const Bytes out = blend(plain_image(5, 4), 5, 4, tagged_overlay(3, 4, 12), 3, 4, 12);
  expect_placement(out, 5, 4, [](int x, int y, int& col, int& row) {
    if (x < 2 || y > 2) return false;
    col = x - 2;
    row = 2 - y;
    return true;
  });
}

TEST_P(Blend, OverlayWiderThanTheImageIsClippedOnTheLeft) {
  const Bytes out = blend(plain_image(4, 3), 4, 3, tagged_overlay(6, 1, 24), 6, 1, 24);
  expect_placement(out, 4, 3, [](int x, int y, int& col, int& row) {
    if (y != 1) return false;
    col = x + 2;
    row = 0;
    return true;
  });
}

TEST_P(Blend, NegativeHeightIsTopDown) {
  // aH = -2: two rows, placed like a positive height, but covered row y takes
  // memory row y.
  const Bytes out = blend(plain_image(4, 4), 4, 4, tagged_overlay(2, 2, 8), 2, -2, 8);
  expect_placement(out, 4, 4, [](int x, int y, int& col, int& row) {
    if (x < 2 || y < 1 || y > 2) return false;
    col = x - 2;
    row = y - 1;
    return true;
  });
}

TEST_P(Blend, StrideNotAMultipleOfFour) {
  for (int aStride : {9, 10, 11, 13}) {
    const Bytes out = blend(plain_image(4, 4), 4, 4, tagged_overlay(2, 2, aStride), 2, 2, aStride);
    expect_placement(out, 4, 4, [](int x, int y, int& col, int& row) {
      if (x < 2 || y < 1 || y > 2) return false;
      col = x - 2;
      row = 2 - y;
      return true;
    });
  }
}

TEST_P(Blend, OverlayLargerThanTheImageBothWays) {
  // 6 x 6 on 3 x 3: only the columns and rows that land inside are used.
  const Bytes out = blend(plain_image(3, 3), 3, 3, tagged_overlay(6, 6, 24), 6, 6, 24);
  expect_placement(out, 3, 3, [](int x, int y, int& col, int& row) {
    if (y > 1) return false;
    col = x + 3;
    row = 1 - y;  // block row y + 4 lands on row y; it reads memory row 5 - (y + 4)
    return true;
  });
}

}  // namespace
