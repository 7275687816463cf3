// fma_via_double: the fused multiply-add of the builds whose C library rounds
// fmaf twice (mingw-w64). Checked here against the host's correctly rounded
// std::fma on crafted ties and on random operands of every magnitude.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "kestrix/kernels/device_math.h"

namespace {

using kestrix::kernels::fma_via_double;

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }
float from_bits(uint32_t u) { return std::bit_cast<float>(u); }

struct FmaCase {
  const char* name;
  float a, b, c;
  uint32_t expected;
};

TEST(FmaViaDouble, RoundsTiesOnce) {
  const FmaCase cases[] = {
      // a * b is a float tie; a tiny c decides the direction.
      {"tie, nudged down", 1.5f, 1.0f + 0x1p-23f, -0x1p-100f, 0x3fc00001u},
      {"tie, nudged up", 1.5f, 1.0f + 0x1p-23f, 0x1p-100f, 0x3fc00002u},
      {"tie, exact", 1.5f, 1.0f + 0x1p-23f, 0.0f, 0x3fc00002u},
      {"negative tie, nudged toward zero", -1.5f, 1.0f + 0x1p-23f, 0x1p-100f, 0xbfc00001u},
      {"cancellation to an exact zero", 3.0f, 0.5f, -1.5f, 0x00000000u},
      {"subnormal result", 0x1p-70f, 0x1p-70f, 0x1p-149f, 0x00000201u},
      {"subnormal tie, nudged down", 0x1.fffffep-76f, 0x1p-75f, 0x1p-149f, 0x00000001u},
      {"overflow to infinity", 0x1p127f, 4.0f, 0.0f, 0x7f800000u},
  };
  for (const FmaCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bits_of(fma_via_double(c.a, c.b, c.c)), c.expected);
    EXPECT_EQ(bits_of(std::fma(c.a, c.b, c.c)), c.expected);  // the reference agrees
  }
  EXPECT_TRUE(std::isnan(fma_via_double(std::numeric_limits<float>::infinity(), 0.0f, 1.0f)));
}

TEST(FmaViaDouble, MatchesCorrectlyRoundedFmaOnRandomOperands) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<uint32_t> mantissa(0, (1u << 23) - 1);
  std::uniform_int_distribution<int> sign(0, 1);
  // Exponents of pixel-scale values and of operands far apart, where the sum
  // keeps bits of both.
  std::uniform_int_distribution<int> near(120, 135);
  std::uniform_int_distribution<int> anywhere(1, 254);
  auto make = [&](int exponent) {
    return from_bits(static_cast<uint32_t>(sign(rng)) << 31 | static_cast<uint32_t>(exponent) << 23 | mantissa(rng));
  };
  int mismatches = 0;
  for (int i = 0; i < 2000000 && mismatches < 5; ++i) {
    const bool wide = i % 4 == 3;
    const float a = make(wide ? anywhere(rng) : near(rng));
    const float b = make(wide ? anywhere(rng) : near(rng));
    // c near the product's magnitude half the time, so the sum cancels.
    const float c = i % 2 == 0 ? make(wide ? anywhere(rng) : near(rng)) : -a * b * (1.0f + 0x1p-20f * (i % 7));
    const float expected = std::fma(a, b, c);
    const float got = fma_via_double(a, b, c);
    if (std::isnan(expected) && std::isnan(got)) continue;
    if (bits_of(got) != bits_of(expected)) {
      ++mismatches;
      ADD_FAILURE() << std::hexfloat << a << " * " << b << " + " << c << ": got " << got << ", expected " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
