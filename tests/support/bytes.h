// Byte images for tests: the one alias and the two fills the suites share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kestrix::testing {

using Bytes = std::vector<unsigned char>;

// `n` bytes from `rng`, which goes on from where they end.
inline Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(byte(rng));
  return out;
}

// `n` bytes of their own `seed`.
inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  return random_bytes(rng, n);
}

// Pixels of `bpp` bytes, every channel of each the given grey level.
inline Bytes grey_pixels(const std::vector<int>& grey, int bpp) {
  Bytes out;
  for (int g : grey) out.insert(out.end(), static_cast<std::size_t>(bpp), static_cast<unsigned char>(g));
  return out;
}

}  // namespace kestrix::testing
