// Reverses the row order of an I420 or NV12 frame in place, plane by plane.
#pragma once

namespace kestrix {

enum class FrameLayout { kI420, kNv12 };

// Output format code to layout: 11 is NV12, anything else I420.
inline FrameLayout layout_for(int outFormat) { return outFormat == 11 ? FrameLayout::kNv12 : FrameLayout::kI420; }

// Planes follow the frame's shapes with w/2 and h/2 truncated: Y h x w at 0;
// I420 U and V (h/2) x (w/2) at w*h and (5*w*h)/4; NV12 UV (h/2) x w at w*h.
void flip_frame(int w, unsigned char* frame, int h, FrameLayout layout);

}  // namespace kestrix
