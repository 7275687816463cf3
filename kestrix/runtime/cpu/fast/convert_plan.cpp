/*
 * Turns a launch of either converter into separate pairs of image rows. convert_grid has
 * convert_shape check the launch and record sizes, pointers and chroma block counts, then runs
 * convert_pair for each pair on the worker pool. convert_pair works out where the pair's luma and
 * chroma go in the output and leaves the pixels to luma_row and pair_row. The planar and NV12
 * entry points differ only in the flag they pass.
 */
#include <algorithm>
#include <type_traits>

#include "kestrix/kernels/convert.h"
#include "kestrix/runtime/cpu/fast/common.h"
#include "kestrix/runtime/cpu/fast/convert.h"
#include "kestrix/runtime/cpu/fast/convert_rows.h"
#include "kestrix/runtime/cpu/fast/plans.h"

namespace kestrix::runtime::fast {

// One shape reader serves both converters.
static_assert(std::is_same_v<BodyArguments<&kernels::cuda_img_to_yuv<kernels::HostThread>>::Tuple,
                             BodyArguments<&kernels::cuda_img_to_nv12<kernels::HostThread>>::Tuple>);

bool convert_shape(Index3 grid, Index3 block, const unsigned char* args, bool nv12, ConvertShape& s) {
  auto [rgb, w, h, stride, yuv] = unpack<&kernels::cuda_img_to_yuv<kernels::HostThread>>(args);
  if (!pixel_launch(grid, block) || w <= 0 || h <= 0) return false;
  s.nv12 = nv12;
  s.w = w;
  s.h = h;
  s.ew = static_cast<int>(std::min<long long>(w, 1LL * kernels::kBlockSize * grid.x));
  s.eh = static_cast<int>(std::min<long long>(h, 1LL * kernels::kBlockSize * grid.y));
  s.stride = stride;
  s.wh = static_cast<long long>(w) * h;
  s.rgb = rgb;
  s.yuv = yuv;
  const Extent reads = extent_of(rgb, 0, s.eh - 1, stride, 0, 4LL * s.ew);
  // The whole frame counts as output, even where the grid covers less of it; the extra byte makes
  // up for the halving rounding down when wh is odd.
  const Extent writes = extent_of(yuv, 0, 0, 0, 0, (3 * s.wh) / 2 + 1);
  if (overlaps(reads, writes)) return false;
  const int lastBlockColumn = std::min(s.ew - 1, w - 2);
  const int lastBlockRow = std::min(s.eh - 1, h - 2);
  // A block's left column is even and at most w - 2, so a width of 7 gives 5 / 2 + 1 = 3 blocks,
  // at columns 0, 2 and 4. A width of 1 gives -1, which needs the test: -1 / 2 truncates to 0 and
  // would count one block.
  s.blockColumns = lastBlockColumn >= 0 ? lastBlockColumn / 2 + 1 : 0;
  s.blockRows = lastBlockRow >= 0 ? lastBlockRow / 2 + 1 : 0;
  return true;
}

void convert_pair(const ConvertShape& s, std::size_t p, const unsigned char* top, std::ptrdiff_t stride,
                  unsigned char* yuv, int lift, const unsigned char* nextTop, const unsigned char* nextBottom) {
  const int y = static_cast<int>(2 * p);
  unsigned char* luma = yuv + static_cast<std::ptrdiff_t>(y) * s.w;
  // A pair's lower row is missing only past the last block row.
  if (y + 1 >= s.eh) {
    luma_row(top, s.ew, luma, lift);
    return;
  }
  const int blocks = static_cast<int>(p) < s.blockRows ? s.blockColumns : 0;
  if (s.nv12) {
    pair_row(top, top + stride, s.ew, blocks, luma, luma + s.w, yuv + s.wh + static_cast<std::ptrdiff_t>(p) * s.w,
             nullptr, true, lift, nextTop, nextBottom);
  } else {
    // In a 640 x 480 frame U starts at byte 307200 and V a quarter of that later, at 384000; pair
    // 1 begins 320 bytes into each.
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(p) * (s.w / 2);
    pair_row(top, top + stride, s.ew, blocks, luma, luma + s.w, yuv + s.wh + at, yuv + s.wh + s.wh / 4 + at, false,
             lift, nextTop, nextBottom);
  }
}

namespace {

bool convert_grid(Index3 grid, Index3 block, const unsigned char* args, bool nv12, WorkerPool& pool) {
  ConvertShape s;
  if (!convert_shape(grid, block, args, nv12, s)) return false;
  auto job = [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const unsigned char* top = s.rgb + static_cast<std::ptrdiff_t>(2 * p) * s.stride;
      // The working image comes from memory: fetch the next pair of this run.
      const bool ahead = p + 1 < end && static_cast<int>(2 * p + 3) < s.eh;
      // With eh 6, pair 1 fetches rows 4 and 5 ahead if pair 2 is in the same run; pair 2 itself
      // passes nulls.
      convert_pair(s, p, top, s.stride, s.yuv, 0, ahead ? top + 2 * s.stride : nullptr,
                   ahead ? top + 3 * s.stride : nullptr);
    }
  };
  const std::size_t pairs = s.pairs();
  run_on_pool(pool, pairs, grain_for(pairs, pool), job);
  return true;
}

}  // namespace

bool to_yuv_grid(Index3 grid, Index3 block, const kernels::TextureView*, const unsigned char* args, WorkerPool& pool,
                 Plans&) {
  return convert_grid(grid, block, args, false, pool);
}

bool to_nv12_grid(Index3 grid, Index3 block, const kernels::TextureView*, const unsigned char* args, WorkerPool& pool,
                  Plans&) {
  return convert_grid(grid, block, args, true, pool);
}

}  // namespace kestrix::runtime::fast
