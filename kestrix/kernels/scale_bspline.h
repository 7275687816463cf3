// B-spline resize of a 3-byte-per-pixel source through the texture.
//
// The uniform cubic B-spline over a 4 x 4 neighbourhood, rows first, then the
// four row values. It smooths: even at ratio 1 the source samples are not
// reproduced. The filter is centred half a source pixel left of and above
// each output pixel's centre.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kestrix/kernels/colour.h"
#include "kestrix/kernels/constants.h"
#include "kestrix/kernels/thread.h"

namespace kestrix::kernels {

// The B-spline weights of the taps at distances 1 + t, t, 1 - t and 2 - t,
// each a Horner scheme in the order that fixes its rounding.
KX_HD KX_FORCEINLINE float w0(float t) {
  float s = fsub(3.0f, t);
  s = ffma(s, t, -3.0f);
  s = ffma(s, t, 1.0f);
  return fmul(s, const_df16());
}

KX_HD KX_FORCEINLINE float w1(float t) {
  const float u = fmul(t, t);
  float s = ffma(t, 3.0f, -6.0f);
  s = ffma(u, s, 4.0f);
  return fmul(s, const_df16());
}

KX_HD KX_FORCEINLINE float w2(float t) {
  float s = ffma(t, -3.0f, 3.0f);
  s = ffma(s, t, 3.0f);
  s = ffma(s, t, 1.0f);
  return fmul(s, const_df16());
}

KX_HD KX_FORCEINLINE float w3(float t) { return fmul(fmul(fmul(t, t), t), const_df16()); }

namespace bspline {

struct Weights {
  float w0, w1, w2, w3;
};

KX_HD KX_FORCEINLINE Weights weights(float t) { return Weights{w0(t), w1(t), w2(t), w3(t)}; }

KX_HD KX_FORCEINLINE float combine(const Weights& w, float p0, float p1, float p2, float p3) {
  float r = fmul(w.w1, p1);
  r = ffma(w.w0, p0, r);
  r = ffma(w.w2, p2, r);
  return ffma(w.w3, p3, r);
}

}  // namespace bspline

KX_HD KX_FORCEINLINE float cubicFilter(float t, float p0, float p1, float p2, float p3) {
  return bspline::combine(bspline::weights(t), p0, p1, p2, p3);
}

template <class Ctx>
KX_HD void cuda_img_scale_cubic(const Ctx& ctx, int /*srcW*/, int /*srcH*/, int /*srcStride*/, unsigned char* imgDstRGB,
                                int dstW, int dstH, int dstStride, float fx, float fy) {
  const int x = pixel_x(ctx);
  const int y = pixel_y(ctx);
  // In 64 bits: the magnitude of INT_MIN has no int.
  const int64_t rows = dstH < 0 ? -static_cast<int64_t>(dstH) : dstH;
  if (x >= dstW || y >= rows || x < 0 || y < 0) return;

  const float cx = ffma(fadd(i2f(x), 0.5f), fx, -0.5f);
  const float cy = ffma(fadd(i2f(y), 0.5f), fy, -0.5f);
  const float px = fsub(cx, 0.5f);
  const float py = fsub(cy, 0.5f);
  const float ix = ffloor(px);
  const float iy = ffloor(py);
  // The weights are shared by the three channels and the four rows.
  const bspline::Weights wx = bspline::weights(fsub(px, ix));
  const bspline::Weights wy = bspline::weights(fsub(py, iy));
  const float column[4] = {fadd(ix, -1.0f), ix, fadd(ix, 1.0f), fadd(ix, 2.0f)};
  const float row[4] = {fadd(iy, -1.0f), iy, fadd(iy, 1.0f), fadd(iy, 2.0f)};

  uint32_t word = 0xFF000000u;
  for (int ch = 0; ch < 3; ++ch) {
    const float channel = i2f(ch);
    float rowValue[4];
    for (int j = 0; j < 4; ++j) {
      float p[4];
      for (int i = 0; i < 4; ++i) p[i] = i2f(ctx.fetch(ffma(column[i], 3.0f, channel), row[j]));
      rowValue[j] = bspline::combine(wx, p[0], p[1], p[2], p[3]);
    }
    const float value = bspline::combine(wy, rowValue[0], rowValue[1], rowValue[2], rowValue[3]);
    word |= static_cast<uint32_t>(cuda_clip3(f2i_rz(value), 0, 255)) << (8 * ch);
  }
  store_u32(imgDstRGB + static_cast<ptrdiff_t>(y) * dstStride + static_cast<ptrdiff_t>(x) * 4, word);
}

}  // namespace kestrix::kernels
