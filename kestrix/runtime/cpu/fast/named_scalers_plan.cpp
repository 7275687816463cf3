/*
 * Scales 24-bit images by bilinear interpolation from precomputed tables: for each output column
 * two 3-byte taps and a fraction, for each output row two source rows and a fraction. prepare
 * reuses the current tables when the sizes match, otherwise fills a second set and swaps it in.
 * band only reads the current set, so it needs a successful prepare first, after which several
 * workers may call it at once. scale_bilinear_grid joins the two, preparing on the calling thread
 * and then sharing the output rows out over the pool.
 */
#include "kestrix/runtime/cpu/fast/named_scalers_plan.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "kestrix/runtime/cpu/fast/plans.h"

namespace kestrix::runtime::fast {
namespace {

using kernels::TextureView;

// Source position of output column or row `index` as the body forms it: the
// whole part and the fraction beyond it. False where the whole part is too
// large for the body's byte columns (3 * ix + 5 in int) or the fraction is
// not below 1 in size; the body runs those.
bool bilinear_position(float ratio, int index, int& whole, float& fraction) {
  const float s = kernels::fmul(ratio, kernels::i2f(index));
  // Negated so that a NaN position fails as well.
  if (!(std::fabs(s) < 1.0e8f)) return false;
  // Truncation is toward zero, so a negative position leaves a negative fraction: -1.5 gives -1
  // and -0.5.
  whole = kernels::f2i_rz(s);
  fraction = kernels::fsub(s, kernels::i2f(whole));
  return std::fabs(fraction) < 1.0f;
}

bool build_bilinear_columns(BilinearPlan::Tables& t, const TextureView& tex, int srcW, int dstW, int columns) {
  // With srcW 5 and dstW 8 the ratio is 0.5: column 3 lands at 1.5, so its taps are bytes 3 to 5
  // and 6 to 8, each weighted 0.5.
  const float fx = kernels::fdiv(kernels::i2f(srcW - 1), kernels::i2f(dstW));
  const std::size_t n = static_cast<std::size_t>(columns);
  t.cols.resize(n);
  t.left.resize(n);
  t.right.resize(n);
  t.t.resize(n);
  t.rest.resize(n);
  // Rounds down: columns past the last whole group belong to none, hence the bound check before a
  // flag is cleared.
  const int groups = columns / kGroup;
  t.gathered.assign(static_cast<std::size_t>(groups), 1);
  for (int x = 0; x < columns; ++x) {
    int ix = 0;
    float tx = 0.0f;
    if (!bilinear_position(fx, x, ix, tx)) return false;
    BilinearColumn& c = t.cols[static_cast<std::size_t>(x)];
    c.left = byte_tap(tex, t.readable, 3 * ix, 3 * ix + 1, 3 * ix + 2);
    c.right = byte_tap(tex, t.readable, 3 * ix + 3, 3 * ix + 4, 3 * ix + 5);
    c.t = tx;
    c.rest = kernels::fsub(1.0f, tx);
    t.lastByte = std::max<long>(t.lastByte, std::max(last_byte_of(c.left), last_byte_of(c.right)));
    t.left[static_cast<std::size_t>(x)] = c.left.offset[0];
    t.right[static_cast<std::size_t>(x)] = c.right.offset[0];
    t.t[static_cast<std::size_t>(x)] = c.t;
    t.rest[static_cast<std::size_t>(x)] = c.rest;
    if (x / kGroup < groups && !(c.left.contiguous && c.right.contiguous)) {
      t.gathered[static_cast<std::size_t>(x / kGroup)] = 0;
    }
  }
  // These pointers go into the table's own vectors, so they are taken after the last resize.
  // Swapping the tables keeps them valid because the vectors' storage moves along; a copy would
  // still point at the original.
  t.groups = BilinearGroups{groups, t.gathered.data(), t.left.data(), t.right.data(), t.t.data(), t.rest.data()};
  return true;
}

bool build_bilinear_rows(BilinearPlan::Tables& t, const TextureView& tex, int srcH, int dstH, int rows) {
  const float fy = kernels::fdiv(kernels::i2f(srcH - 1), kernels::i2f(dstH));
  const std::size_t n = static_cast<std::size_t>(rows);
  t.top.resize(n);
  t.bottom.resize(n);
  t.ty.resize(n);
  t.restY.resize(n);
  for (int y = 0; y < rows; ++y) {
    int iy = 0;
    float ty = 0.0f;
    if (!bilinear_position(fy, y, iy, ty)) return false;
    // Clamped here, so band can index source rows without a check of its own.
    t.top[static_cast<std::size_t>(y)] = TextureView::clamp_coordinate(kernels::i2f(iy), tex.height);
    t.bottom[static_cast<std::size_t>(y)] = TextureView::clamp_coordinate(kernels::i2f(iy + 1), tex.height);
    t.ty[static_cast<std::size_t>(y)] = ty;
    t.restY[static_cast<std::size_t>(y)] = kernels::fsub(1.0f, ty);
  }
  return true;
}

}  // namespace

bool BilinearPlan::prepare(const TextureView& tex, long readable, int srcW, int srcH, int dstW, int dstH, int columns,
                           int rows) {
  const Tables& c = current_;
  // The data pointer and pitch are not compared, since band takes them from the texture it is
  // given.
  if (c.columns == columns && c.rows == rows && c.srcW == srcW && c.srcH == srcH && c.dstW == dstW &&
      c.dstH == dstH && c.texWidth == tex.width && c.texHeight == tex.height && c.readable == readable) {
    return true;
  }
  // The body forms srcW - 1 and srcH - 1 in int.
  if (srcW == INT_MIN || srcH == INT_MIN || dstW <= 0 || dstH <= 0) return false;
  // Built aside and swapped in whole: a build that fails part way, out of
  // memory or out of range, leaves the plan as it was.
  try {
    Tables& t = staging_;
    // Marks the set as unbuilt until both builders succeed, whichever way the build ends.
    t.columns = -1;
    t.readable = readable;
    // The column builder only raises this maximum, so a value left from an earlier build must go.
    t.lastByte = 0;
    if (!build_bilinear_columns(t, tex, srcW, dstW, columns)) return false;
    if (!build_bilinear_rows(t, tex, srcH, dstH, rows)) return false;
    t.srcW = srcW;
    t.srcH = srcH;
    t.dstW = dstW;
    t.dstH = dstH;
    t.columns = columns;
    t.rows = rows;
    t.texWidth = tex.width;
    t.texHeight = tex.height;
  } catch (...) {
    staging_.columns = -1;
    return false;
  }
  // The old tables become the next build's staging, and their storage is reused.
  std::swap(current_, staging_);
  return true;
}

void BilinearPlan::band(const TextureView& tex, int y0, int y1, unsigned char* out, std::ptrdiff_t stride,
                        float* /*scratch*/) const {
  const Tables& t = current_;
  for (int y = y0; y < y1; ++y) {
    const std::size_t i = static_cast<std::size_t>(y);
    bilinear_row(tex.data + static_cast<long>(t.top[i]) * tex.pitch, tex.data + static_cast<long>(t.bottom[i]) * tex.pitch,
                 t.ty[i], t.restY[i], t.cols.data(), t.groups, t.columns,
                 out + static_cast<std::ptrdiff_t>(y - y0) * stride);
  }
}

bool scale_bilinear_grid(Index3 grid, Index3 block, const TextureView* texture, const unsigned char* args,
                         WorkerPool& pool, Plans& plans) {
  auto [srcW, srcH, srcStride, out, dstW, dstH, dstStride] =
      unpack<int, int, int, unsigned char*, int, int, int>(args);
  (void)srcStride;
  ScaleShape shape;
  const TextureView& tex = *texture;
  if (!scaler_launch(grid, block, tex, out, dstW, dstH, dstStride, shape)) return false;
  BilinearPlan& plan = plans.bilinear;
  if (!plan.prepare(tex, tex.width, srcW, srcH, dstW, dstH, shape.columns, shape.rows)) return false;
  const std::size_t rows = static_cast<std::size_t>(shape.rows);
  auto job = [&](std::size_t begin, std::size_t end) {
    // band counts output rows from its first row, so the destination is advanced by `begin` rows
    // here.
    plan.band(tex, static_cast<int>(begin), static_cast<int>(end),
              shape.out + static_cast<std::ptrdiff_t>(begin) * shape.dstStride, shape.dstStride, nullptr);
  };
  run_on_pool(pool, rows, grain_for(rows, pool), job);
  return true;
}

}  // namespace kestrix::runtime::fast
