// What every fast path's plan shares: the argument unpacking, the launch
// shapes the pipeline uses, byte extents for overlap tests, texture taps, and
// spreading rows over the worker pool.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "kestrix/kernels/device_math.h"
#include "kestrix/kernels/thread.h"
#include "kestrix/runtime/cpu/fast/simd_level.h"
#include "kestrix/runtime/cpu/worker_pool.h"
#include "kestrix/runtime/kernel_abi.h"
#include "kestrix/runtime/runtime.h"

namespace kestrix::runtime::fast {

// Texture byte columns of a pixel's three channels, already clamped. When
// `contiguous` is set they are consecutive and a fourth byte after them still
// lies in the row, so one 4-byte load fetches them.
struct ByteTap {
  int offset[3];
  int contiguous;
};

// Columns are also laid out in groups of kGroup for the vector rows: lane l
// of group g is column g * kGroup + l. A group whose taps are all contiguous
// is gathered whole; the others, and the columns after the last whole group,
// go pixel by pixel. A windowed group's words lie within kWindow words after
// one base.
inline constexpr int kGroup = 8;
inline constexpr int kWindow = 3 * kGroup;

// A launch's arguments with the types of the body a fast path stands in for,
// e.g. unpack<&kernels::cuda_img_alpha<kernels::HostThread>>(args).
template <auto Body>
typename BodyArguments<Body>::Tuple unpack(const unsigned char* args) {
  return BodyArguments<Body>::unpack(args);
}

inline bool pixel_launch(Index3 grid, Index3 block) {
  return block.x == kernels::kPixelBlock.x && block.y == kernels::kPixelBlock.y && block.z == 1 && grid.z == 1;
}

// Bytes [lo, hi) a 2D access pattern touches: rows r0..r1 `pitch` apart, each
// from byte c0 to c1 (exclusive) of its row.
struct Extent {
  std::intptr_t lo, hi;
};

inline Extent extent_of(const void* base, long long r0, long long r1, long long pitch, long long c0, long long c1) {
  const auto b = reinterpret_cast<std::intptr_t>(base);
  const long long a = r0 * pitch, z = r1 * pitch;
  return Extent{static_cast<std::intptr_t>(b + std::min(a, z) + c0),
                static_cast<std::intptr_t>(b + std::max(a, z) + c1)};
}

inline bool overlaps(Extent a, Extent b) { return a.lo < b.hi && b.lo < a.hi; }

inline Extent texture_extent(const kernels::TextureView& tex) {
  return extent_of(tex.data, 0, tex.height - 1, tex.pitch, 0, tex.width);
}

// Floats of one channel plane of a row of `columns` values, padded to whole
// groups with a group to spare, so a vector at any column stays inside.
inline int float_plane(int columns) { return (columns + kGroup - 1) / kGroup * kGroup + kGroup; }

// Blocks of work for the pool: enough that threads stay busy to the end.
inline std::size_t grain_for(std::size_t items, const WorkerPool& pool) {
  return std::max<std::size_t>(1, items / (static_cast<std::size_t>(pool.threads()) * 4));
}

template <class Job>
void run_on_pool(WorkerPool& pool, std::size_t items, std::size_t grain, Job& job) {
  pool.run(
      items, grain,
      [](void* context, std::size_t begin, std::size_t end) { (*static_cast<Job*>(context))(begin, end); }, &job);
}

inline uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// A source byte column as a plan reads it. Past `readable` bytes (the
// caller's rows in the fused pass, shorter than the array's) a row holds its
// row ends, the row's last `pixel` bytes repeated, so a column there folds
// back onto those; the frame pass checks the row ends before it relies on
// that. Below the array's width nothing folds, so a launch's own plan reads
// the array as the body does.
inline int fold_column(int column, long readable, int pixel) {
  if (column < readable || pixel <= 0 || readable < pixel) return column;
  return static_cast<int>(readable - pixel + (column - readable) % pixel);
}

// Texture byte columns of a pixel's channels, clamped as the texture fetch
// clamps them, then folded. A 4-byte load must stay below `readable` bytes of
// the row. `reach` keeps the highest column before folding.
inline ByteTap byte_tap(const kernels::TextureView& tex, long readable, int pixel, int c0, int c1, int c2,
                        long& reach) {
  using kernels::TextureView;
  ByteTap tap;
  const int columns[3] = {c0, c1, c2};
  for (int k = 0; k < 3; ++k) {
    const int clamped = TextureView::clamp_coordinate(kernels::i2f(columns[k]), tex.width);
    reach = std::max<long>(reach, clamped);
    tap.offset[k] = fold_column(clamped, readable, pixel);
  }
  tap.contiguous =
      tap.offset[1] == tap.offset[0] + 1 && tap.offset[2] == tap.offset[0] + 2 && tap.offset[0] + 3 < readable;
  return tap;
}

inline int last_byte_of(const ByteTap& t) { return std::max(t.offset[0], std::max(t.offset[1], t.offset[2])); }

inline long row_offset(const kernels::TextureView& tex, int row) {
  return static_cast<long>(kernels::TextureView::clamp_coordinate(kernels::i2f(row), tex.height)) * tex.pitch;
}

// The scaler launches every scaler fast path takes: 16 x 16 blocks writing
// whole rows of 4-byte pixels that overlap neither each other nor the
// texture. `columns` and `rows` are the pixels the grid covers.
struct ScaleShape {
  int columns = 0, rows = 0;
  unsigned char* out = nullptr;
  int dstStride = 0;
};

inline bool scaler_launch(Index3 grid, Index3 block, const kernels::TextureView& tex, unsigned char* out, int dstW,
                          int dstH, int dstStride, ScaleShape& shape) {
  if (!pixel_launch(grid, block) || dstW <= 0 || dstH <= 0 || !scaler_rows_available()) return false;
  if (static_cast<long long>(dstStride) < 4LL * dstW) return false;
  shape.columns = static_cast<int>(std::min<long long>(dstW, 1LL * kernels::kBlockSize * grid.x));
  shape.rows = static_cast<int>(std::min<long long>(dstH, 1LL * kernels::kBlockSize * grid.y));
  shape.out = out;
  shape.dstStride = dstStride;
  return !overlaps(extent_of(out, 0, shape.rows - 1, dstStride, 0, 4LL * shape.columns), texture_extent(tex));
}

}  // namespace kestrix::runtime::fast
