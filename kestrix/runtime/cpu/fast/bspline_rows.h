// Rows of the B-spline scaler (cuda_img_scale_cubic), one per SIMD target
// behind a run-time dispatch.
#pragma once

#include "kestrix/runtime/cpu/fast/common.h"

namespace kestrix::runtime::fast {

// An output column of the B-spline scaler: its four taps (the texture's
// clamp applied) and their weights.
struct BSplineColumn {
  ByteTap taps[4];
  float w[4];
};

// The columns again, laid out for the vector rows: lane l of group g is
// column g * kGroup + l; a group whose taps are all contiguous is gathered.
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
