// The output frame's host steps, after the device's work is copied back: the
// bottom-up flip, and filling the bytes that no plane covers in frames of odd
// size.
#pragma once

#include "kestrix/kestrix.h"

namespace kestrix {

enum class FrameLayout { kI420, kNv12 };

// Output format code to layout: KESTRIX_FORMAT_NV12 is NV12, anything else I420.
inline FrameLayout layout_for(int outFormat) {
  return outFormat == KESTRIX_FORMAT_NV12 ? FrameLayout::kNv12 : FrameLayout::kI420;
}

// Planes follow the frame's shapes with w/2 and h/2 truncated: Y h x w at 0;
// I420 U and V (h/2) x (w/2) at w*h and (5*w*h)/4; NV12 UV (h/2) x w at w*h.
void flip_frame(int w, unsigned char* frame, int h, FrameLayout layout);

// With an odd w or h the planes above leave a few of the frame's (w*h*3)/2
// bytes uncovered: in I420 the ends of the chroma areas, in NV12 the last byte
// of each chroma row and the tail. No converter writes them, so they are set
// to 128 (neutral chroma) to keep every output byte independent of earlier
// frames. Even sizes have no such bytes.
void fill_uncovered_bytes(int w, unsigned char* frame, int h, FrameLayout layout);

}  // namespace kestrix
