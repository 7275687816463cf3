// Rows of the scalers the pipeline does not use but that can be launched by
// name: the bilinear texture scaler (cuda_img_scale_bilinear_texture) and the
// B-spline scaler (cuda_img_scale_cubic), one per SIMD target behind a
// run-time dispatch. (The 24-bit bicubic is the bicubic body with 3-byte
// pixels and takes the bicubic rows.)
#pragma once

#include "kestrix/runtime/cpu/fast/common.h"

namespace kestrix::runtime::fast {

// An output column of the bilinear scaler: its left and right taps (the
// texture's clamp applied) and its fraction with the rest to 1.
struct BilinearColumn {
  ByteTap left, right;
  float t, rest;
};

// The columns again, laid out for the vector rows: lane l of group g is
// column g * kGroup + l; a group whose taps are all contiguous is gathered.
struct BilinearGroups {
  int groups;
  const int* gathered;  // per group
  const int* left;      // per column: byte offset of the left tap
  const int* right;
  const float* t;  // per column
  const float* rest;
};

// One source row's bytes at every output column's two taps, as float planes:
// channel k of the left tap at [k * plane + x], of the right at [(3 + k) * plane + x].
// Formed once per source row, they serve every output row above or below it.
void bilinear_taps_row(const unsigned char* row, const BilinearColumn* cols, const BilinearGroups& groups,
                       int columns, int plane, float* taps);
// One output row from its top and bottom rows' tap planes and its fraction.
void bilinear_row(const float* top, const float* bottom, float ty, float restY, const BilinearGroups& groups,
                  int columns, int plane, unsigned char* out);

// An output column of the B-spline scaler: its four taps (the texture's
// clamp applied) and their weights.
struct BSplineColumn {
  ByteTap taps[4];
  float w[4];
};

// The columns for the vector rows, as for the bilinear scaler.
struct BSplineGroups {
  int groups;
  const int* gathered;  // per group
  const int* offsets;   // tap i of column x at [i * stride + x]
  int stride;
  const float* w;  // weight i of column x at [i * stride + x]
};

// The row values of one source row (three channel planes `plane` floats
// apart), then an output row from four of them and its row weights.
void bspline_horizontal_row(const unsigned char* row, const BSplineColumn* cols, const BSplineGroups& groups,
                            int columns, int plane, float* values);
void bspline_vertical_row(const float* r0, const float* r1, const float* r2, const float* r3, const float* w,
                          int columns, int plane, unsigned char* out);

}  // namespace kestrix::runtime::fast
