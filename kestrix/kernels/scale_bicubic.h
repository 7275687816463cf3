// Separable four-point cubic Lagrange interpolation for frames that are
// enlarged or kept at their size.
//
// Every channel result is lifted by six levels and clamped; byte 3 of the
// output is always 255. Edges are left to the texture's clamp, which acts on
// byte columns, so beyond the left or right edge a channel can read a
// neighbouring channel's byte.
//
// Nothing is fused but the multiply-adds of the two evaluation forms. The
// helpers below are the pieces a per-row version is checked against: the
// position of a column or row, the four-sample coefficients and the two forms.
#pragma once

#include <stddef.h>

#include "kestrix/kernels/colour.h"
#include "kestrix/kernels/constants.h"
#include "kestrix/kernels/thread.h"

namespace kestrix::kernels {

// Where output column (or row) `index` falls in the source: the whole source
// pixel at or left of it and the fraction beyond that pixel.
struct CubicPosition {
  int whole;
  float fraction;
};

KX_HD KX_FORCEINLINE CubicPosition cubic_position(float ratio, int index) {
  const float s = fmul(ratio, i2f(index));
  const int whole = f2i_rz(s);  // s >= 0, so truncation is the floor
  return CubicPosition{whole, fsub(s, i2f(whole))};
}

// Coefficients of the cubic through p[0..3] at the nodes -1, 0, 1, 2.
struct CubicCoefficients {
  float a0, a1, a2, a3;
};

KX_HD KX_FORCEINLINE CubicCoefficients cubic_coefficients(float pm1, float p0, float p1, float p2) {
  const float df16 = const_df16();
  const float df12 = const_df12();
  const float df13 = const_df13();
  const float d0 = fsub(pm1, p0);
  const float d2 = fsub(p1, p0);
  const float d3 = fsub(p2, p0);
  CubicCoefficients c;
  c.a0 = p0;
  c.a1 = fsub(fsub(d2, fmul(d0, df13)), fmul(df16, d3));
  c.a2 = fadd(fmul(df12, d0), fmul(df12, d2));
  c.a3 = fadd(fsub(fmul(-df16, d0), fmul(df12, d2)), fmul(df16, d3));
  return c;
}

// Horizontal form: the powers of the fraction are formed once per column.
KX_HD KX_FORCEINLINE float cubic_horizontal(const CubicCoefficients& c, float t, float t2, float t3) {
  float v = ffma(c.a1, t, c.a0);
  v = ffma(c.a2, t2, v);
  return ffma(c.a3, t3, v);
}

// Vertical form: the fraction multiplies each coefficient step by step.
KX_HD KX_FORCEINLINE float cubic_vertical(const CubicCoefficients& c, float t) {
  float v = ffma(c.a1, t, c.a0);
  v = ffma(fmul(c.a2, t), t, v);
  return ffma(fmul(fmul(c.a3, t), t), t, v);
}

// Byte of a channel value: truncated, six levels up, clamped.
KX_HD KX_FORCEINLINE int cubic_channel_byte(float value) { return cuda_clip3(f2i_rz(value) + 6, 0, 255); }

// a * b + c on 32-bit ints, wrapping like the device does instead of being
// undefined; only absurd sizes reach the wrap, and the texture clamps anyway.
KX_HD KX_FORCEINLINE int wrapping_madd(int a, int b, int c) {
  return static_cast<int>(static_cast<unsigned>(a) * static_cast<unsigned>(b) + static_cast<unsigned>(c));
}

// The working word of one output pixel from its four tap columns (pixel
// indices, before the bytes per pixel), its four tap rows, its column's
// fraction powers and its row's fraction; `channel_byte` turns each channel's
// value into its byte. The cubics differ only in their taps and that byte.
template <class Ctx, class ChannelByte>
KX_HD KX_FORCEINLINE uint32_t cubic_pixel(const Ctx& ctx, const int (&columns)[4], const float (&rows)[4], float tx,
                                          float tx2, float tx3, float ty, int bpp, ChannelByte channel_byte) {
  int bytes[3];
  for (int k = 0; k < 3; ++k) {
    float rowValue[4];
    for (int r = 0; r < 4; ++r) {
      float p[4];
      for (int c = 0; c < 4; ++c) p[c] = i2f(ctx.fetch(i2f(wrapping_madd(columns[c], bpp, k)), rows[r]));
      rowValue[r] = cubic_horizontal(cubic_coefficients(p[0], p[1], p[2], p[3]), tx, tx2, tx3);
    }
    bytes[k] = channel_byte(cubic_vertical(cubic_coefficients(rowValue[0], rowValue[1], rowValue[2], rowValue[3]), ty));
  }
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | 0xFF000000u;
}

// The bicubic's word: taps as the positions name them, left to the texture's
// clamp.
template <class Ctx>
KX_HD KX_FORCEINLINE uint32_t bicubic_pixel(const Ctx& ctx, const CubicPosition& px, const CubicPosition& py, float tx,
                                            float tx2, float tx3, int bpp) {
  int columns[4];
  float rows[4];
  for (int i = 0; i < 4; ++i) {
    columns[i] = px.whole - 1 + i;
    rows[i] = i2f(py.whole - 1 + i);
  }
  return cubic_pixel(ctx, columns, rows, tx, tx2, tx3, py.fraction, bpp,
                     [](float value) { return cubic_channel_byte(value); });
}

template <class Ctx>
KX_HD void cuda_img_scale_bicubic(const Ctx& ctx, int srcW, int srcH, unsigned char* imgDstRGB, int dstW, int dstH,
                                  int dstStride, int bpp) {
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
  const uint32_t word = bicubic_pixel(ctx, px, py, tx, tx2, tx3, bpp);
  store_u32(imgDstRGB + static_cast<ptrdiff_t>(y) * dstStride + static_cast<ptrdiff_t>(x) * 4, word);
}

}  // namespace kestrix::kernels
