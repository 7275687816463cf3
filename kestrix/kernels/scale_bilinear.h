// Bilinear resize of a 3-byte-per-pixel source through the texture.
//
// Sample positions carry no half-pixel offset and the ratio is
// (srcW - 1) / dstW, so the last source column and row are never reached at
// full weight and every fetch but those of a 1-wide or 1-high source lies
// inside the frame's pixels.
#pragma once

#include <stddef.h>

#include "kestrix/kernels/colour.h"
#include "kestrix/kernels/constants.h"
#include "kestrix/kernels/thread.h"

namespace kestrix::kernels {

template <class Ctx>
KX_HD void cuda_img_scale_bilinear_texture(const Ctx& ctx, int srcW, int srcH, int /*srcStride*/,
                                           unsigned char* imgDstRGB, int dstW, int dstH, int dstStride) {
  const int x = pixel_x(ctx);
  const int y = pixel_y(ctx);
  if (x >= dstW || y >= dstH || x < 0 || y < 0) return;

  const float fx = fdiv(i2f(srcW - 1), i2f(dstW));
  const float fy = fdiv(i2f(srcH - 1), i2f(dstH));
  const float sx = fmul(fx, i2f(x));
  const float sy = fmul(fy, i2f(y));
  const int ix = f2i_rz(sx);
  const int iy = f2i_rz(sy);
  const float tx = fsub(sx, i2f(ix));
  const float ty = fsub(sy, i2f(iy));
  const float restX = fsub(1.0f, tx);
  const float restY = fsub(1.0f, ty);
  const float txy = fmul(tx, ty);

  const float top = i2f(iy);
  const float bottom = i2f(iy + 1);
  uint32_t word = 0xFF000000u;
  for (int ch = 0; ch < 3; ++ch) {
    const float left = i2f(3 * ix + ch);
    const float right = i2f(3 * ix + 3 + ch);
    const float tl = i2f(ctx.fetch(left, top));
    const float tr = i2f(ctx.fetch(right, top));
    const float bl = i2f(ctx.fetch(left, bottom));
    const float br = i2f(ctx.fetch(right, bottom));

    const float t2 = fmul(fmul(tr, tx), restY);
    float sum = ffma(fmul(tl, restX), restY, t2);
    sum = ffma(fmul(bl, ty), restX, sum);
    sum = ffma(br, txy, sum);
    word |= static_cast<uint32_t>(cuda_clip3(f2i_rz(sum), 0, 255)) << (8 * ch);
  }
  store_u32(imgDstRGB + static_cast<ptrdiff_t>(y) * dstStride + static_cast<ptrdiff_t>(x) * 4, word);
}

}  // namespace kestrix::kernels
