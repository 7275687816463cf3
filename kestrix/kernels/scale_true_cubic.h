// The bicubic's four-point Lagrange interpolation with true levels and edges,
// for callers who want the picture rather than the exported bytes.
//
// Positions, coefficients and both evaluation forms are the bicubic's own
// (scale_bicubic.h); only the two ends differ:
//  - each channel value is rounded to the nearest level (half a level up,
//    then truncated) and clamped, with no six-level lift;
//  - taps beyond the frame repeat its first or last pixel, so a channel never
//    reads a neighbouring channel's byte or a byte past the row's pixels,
//    whatever the row pitch.
// Byte 3 of the output is 255, as with the bicubic.
#pragma once

#include <stddef.h>

#include "kestrix/kernels/colour.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/kernels/thread.h"

namespace kestrix::kernels {

// Byte of a channel value: half a level up, truncated, clamped. Truncation
// rather than the current rounding mode keeps every device and SIMD width on
// the same bytes.
KX_HD KX_FORCEINLINE int true_cubic_channel_byte(float value) { return cuda_clip3(f2i_rz(fadd(value, 0.5f)), 0, 255); }

// A tap's pixel index held inside [0, count).
KX_HD KX_FORCEINLINE int clamp_tap(int index, int count) { return index < 0 ? 0 : index >= count ? count - 1 : index; }

template <class Ctx>
KX_HD KX_FORCEINLINE uint32_t true_cubic_pixel(const Ctx& ctx, const CubicPosition& px, const CubicPosition& py,
                                               float tx, float tx2, float tx3, int srcW, int srcH, int bpp) {
  int columns[4];
  float rows[4];
  for (int i = 0; i < 4; ++i) {
    columns[i] = clamp_tap(px.whole - 1 + i, srcW);
    rows[i] = i2f(clamp_tap(py.whole - 1 + i, srcH));
  }
  return cubic_pixel(ctx, columns, rows, tx, tx2, tx3, py.fraction, bpp,
                     [](float value) { return true_cubic_channel_byte(value); });
}

// Same arguments as cuda_img_scale_bicubic.
template <class Ctx>
KX_HD void kestrix_scale_true_cubic(const Ctx& ctx, int srcW, int srcH, unsigned char* imgDstRGB, int dstW, int dstH,
                                    int dstStride, int bpp) {
  const int x = pixel_x(ctx);
  const int y = pixel_y(ctx);
  if (x < 0 || y < 0 || x >= dstW || y >= dstH || srcW <= 0 || srcH <= 0) return;

  const float fx = fdiv(i2f(srcW), i2f(dstW));
  const float fy = fdiv(i2f(srcH), i2f(dstH));
  const CubicPosition px = cubic_position(fx, x);
  const CubicPosition py = cubic_position(fy, y);
  const float tx = px.fraction;
  const float tx2 = fmul(tx, tx);
  const float tx3 = fmul(tx2, tx);
  const uint32_t word = true_cubic_pixel(ctx, px, py, tx, tx2, tx3, srcW, srcH, bpp);
  store_u32(imgDstRGB + static_cast<ptrdiff_t>(y) * dstStride + static_cast<ptrdiff_t>(x) * 4, word);
}

}  // namespace kestrix::kernels
