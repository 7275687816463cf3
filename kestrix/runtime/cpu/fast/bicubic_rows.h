// Rows of the separable bicubic scaler (cuda_img_scale_bicubic), one per SIMD
// target behind a run-time dispatch. The column tables are built with the
// body's own helpers (bicubic_plan.cpp).
#pragma once

#include "kestrix/runtime/cpu/fast/common.h"

namespace kestrix::runtime::fast {

struct BicubicColumn {
  ByteTap taps[4];
  float t, t2, t3;
};

struct BicubicGroups {
  int groups;
  const int* gathered;  // per group
  // Per group: every fraction is 0. The cubic then gives its second sample:
  // a finite coefficient times zero adds a signed zero, which changes no
  // later value but a zero's sign, and truncation erases that.
  const int* whole;
  const int* offsets;   // tap c of column x at [c * stride + x]
  int stride;
  const int* windowed;     // per group: 0, 1, or 2 when every word lies in the first vector
  const int* windowBase;   // tap c of group g at [c * groups + g]
  const int* windowIndex;  // like offsets
  const float* t;
  const float* t2;
  const float* t3;
};

// The horizontal values of one source row (three channel planes `plane`
// floats apart), the vertical coefficients of four such rows, and an output
// row from them.
void bicubic_horizontal_row(const unsigned char* row, const BicubicColumn* cols, const BicubicGroups& groups,
                            int columns, int plane, float* values);
void bicubic_vertical_coefficients(const float* r0, const float* r1, const float* r2, const float* r3, int count,
                                   float* a1, float* a2, float* a3);
void bicubic_vertical_row(const float* a0, const float* a1, const float* a2, const float* a3, int columns, int plane,
                          float t, unsigned char* out);
// An output row whose fractions are all 0 and whose columns read source
// pixels 0, 1, 2, ... in order: each channel byte is its source byte lifted
// by six and clamped, which is what the float steps give for whole values.
void bicubic_identity_row(const unsigned char* source, int columns, unsigned char* out);
// An output row whose vertical fraction is 0: the bytes of the values alone.
void bicubic_whole_row(const float* a0, int columns, int plane, unsigned char* out);

}  // namespace kestrix::runtime::fast
