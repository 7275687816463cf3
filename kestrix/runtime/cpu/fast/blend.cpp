/*
 * Blends an overlay onto an image in place, spreading the rows over a worker pool. The launch
 * arguments are first reduced to a clipped rectangle with its offset into the image; launches that
 * do not fit are declined before any pixel is written. Each remaining overlay row is then blended
 * independently, which is sound only because overlapping source and target memory has been ruled
 * out.
 */
#include "kestrix/runtime/cpu/fast/blend.h"

#include <climits>
#include <cstdlib>

#include "kestrix/kernels/blend.h"
#include "kestrix/runtime/cpu/fast/common.h"
#include "kestrix/runtime/cpu/fast/plans.h"

namespace kestrix::runtime::fast {

bool blend_shape(Index3 grid, Index3 block, const unsigned char* args, BlendShape& s) {
  auto [image, srcW, srcH, stride, overlay, aW, aH, aStride] =
      unpack<&kernels::cuda_img_alpha<kernels::HostThread>>(args);
  if (block.x != 1 || block.y != 1 || block.z != 1 || grid.z != 1) return false;
  // Heights may be negative, so only zero and INT_MIN are refused; widths must be positive.
  if (aW <= 0 || aH == 0 || aH == INT_MIN || srcW <= 0 || srcH == 0 || srcH == INT_MIN) return false;
  const long long rows = std::min<long long>(std::llabs(aH), grid.y);
  const long long height = std::llabs(srcH);
  // The overlay is aligned to the image's right edge. Widths of 10 over 8 give x0 = 2 and dx0 = 0;
  // widths of 4 over 10 give x0 = 0 and dx0 = 6.
  s.x0 = std::max<long long>(0, static_cast<long long>(aW) - srcW);
  s.x1 = std::min<long long>(aW, grid.x);
  // Overlay rows whose target row lies in the image.
  const long long allRows = std::llabs(aH);
  // Drops rows that would land above the image. With both heights 4, dyBase is -1, so y starts at
  // 1 and rows 1 to 3 land on 0 to 2.
  s.y0 = std::max<long long>(0, allRows + 1 - height);
  s.y1 = std::min<long long>(rows, allRows + 1);
  s.image = image;
  s.stride = stride;
  s.overlay = overlay;
  s.aStride = aStride;
  s.aH = aH;
  s.dx0 = static_cast<long long>(srcW) - aW + s.x0;
  s.dyBase = height - 1 - allRows;
  if (s.empty()) return true;  // the body's blocks all return at once
  const long long dy0 = s.dyBase + s.y0;
  const Extent targets = extent_of(image, dy0, dy0 + (s.y1 - s.y0) - 1, stride, 4 * s.dx0, 4 * (s.dx0 + s.x1 - s.x0));
  // First and last overlay rows read; for a positive aH they run downwards, as in blend_row.
  const long long or0 = aH > 0 ? aH - 1 - s.y0 : s.y0, or1 = aH > 0 ? aH - 1 - (s.y1 - 1) : s.y1 - 1;
  const Extent sources = extent_of(overlay, or0, or1, aStride, 4 * s.x0, 4 * s.x1);
  return !overlaps(targets, sources);
}

void blend_row(const BlendShape& s, long long y, unsigned char* imageRow) {
  // A positive aH reads the overlay bottom up: with aH 4, y 0 takes row 3. A negative one reads it
  // in order.
  const long long overlayRow = s.aH > 0 ? static_cast<long long>(s.aH) - 1 - y : y;
  const unsigned char* from = s.overlay + static_cast<std::ptrdiff_t>(overlayRow * s.aStride) + 4 * s.x0;
  unsigned char* to = imageRow + 4 * s.dx0;
  for (long long x = 0; x < s.x1 - s.x0; ++x) {
    // The image pixel is both input and result, so a row must be blended just once.
    kernels::store_u32(to + 4 * x,
                       kernels::blend_pixel(kernels::load_u32_unaligned(from + 4 * x), kernels::load_u32(to + 4 * x)));
  }
}

bool alpha_grid(Index3 grid, Index3 block, const kernels::TextureView*, const unsigned char* args, WorkerPool& pool,
                Plans&) {
  BlendShape s;
  if (!blend_shape(grid, block, args, s)) return false;
  if (s.empty()) return true;
  auto job = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const long long y = s.y0 + static_cast<long long>(i);
      blend_row(s, y, s.image + static_cast<std::ptrdiff_t>((s.dyBase + y) * s.stride));
    }
  };
  // The empty case has returned, so the difference is positive and the cast keeps it.
  const std::size_t count = static_cast<std::size_t>(s.y1 - s.y0);
  run_on_pool(pool, count, grain_for(count, pool), job);
  return true;
}

}  // namespace kestrix::runtime::fast
