// The overlay blend (cuda_img_alpha) as rows: which overlay rows land on
// which image rows, and one row's pixels through the body's own arithmetic
// (kernels::blend_pixel).
#pragma once

#include "kestrix/runtime/runtime.h"

namespace kestrix::runtime::fast {

struct BlendShape {
  unsigned char* image = nullptr;
  long long stride = 0;
  const unsigned char* overlay = nullptr;
  long long aStride = 0;
  int aH = 0;
  long long x0 = 0, x1 = 0;  // overlay columns that land in the image
  long long y0 = 0, y1 = 0;  // overlay rows that land in the image
  long long dx0 = 0;         // image column of overlay column x0
  long long dyBase = 0;      // image row of overlay row y is dyBase + y
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// False when the launch is not the pipeline's one-thread-block blend, or its
// source and target overlap; the body runs then.
bool blend_shape(Index3 grid, Index3 block, const unsigned char* args, BlendShape& shape);

// Overlay row y (y0 <= y < y1) onto its image row, which starts at `imageRow`.
void blend_row(const BlendShape& shape, long long y, unsigned char* imageRow);

}  // namespace kestrix::runtime::fast
