// Turns a straight-alpha RGBA picture into the overlay the library blends.
#pragma once

#include <vector>

#include "tools/kestrix/png_io.h"

namespace kestrix_cli {

// B, G, R premultiplied by A, then A; rows in the order cu_set_alpha takes
// them with a positive height, so that the picture comes out upright.
//
// The library lays the overlay over the last rows of the frame in memory,
// last overlay row first. For a top-down source that is the bottom of the
// picture, so the rows go in bottom-up. A bottom-up source is flipped after
// blending, which puts the overlay at the top right and turns it over: there
// the rows go in top-down so that it still reads upright.
std::vector<unsigned char> overlay_pixels(const Image& rgba_straight, bool source_bottom_up);

}  // namespace kestrix_cli
