// Writes ffma's bits for a fixed stream of operands. The suite compares the
// file of the 32-bit Windows build (run under Wine) with the native one, whose
// C library's fma is correctly rounded: the kernels' fused multiply-adds round
// alike on both.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kestrix/kernels/device_math.h"

namespace {

uint32_t state = 7u;

uint32_t next() {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

float operand(bool pixelScale) {
  uint32_t bits = next();
  if (pixelScale) bits = (bits & 0x807fffffu) | (static_cast<uint32_t>(118 + next() % 20) << 23);
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 2;
  for (int i = 0; i < 1 << 20; ++i) {
    const bool pixelScale = i % 4 != 3;
    float a = operand(pixelScale);
    float b = operand(pixelScale);
    if (i % 8 == 5) {
      // 1.5 times a 24-bit odd mantissa below 2^25 / 3 is a float tie, which
      // a tiny c must tip one way or the other.
      const uint32_t mantissa = 0x800001u + 2 * (next() % 0x155554u);
      b = std::ldexp(static_cast<float>(mantissa), -23);
      a = std::ldexp(1.5f, static_cast<int>(next() % 9) - 4);
      const float tip = std::ldexp(next() % 2 == 0 ? 1.0f : -1.0f, static_cast<int>(std::ilogb(a) - 70));
      const float r = kestrix::kernels::ffma(a, b, tip);
      const uint32_t bits = std::bit_cast<uint32_t>(r);
      std::fwrite(&bits, sizeof(bits), 1, out);
      continue;
    }
    // Every other c nearly cancels the product, where double rounding shows.
    const float c = i % 2 == 0 ? operand(pixelScale) : kestrix::kernels::fmul(-a, b);
    const float r = kestrix::kernels::ffma(a, b, i % 2 == 0 ? c : kestrix::kernels::fadd(c, operand(true) * 0x1p-30f));
    // NaN payloads follow the instruction set, not the rounding; one NaN stands for all.
    const uint32_t bits = r != r ? 0x7fffffffu : std::bit_cast<uint32_t>(r);
    std::fwrite(&bits, sizeof(bits), 1, out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
