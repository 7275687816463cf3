/*
 * Scales a three-byte-per-pixel image bilinearly, a band of output rows at a time, from tables
 * worked out beforehand. Preparation turns each output column into two byte taps and a fraction,
 * and each output row into two source rows and a fraction; drawing a band then only looks these
 * up. Source rows are converted to float tap planes in caller-owned scratch, which holds the last
 * two rows used and which source rows they are. That scratch must be initialised once before its
 * first band, with the same tables in place, and can then be passed from band to band.
 */
#include "kestrix/runtime/cpu/fast/bilinear_plan.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "kestrix/kernels/scale_bilinear.h"
#include "kestrix/runtime/cpu/fast/plans.h"

namespace kestrix::runtime::fast {
namespace {

using kernels::TextureView;

// Source position of output column or row `index` as the body forms it: the
// whole part and the fraction beyond it. False where the whole part is too
// large for the body's byte columns (3 * ix + 5 in int) or the fraction is
// not below 1 in size; the body runs those.
bool bilinear_position(float ratio, int index, int& whole, float& fraction) {
  // With a ratio of 0.5, index 3 gives 1.5, so whole is 1 and fraction 0.5.
  const float s = kernels::fmul(ratio, kernels::i2f(index));
  // Written as a negated comparison so that a NaN position fails too. At the limit, 3 * 100000000
  // + 5 still fits an int.
  if (!(std::fabs(s) < 1.0e8f)) return false;
  whole = kernels::f2i_rz(s);
  // The whole part is cut towards zero, so a negative position (srcW or srcH below 1) leaves a
  // fraction of zero or less; hence the test on its size.
  fraction = kernels::fsub(s, kernels::i2f(whole));
  return std::fabs(fraction) < 1.0f;
}

bool build_bilinear_columns(BilinearPlan::Tables& t, const TextureView& tex, int srcW, int dstW, int columns) {
  const float fx = kernels::fdiv(kernels::i2f(srcW - 1), kernels::i2f(dstW));
  const std::size_t n = static_cast<std::size_t>(columns);
  t.cols.resize(n);
  t.left.resize(n);
  t.right.resize(n);
  t.t.resize(n);
  t.rest.resize(n);
  const int groups = columns / kGroup;
  // Each whole group starts as gatherable and is cleared by the first column with a scattered tap.
  t.gathered.assign(static_cast<std::size_t>(groups), 1);
  for (int x = 0; x < columns; ++x) {
    int ix = 0;
    float tx = 0.0f;
    if (!bilinear_position(fx, x, ix, tx)) return false;
    BilinearColumn& c = t.cols[static_cast<std::size_t>(x)];
    // Offsets are in bytes: ix 1 puts the left tap on bytes 3, 4, 5 and the right tap on 6, 7, 8.
    c.left = byte_tap(tex, t.readable, 3, 3 * ix, 3 * ix + 1, 3 * ix + 2, t.reach);
    c.right = byte_tap(tex, t.readable, 3, 3 * ix + 3, 3 * ix + 4, 3 * ix + 5, t.reach);
    c.t = tx;
    c.rest = kernels::fsub(1.0f, tx);
    t.lastByte = std::max<long>(t.lastByte, std::max(last_byte_of(c.left), last_byte_of(c.right)));
    // The flat arrays keep only a tap's first byte, which is enough only where the other two
    // follow it. Groups that break this go through cols instead.
    t.left[static_cast<std::size_t>(x)] = c.left.offset[0];
    t.right[static_cast<std::size_t>(x)] = c.right.offset[0];
    t.t[static_cast<std::size_t>(x)] = c.t;
    t.rest[static_cast<std::size_t>(x)] = c.rest;
    // Columns past the last whole group have no entry in gathered, so the bound check must come
    // before the write.
    if (x / kGroup < groups && !(c.left.contiguous && c.right.contiguous)) {
      t.gathered[static_cast<std::size_t>(x / kGroup)] = 0;
    }
  }
  t.groups = groups;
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
    // Both rows are clamped separately, so at the picture's edge top and bottom may name the same
    // source row.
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
  // The body forms srcW - 1 and srcH - 1 in int.
  if (srcW == INT_MIN || srcH == INT_MIN || dstW <= 0 || dstH <= 0) return false;
  // Offsets depend on the texture's size and readable length, so these belong to the key. The data
  // pointer and pitch do not: band takes them from its own texture argument.
  const Key key{srcW, srcH, dstW, dstH, columns, rows, tex.width, tex.height, readable};
  return rebuild(key, readable, columns, rows, 3, [&](Tables& t) {
    if (!build_bilinear_columns(t, tex, srcW, dstW, columns)) return false;
    return build_bilinear_rows(t, tex, srcH, dstH, rows);
  });
}

// Two sets of tap planes, then the source row each holds (-1 for none), kept
// from band to band of a frame.
std::size_t BilinearPlan::scratch_floats() const {
  // Six planes a set are three channels for each of two taps; a plane of 64 floats gives 64 * 12 +
  // 2 = 770.
  return static_cast<std::size_t>(float_plane(tables().columns)) * 6 * 2 + 2;
}

// No clamped row equals -1, so the first output row finds neither slot filled and forms its taps.
// The ints are copied bitwise into the float storage.
void BilinearPlan::fresh_scratch(float* scratch) const {
  const int none[2] = {-1, -1};
  std::memcpy(scratch + static_cast<std::size_t>(float_plane(tables().columns)) * 6 * 2, none, sizeof(none));
}

void BilinearPlan::band(const TextureView& tex, int y0, int y1, unsigned char* out, std::ptrdiff_t stride,
                        float* scratch) const {
  const Tables& t = tables();
  const int plane = float_plane(t.columns);
  float* taps[2] = {scratch, scratch + static_cast<std::size_t>(plane) * 6};
  float* const keyStore = scratch + static_cast<std::size_t>(plane) * 6 * 2;
  int keys[2];
  std::memcpy(keys, keyStore, sizeof(keys));
  for (int y = y0; y < y1; ++y) {
    const std::size_t i = static_cast<std::size_t>(y);
    const int want[2] = {t.top[i], t.bottom[i]};
    const float* rows[2];
    for (int j = 0; j < 2; ++j) {
      // Scaling up, neighbouring output rows mostly share source rows. With rows 3 and 4 held and
      // 4 and 5 wanted, 4 is found in slot 1 and 5 replaces 3 in slot 0, so rows[0] stays valid.
      int slot = keys[0] == want[j] ? 0 : keys[1] == want[j] ? 1 : -1;
      if (slot < 0) {
        // The slot this row does not need (both rows may be one).
        slot = keys[0] != want[0] && keys[0] != want[1] ? 0 : 1;
        keys[slot] = want[j];
        bilinear_taps_row(tex.data + static_cast<long>(want[j]) * tex.pitch, t, plane, taps[slot]);
      }
      rows[j] = taps[slot];
    }
    bilinear_row(rows[0], rows[1], t.ty[i], t.restY[i], t, plane, out + static_cast<std::ptrdiff_t>(y - y0) * stride);
  }
  // Written back so that the next band on this scratch knows which rows the planes hold.
  std::memcpy(keyStore, keys, sizeof(keys));
}

const ScalerBands* prepare_bilinear(const ScalerLaunch& l, Plans& plans, ScaleShape& shape) {
  auto [srcW, srcH, srcStride, out, dstW, dstH, dstStride] =
      unpack<&kernels::cuda_img_scale_bilinear_texture<kernels::HostThread>>(l.args);
  (void)srcStride;
  // This must come first, as it fills the shape whose columns and rows size the tables.
  if (!scaler_launch(l.grid, l.block, l.texture, out, dstW, dstH, dstStride, shape)) return nullptr;
  if (!plans.bilinear.prepare(l.source, l.readable, srcW, srcH, dstW, dstH, shape.columns, shape.rows)) return nullptr;
  return &plans.bilinear;
}

}  // namespace kestrix::runtime::fast
