// The bicubic scaler with the pixel size fixed at 3 bytes.
//
// It shares every step of the general bicubic scaler (positions, the Lagrange
// cubic in its two forms, the six-level offset) and so writes the same working
// image as that scaler does with bpp 3. The source pitch plays no part: rows
// are texture rows and byte columns clamp to the bound array's width.
#pragma once

#include <stddef.h>

#include "kestrix/kernels/colour.h"
#include "kestrix/kernels/constants.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/kernels/thread.h"

namespace kestrix::kernels {

template <class Ctx>
KX_HD void cuda_img_scale_bicubic_rgb24(const Ctx& ctx, int srcW, int srcH, int /*srcStride*/,
                                        unsigned char* imgDstRGB, int dstW, int dstH, int dstStride) {
  const int x = pixel_x(ctx);
  const int y = pixel_y(ctx);
  if (x < 0 || y < 0 || x >= dstW || y >= dstH) return;

  const float fx = fdiv(i2f(srcW), i2f(dstW));
  const float fy = fdiv(i2f(srcH), i2f(dstH));
  const CubicPosition px = cubic_position(fx, x);
  const CubicPosition py = cubic_position(fy, y);
  const float tx = px.fraction;
  const float tx2 = fmul(tx, tx);
  const float tx3 = fmul(tx2, tx);

  uint32_t word = 0xFF000000u;
  for (int k = 0; k < 3; ++k) {
    float rowValue[4];
    for (int r = 0; r < 4; ++r) {
      const float row = i2f(py.whole - 1 + r);
      // Byte columns 3 * ix - 3 + k, 3 * ix + k, 3 * ix + 3 + k, 3 * ix + 6 + k.
      float p[4];
      for (int c = 0; c < 4; ++c) p[c] = i2f(ctx.fetch(i2f(wrapping_madd(px.whole - 1 + c, 3, k)), row));
      rowValue[r] = cubic_horizontal(cubic_coefficients(p[0], p[1], p[2], p[3]), tx, tx2, tx3);
    }
    const float value =
        cubic_vertical(cubic_coefficients(rowValue[0], rowValue[1], rowValue[2], rowValue[3]), py.fraction);
    word |= static_cast<uint32_t>(cubic_channel_byte(value)) << (8 * k);
  }
  store_u32(imgDstRGB + static_cast<ptrdiff_t>(y) * dstStride + static_cast<ptrdiff_t>(x) * 4, word);
}

}  // namespace kestrix::kernels
