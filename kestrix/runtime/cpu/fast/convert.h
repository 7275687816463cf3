// The converters (cuda_img_to_yuv, cuda_img_to_nv12) as pairs of rows: a pair
// of working-image rows gives two Y rows and one chroma row.
#pragma once

#include <cstddef>

#include "kestrix/runtime/runtime.h"

namespace kestrix::runtime::fast {

struct ConvertShape {
  bool nv12 = false;
  int w = 0, h = 0;
  int ew = 0, eh = 0;  // pixels the grid covers
  long stride = 0;
  long long wh = 0;
  // A thread owns a chroma block when it is at an even column and row with a
  // neighbour to its right and below.
  int blockColumns = 0, blockRows = 0;
  const unsigned char* rgb = nullptr;
  unsigned char* yuv = nullptr;
  std::size_t pairs() const { return static_cast<std::size_t>(eh + 1) / 2; }
};

// False when the launch is not the pipeline's 16 x 16 one or its source and
// output overlap; the body runs then.
bool convert_shape(Index3 grid, Index3 block, const unsigned char* args, bool nv12, ConvertShape& shape);

// Pair p (rows 2p and 2p + 1) from working rows `top` and `top + stride`, into
// the frame at `yuv` (laid out as the kernel's output buffer). `lift` as in
// convert_rows.h: 0 for the working image itself. `nextTop` and `nextBottom`
// are the next pair's rows when they come from memory, to fetch ahead, else
// null.
void convert_pair(const ConvertShape& shape, std::size_t p, const unsigned char* top, std::ptrdiff_t stride,
                  unsigned char* yuv, int lift, const unsigned char* nextTop, const unsigned char* nextBottom);

}  // namespace kestrix::runtime::fast
