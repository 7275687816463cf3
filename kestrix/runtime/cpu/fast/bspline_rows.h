// Rows of the B-spline scaler (cuda_img_scale_cubic), one per SIMD target
// behind a run-time dispatch.
#pragma once

#include <array>
#include <vector>

#include "kestrix/runtime/cpu/fast/built_aside.h"
#include "kestrix/runtime/cpu/fast/common.h"

namespace kestrix::runtime::fast {

// An output column of the B-spline scaler: its four taps (the texture's
// clamp applied) and their weights.
struct BSplineColumn {
  ByteTap taps[4];
  float w[4];
};

// The B-spline scaler's tables, as its plan builds them and its rows read
// them. The columns are also laid out for the vector rows: lane l of group g
// is column g * kGroup + l; a group whose taps are all contiguous is gathered
// (`gathered`, per group), the others and the columns after the last whole
// group go pixel by pixel.
struct BSplineTables : TableExtent {
  std::vector<BSplineColumn> cols;
  std::vector<int> gathered, offsets;       // tap i of column x at [i * columns + x]
  std::vector<float> w;                     // weight i of column x likewise
  int groups = 0;                           // whole groups of kGroup columns
  std::vector<std::array<int, 4>> rowKeys;  // clamped source rows of the four taps
  std::vector<std::array<float, 4>> rowWeights;
};

// The row values of one source row (three channel planes `plane` floats
// apart), then an output row from four of them and its row weights.
void bspline_horizontal_row(const unsigned char* row, const BSplineTables& t, int plane, float* values);
void bspline_vertical_row(const float* r0, const float* r1, const float* r2, const float* r3, const float* w,
                          int columns, int plane, unsigned char* out);

}  // namespace kestrix::runtime::fast
