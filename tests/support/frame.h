// One frame as a host hands it to cu_processing: the export's arguments in
// its order, and the buffer sizes its caller contract asks for.
#pragma once

#include <cstddef>

#include "kestrix/kestrix.h"

namespace kestrix::testing {

// Bytes of a w x h I420 or NV12 frame.
constexpr std::size_t frame_bytes(int w, int h) {
  return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3 / 2;
}

struct Frame {
  int srcHasAlpha, outFormat, srcW, srcH, srcStride, dstW, dstH;

  constexpr int bpp() const { return srcHasAlpha != 0 ? 4 : 3; }
  constexpr int rows() const { return srcH < 0 ? -srcH : srcH; }
  // Exactly the rows the caller owns: the last one ends after its pixels.
  constexpr std::size_t source_bytes() const {
    return static_cast<std::size_t>(rows() - 1) * static_cast<std::size_t>(srcStride) +
           static_cast<std::size_t>(bpp()) * static_cast<std::size_t>(srcW);
  }
  constexpr std::size_t output_bytes() const { return frame_bytes(dstW, dstH); }
};

// cu_processing on `f` from `src` into `dst`.
inline int run_frame(const Frame& f, const unsigned char* src, unsigned char* dst, int reserved = 0) {
  return cu_processing(f.srcHasAlpha, f.outFormat, src, f.srcW, f.srcH, f.srcStride, dst, f.dstW, f.dstH, reserved);
}

}  // namespace kestrix::testing
