/*
 * Finishes a copied-back frame on the host by turning its planes upright in place and giving
 * odd-sized frames defined bytes wherever no plane reaches.
 */
#include "kestrix/output_frame.h"

#include <cstddef>
#include <cstring>

#include "kestrix/runtime/frame_planes.h"

namespace kestrix {

void flip_frame(int w, unsigned char* frame, int h, FrameLayout layout) {
  if (frame == nullptr || w <= 0 || h <= 0) return;
  runtime::flip_in_place(frame, runtime::FramePlanes{w, h, layout == FrameLayout::kNv12});
}

void fill_uncovered_bytes(int w, unsigned char* frame, int h, FrameLayout layout) {
  if (frame == nullptr || w <= 0 || h <= 0 || ((w | h) & 1) == 0) return;
  constexpr unsigned char kNeutral = 128;
  const std::size_t width = static_cast<std::size_t>(w);
  const std::size_t height = static_cast<std::size_t>(h);
  const std::size_t lumaBytes = width * height;
  const std::size_t frameBytes = lumaBytes * 3 / 2;
  const std::size_t chromaRows = height / 2;
  if (layout == FrameLayout::kNv12) {
    if (width & 1) {
      // An odd width leaves half a U, V pair, so the last byte of each chroma row is never
      // written.
      for (std::size_t r = 0; r < chromaRows; ++r) frame[lumaBytes + r * width + width - 1] = kNeutral;
    }
    const std::size_t end = lumaBytes + chromaRows * width;
    std::memset(frame + end, kNeutral, frameBytes - end);
    return;
  }
  const std::size_t chromaBytes = (width / 2) * chromaRows;
  // V starts at a truncated quarter, not right after U: a 3 x 3 frame has 13 bytes, U at 9 and V
  // at 11, so bytes 10 and 12 are filled.
  const std::size_t vStart = lumaBytes + lumaBytes / 4;
  std::memset(frame + lumaBytes + chromaBytes, kNeutral, vStart - lumaBytes - chromaBytes);
  std::memset(frame + vStart + chromaBytes, kNeutral, frameBytes - vStart - chromaBytes);
}

}  // namespace kestrix
