/*
 * Edits a finished frame in place, in host memory: one entry point reverses the row order of the
 * planes, the other writes neutral chroma into bytes that belong to no plane. Both derive the
 * plane offsets from the same truncated sizes, so a layout change in one must be made in the
 * other. They may run in either order, because the flip exchanges whole rows and the bytes filled
 * inside rows all hold the same value.
 */
#include "kestrix/output_frame.h"

#include <cstddef>
#include <cstring>

namespace kestrix {
namespace {

constexpr std::size_t kTemporaryBytes = 4096;

// Swaps rows a and b of n bytes through the fixed temporary, in pieces when a
// row is wider than it.
void swap_rows(unsigned char* a, unsigned char* b, std::size_t n, unsigned char* temporary) {
  for (std::size_t done = 0; done < n; done += kTemporaryBytes) {
    const std::size_t piece = n - done < kTemporaryBytes ? n - done : kTemporaryBytes;
    std::memcpy(temporary, b + done, piece);
    std::memcpy(b + done, a + done, piece);
    std::memcpy(a + done, temporary, piece);
  }
}

void flip_plane(unsigned char* plane, std::size_t rowBytes, std::size_t rows, std::size_t swaps,
                unsigned char* temporary) {
  // The callers pass half the row count, rounded down, so with an odd number of rows the middle
  // one keeps its place: 3 rows take one swap and row 1 stays.
  for (std::size_t i = 0; i < swaps; ++i) {
    swap_rows(plane + i * rowBytes, plane + (rows - 1 - i) * rowBytes, rowBytes, temporary);
  }
}

}  // namespace

void flip_frame(int w, unsigned char* frame, int h, FrameLayout layout) {
  if (frame == nullptr || w <= 0 || h <= 0) return;
  unsigned char temporary[kTemporaryBytes];
  const std::size_t width = static_cast<std::size_t>(w);
  const std::size_t height = static_cast<std::size_t>(h);
  const std::size_t lumaBytes = width * height;
  const std::size_t chromaRows = height / 2;
  const std::size_t chromaSwaps = height / 4;

  flip_plane(frame, width, height, height / 2, temporary);
  if (layout == FrameLayout::kNv12) {
    flip_plane(frame + lumaBytes, width, chromaRows, chromaSwaps, temporary);
    return;
  }
  const std::size_t chromaWidth = width / 2;
  unsigned char* u = frame + lumaBytes;
  unsigned char* v = frame + (5 * lumaBytes) / 4;
  for (std::size_t i = 0; i < chromaSwaps; ++i) {
    swap_rows(u + i * chromaWidth, u + (chromaRows - 1 - i) * chromaWidth, chromaWidth, temporary);
    swap_rows(v + i * chromaWidth, v + (chromaRows - 1 - i) * chromaWidth, chromaWidth, temporary);
  }
}

void fill_uncovered_bytes(int w, unsigned char* frame, int h, FrameLayout layout) {
  // The low bit of w | h is clear only when both are even, and then the planes fill the frame
  // exactly.
  if (frame == nullptr || w <= 0 || h <= 0 || ((w | h) & 1) == 0) return;
  constexpr unsigned char kNeutral = 128;
  const std::size_t width = static_cast<std::size_t>(w);
  const std::size_t height = static_cast<std::size_t>(h);
  const std::size_t lumaBytes = width * height;
  const std::size_t frameBytes = lumaBytes * 3 / 2;
  const std::size_t chromaRows = height / 2;
  if (layout == FrameLayout::kNv12) {
    if (width & 1) {
      for (std::size_t r = 0; r < chromaRows; ++r) frame[lumaBytes + r * width + width - 1] = kNeutral;
    }
    const std::size_t end = lumaBytes + chromaRows * width;
    std::memset(frame + end, kNeutral, frameBytes - end);
    return;
  }
  const std::size_t chromaBytes = (width / 2) * chromaRows;
  const std::size_t vStart = lumaBytes + lumaBytes / 4;
  // In a 5 x 3 frame of 22 bytes, luma takes 0 to 14, U 15 and 16, V 18 and 19. The first fill
  // sets byte 17, the second bytes 20 and 21.
  std::memset(frame + lumaBytes + chromaBytes, kNeutral, vStart - lumaBytes - chromaBytes);
  std::memset(frame + vStart + chromaBytes, kNeutral, frameBytes - vStart - chromaBytes);
}

}  // namespace kestrix
