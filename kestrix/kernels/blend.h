// Blends the premultiplied overlay into the lower right of the working image.
//
// One single-thread block per overlay pixel. The covered area ends at the
// image's right edge and one row above its last row; parts of the overlay
// that would fall left of or above the image are skipped.
#pragma once

#include <stddef.h>

#include "kestrix/kernels/colour.h"
#include "kestrix/kernels/thread.h"

namespace kestrix::kernels {

// floor(n / 255) for every n in 0..65025.
KX_HD KX_FORCEINLINE uint32_t div255(uint32_t n) { return (n * 32897u) >> 23; }

// A premultiplied overlay pixel `o` over the image pixel `d`; byte 3 of the
// result is 0.
KX_HD KX_FORCEINLINE uint32_t blend_pixel(uint32_t o, uint32_t d) {
  const uint32_t inv = 255u - (o >> 24);
  uint32_t out = 0;
  for (int k = 0; k < 3; ++k) {
    const uint32_t ok = (o >> (8 * k)) & 0xFFu;
    const uint32_t dk = (d >> (8 * k)) & 0xFFu;
    const uint32_t s = ok + div255(inv * dk);
    out |= static_cast<uint32_t>(cuda_clip3(static_cast<int>(s), 0, 255)) << (8 * k);
  }
  return out;
}

template <class Ctx>
KX_HD void cuda_img_alpha(const Ctx& ctx, unsigned char* imgDstRGB, int srcW, int srcH, int stride,
                          unsigned char* imgAlpha, int aW, int aH, int aStride) {
  const unsigned x = ctx.blockIdx.x;
  const unsigned y = ctx.blockIdx.y;
  // Magnitudes as unsigned, so that even INT_MIN has one.
  const unsigned rows = aH < 0 ? 0u - static_cast<unsigned>(aH) : static_cast<unsigned>(aH);
  const unsigned height = srcH < 0 ? 0u - static_cast<unsigned>(srcH) : static_cast<unsigned>(srcH);
  if (y >= rows || x >= static_cast<unsigned>(aW)) return;

  // A positive height stores the picture bottom-up, so the covered area's first
  // row takes the last row in memory; a negative height means top-down.
  const long long overlayRow = aH > 0 ? static_cast<long long>(aH) - 1 - y : static_cast<long long>(y);
  const long long dx = static_cast<long long>(srcW) - aW + x;
  const long long dy = static_cast<long long>(height) - 1 - rows + y;
  if (dx < 0 || dy < 0 || dx >= srcW || dy >= static_cast<long long>(height)) return;

  // aStride need not be a multiple of 4, so the overlay pixel may be unaligned.
  const uint32_t o =
      load_u32_unaligned(imgAlpha + static_cast<ptrdiff_t>(overlayRow * aStride) + static_cast<ptrdiff_t>(x) * 4);
  unsigned char* target = imgDstRGB + static_cast<ptrdiff_t>(dy * stride) + static_cast<ptrdiff_t>(dx * 4);
  store_u32(target, blend_pixel(o, load_u32(target)));  // byte 3 becomes 0; nothing after the blend reads it
}

}  // namespace kestrix::kernels
