// Rows of the bilinear texture scaler (cuda_img_scale_bilinear_texture), one
// per SIMD target behind a run-time dispatch.
#pragma once

#include <vector>

#include "kestrix/runtime/cpu/fast/built_aside.h"
#include "kestrix/runtime/cpu/fast/common.h"

namespace kestrix::runtime::fast {

// An output column of the bilinear scaler: its left and right taps (the
// texture's clamp applied) and its fraction with the rest to 1.
struct BilinearColumn {
  ByteTap left, right;
  float t, rest;
};

// The bilinear scaler's tables, as its plan builds them and its rows read
// them. The columns are also laid out for the vector rows: lane l of group g
// is column g * kGroup + l; a group whose taps are all contiguous is gathered
// (`gathered`, per group), the others and the columns after the last whole
// group go pixel by pixel.
struct BilinearTables : TableExtent {
  std::vector<BilinearColumn> cols;
  std::vector<int> gathered, left, right;
  std::vector<float> t, rest;
  int groups = 0;                // whole groups of kGroup columns
  std::vector<int> top, bottom;  // per output row: clamped source rows
  std::vector<float> ty, restY;
};

// One source row's bytes at every output column's two taps, as float planes:
// channel k of the left tap at [k * plane + x], of the right at [(3 + k) * plane + x].
// Formed once per source row, they serve every output row above or below it.
void bilinear_taps_row(const unsigned char* row, const BilinearTables& t, int plane, float* taps);
// One output row from its top and bottom rows' tap planes and its fraction.
void bilinear_row(const float* top, const float* bottom, float ty, float restY, const BilinearTables& t, int plane,
                  unsigned char* out);

}  // namespace kestrix::runtime::fast
