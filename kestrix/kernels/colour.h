// BT.709 limited-range colour equations in 15-bit fixed point, and clamps.
#pragma once

#include "kestrix/kernels/device_math.h"

namespace kestrix::kernels {

// Clamps to [lo, hi]; the lower bound is tested first.
KX_HD KX_FORCEINLINE int cuda_clip3(int value, int lo, int hi) {
  if (value < lo) return lo;
  return value < hi ? value : hi;
}

KX_HD KX_FORCEINLINE int cuda_clip_pixel(int value) {
  if (value < 0) return 0;
  return value > 255 ? 255 : value;
}

// Each sum lies in 524089..7864264, so it is never negative and the shift is a
// floor division by 32768. No rounding term is added.
KX_HD KX_FORCEINLINE int cuda_rgb_to_y(unsigned char r, unsigned char g, unsigned char b) {
  return (5983 * r + 20127 * g + 2032 * b + 524288) >> 15;
}

KX_HD KX_FORCEINLINE int cuda_rgb_to_u(unsigned char r, unsigned char g, unsigned char b) {
  return (-3298 * r - 11094 * g + 14392 * b + 4194304) >> 15;
}

KX_HD KX_FORCEINLINE int cuda_rgb_to_v(unsigned char r, unsigned char g, unsigned char b) {
  return (14392 * r - 13073 * g - 1320 * b + 4194304) >> 15;
}

}  // namespace kestrix::kernels
