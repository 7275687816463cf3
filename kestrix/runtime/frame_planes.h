// The planes of an output frame, and the copy that lays them down bottom-up:
// each plane's rows in reverse order, the bytes between and after the planes
// where they are.
#pragma once

#include <cstddef>

namespace kestrix::runtime {

// An output frame of width x height pixels, I420 or NV12.
struct FramePlanes {
  int width = 0, height = 0;
  bool nv12 = false;
};

// One plane: `rows` rows of `rowBytes` at `offset`.
struct Plane {
  std::size_t offset, rowBytes, rows;
};

// Y, then U and V (I420) or UV (NV12), with w/2 and h/2 truncated: Y h x w
// at 0; I420 U and V (h/2) x (w/2) at w*h and (5*w*h)/4; NV12 UV (h/2) x w
// at w*h. Returns how many (0 for an empty or negative size).
int planes_of(const FramePlanes& frame, Plane (&planes)[3]);

// The bytes the planes span, (w*h*3)/2 with even sizes; 0 when there are none.
std::size_t planes_end(const FramePlanes& frame);

// Where byte `offset` of the frame lands with each plane's rows reversed.
std::size_t flipped_offset(const FramePlanes& frame, std::size_t offset);

// Reverses each plane's rows where they lie: row i of a plane of n rows
// swaps with row n - 1 - i for i < n / 2 (the middle row of an odd n stays),
// through a fixed 4096-byte temporary, in pieces for wider rows.
void flip_in_place(unsigned char* frame, const FramePlanes& planes);

// dst = src with each plane's rows reversed, for the first `count` bytes
// (at least planes_end); dst and src must not overlap.
void copy_flipped(unsigned char* dst, const unsigned char* src, std::size_t count, const FramePlanes& frame);

// The same for rows [first, last) of the frame's rows counted plane after
// plane (Y rows, then each chroma plane's), so that workers can share a copy;
// the bytes outside the planes go with row 0.
std::size_t flipped_rows(const FramePlanes& frame);
void copy_flipped_rows(unsigned char* dst, const unsigned char* src, std::size_t count, const FramePlanes& frame,
                       std::size_t first, std::size_t last);

}  // namespace kestrix::runtime
