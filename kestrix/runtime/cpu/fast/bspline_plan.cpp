/*
 * Scales a three-byte-per-pixel image with a four-by-four B-spline filter, split into a horizontal
 * and a vertical pass. Preparation stores four taps and weights for each output column and four
 * source rows and weights for each output row. Drawing a band filters source rows horizontally
 * into scratch, keeps the last four of them, and combines them vertically into output bytes. The
 * scratch carries both the values and the numbers of the rows they came from, so it must be
 * initialised before its first band and used with the tables it was sized for.
 */
#include "kestrix/runtime/cpu/fast/bspline_plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kestrix/kernels/scale_bspline.h"
#include "kestrix/runtime/cpu/fast/plans.h"

namespace kestrix::runtime::fast {
namespace {

using kernels::TextureView;

// The B-spline's start position of output column or row `index` (the tap
// left of or above the filter's centre, as a float) and its four weights; false
// where the position is not finite or too far out for exact float steps.
bool bspline_position(float ratio, int index, float& whole, kernels::bspline::Weights& w) {
  // Pixel centres are mapped, then moved back by a further half. Ratio 2 and index 3 give c = 6.5
  // and p = 6, so the taps are 5, 6, 7 and 8 with fraction 0.
  const float c = kernels::ffma(kernels::fadd(kernels::i2f(index), 0.5f), ratio, -0.5f);
  const float p = kernels::fsub(c, 0.5f);
  // The negated form also turns away NaN.
  if (!(std::fabs(p) < 1.0e6f)) return false;
  // Floor, not truncation, keeps the fraction from going negative left of the image: p = -0.75
  // gives whole -1 and fraction 0.25.
  whole = kernels::ffloor(p);
  w = kernels::bspline::weights(kernels::fsub(p, whole));
  return true;
}

bool build_bspline_columns(BSplinePlan::Tables& t, const TextureView& tex, float fx, int columns) {
  const std::size_t n = static_cast<std::size_t>(columns);
  t.cols.resize(n);
  t.offsets.resize(4 * n);
  t.w.resize(4 * n);
  const int groups = columns / kGroup;
  t.gathered.assign(static_cast<std::size_t>(groups), 1);
  for (int x = 0; x < columns; ++x) {
    float ix = 0.0f;
    kernels::bspline::Weights w{};
    if (!bspline_position(fx, x, ix, w)) return false;
    const float column[4] = {kernels::fadd(ix, -1.0f), ix, kernels::fadd(ix, 1.0f), kernels::fadd(ix, 2.0f)};
    const float weight[4] = {w.w0, w.w1, w.w2, w.w3};
    BSplineColumn& c = t.cols[static_cast<std::size_t>(x)];
    for (int i = 0; i < 4; ++i) {
      ByteTap& tap = c.taps[i];
      for (int k = 0; k < 3; ++k) {
        // The clamp acts on the byte column, not on the pixel, so beyond an edge the three
        // channels can all end on one byte, and such a tap is not contiguous.
        const int clamped = TextureView::clamp_coordinate(kernels::ffma(column[i], 3.0f, kernels::i2f(k)), tex.width);
        // reach records the clamped column before folding; the stored offset is the folded one.
        t.reach = std::max<long>(t.reach, clamped);
        tap.offset[k] = fold_column(clamped, t.readable, 3);
      }
      // Besides three bytes in a row, the byte after them must be readable. With 30 readable
      // bytes, offset 24 passes (27 < 30) but 27 does not, so the last pixel is never gathered.
      tap.contiguous =
          tap.offset[1] == tap.offset[0] + 1 && tap.offset[2] == tap.offset[0] + 2 && tap.offset[0] + 3 < t.readable;
      t.lastByte = std::max<long>(t.lastByte, last_byte_of(tap));
      c.w[i] = weight[i];
      // Laid out tap by tap, so that one tap's values for neighbouring columns are adjacent: with
      // 100 columns, tap 2 of column 5 is at 205.
      t.offsets[static_cast<std::size_t>(i) * n + static_cast<std::size_t>(x)] = tap.offset[0];
      t.w[static_cast<std::size_t>(i) * n + static_cast<std::size_t>(x)] = weight[i];
      // One scattered tap among a column's four is enough to take its whole group off the gathered
      // path.
      if (x / kGroup < groups && !tap.contiguous) t.gathered[static_cast<std::size_t>(x / kGroup)] = 0;
    }
  }
  t.groups = groups;
  return true;
}

bool build_bspline_rows(BSplinePlan::Tables& t, const TextureView& tex, float fy, int rows) {
  t.rowKeys.resize(static_cast<std::size_t>(rows));
  t.rowWeights.resize(static_cast<std::size_t>(rows));
  for (int y = 0; y < rows; ++y) {
    float iy = 0.0f;
    kernels::bspline::Weights w{};
    if (!bspline_position(fy, y, iy, w)) return false;
    const float row[4] = {kernels::fadd(iy, -1.0f), iy, kernels::fadd(iy, 1.0f), kernels::fadd(iy, 2.0f)};
    for (int j = 0; j < 4; ++j) {
      // Clamping repeats rows at the edges: a start of -1 asks for rows -2, -1, 0, 1 and stores 0,
      // 0, 0, 1.
      t.rowKeys[static_cast<std::size_t>(y)][static_cast<std::size_t>(j)] =
          TextureView::clamp_coordinate(row[j], tex.height);
    }
    t.rowWeights[static_cast<std::size_t>(y)] = {w.w0, w.w1, w.w2, w.w3};
  }
  return true;
}

}  // namespace

bool BSplinePlan::prepare(const TextureView& tex, long readable, float fx, float fy, int columns, int rows) {
  // Ratios are compared by their bits, so even a NaN ratio matches itself and the key's equality
  // stays exact.
  const Key key{bits_of(fx), bits_of(fy), columns, rows, tex.width, tex.height, readable};
  return rebuild(key, readable, columns, rows, 3, [&](Tables& t) {
    if (!build_bspline_columns(t, tex, fx, columns)) return false;
    return build_bspline_rows(t, tex, fy, rows);
  });
}

// Four rows of row values, then the source row each holds (-1 for none), kept
// from band to band of a frame so a band starts from its predecessor's rows.
std::size_t BSplinePlan::scratch_floats() const {
  // Three channel planes for each of four rows, plus four slots for the row numbers.
  return static_cast<std::size_t>(float_plane(tables().columns)) * 3 * 4 + 4;
}

// Clamped rows are never -1, so all four slots count as free at first.
void BSplinePlan::fresh_scratch(float* scratch) const {
  const int none[4] = {-1, -1, -1, -1};
  std::memcpy(scratch + static_cast<std::size_t>(float_plane(tables().columns)) * 3 * 4, none, sizeof(none));
}

void BSplinePlan::band(const TextureView& tex, int y0, int y1, unsigned char* out, std::ptrdiff_t stride,
                       float* scratch) const {
  const Tables& t = tables();
  const int plane = float_plane(t.columns);
  float* values[4];
  for (int i = 0; i < 4; ++i) values[i] = scratch + static_cast<std::size_t>(plane) * 3 * static_cast<std::size_t>(i);
  // The keys as ints, bit for bit (a float would merge rows past 2^24).
  float* const keyStore = scratch + static_cast<std::size_t>(plane) * 3 * 4;
  int keys[4];
  std::memcpy(keys, keyStore, sizeof(keys));
  for (int y = y0; y < y1; ++y) {
    const std::array<int, 4>& want = t.rowKeys[static_cast<std::size_t>(y)];
    const float* rows[4];
    for (int j = 0; j < 4; ++j) {
      // A row is formed only when no slot holds it, so apart from -1 the slots never hold
      // duplicates, even where want repeats a row.
      int slot = -1;
      for (int i = 0; i < 4; ++i) {
        if (keys[i] == want[static_cast<std::size_t>(j)]) slot = i;
      }
      if (slot < 0) {
        // Evict a slot this row does not need.
        for (int i = 0; i < 4 && slot < 0; ++i) {
          // A free slot always exists: the missing row is in none of them, so at most three
          // distinct wanted rows occupy the four slots. Rows already picked for this output row
          // are wanted, and so are not overwritten.
          if (std::find(want.begin(), want.end(), keys[i]) == want.end()) slot = i;
        }
        keys[slot] = want[static_cast<std::size_t>(j)];
        bspline_horizontal_row(tex.data + static_cast<long>(keys[slot]) * tex.pitch, t, plane, values[slot]);
      }
      rows[j] = values[slot];
    }
    // The rows go in filter order, not slot order. Moving from 3, 4, 5, 6 to 4, 5, 6, 7 puts 7
    // into slot 0, so the slots are read as 1, 2, 3, 0.
    bspline_vertical_row(rows[0], rows[1], rows[2], rows[3], t.rowWeights[static_cast<std::size_t>(y)].data(),
                         t.columns, plane, out + static_cast<std::ptrdiff_t>(y - y0) * stride);
  }
  // Saved for the next band, which would otherwise trust row numbers that no longer match the
  // values.
  std::memcpy(keyStore, keys, sizeof(keys));
}

// The ratios come straight from the launch arguments, so the source sizes are not needed. A null
// result means the launch or its tables were declined; otherwise the pointer refers to the plan
// inside plans.
const ScalerBands* prepare_bspline(const ScalerLaunch& l, Plans& plans, ScaleShape& shape) {
  auto [srcW, srcH, srcStride, out, dstW, dstH, dstStride, fx, fy] =
      unpack<&kernels::cuda_img_scale_cubic<kernels::HostThread>>(l.args);
  (void)srcW;
  (void)srcH;
  (void)srcStride;
  if (!scaler_launch(l.grid, l.block, l.texture, out, dstW, dstH, dstStride, shape)) return nullptr;
  if (!plans.bspline.prepare(l.source, l.readable, fx, fy, shape.columns, shape.rows)) return nullptr;
  return &plans.bspline;
}

}  // namespace kestrix::runtime::fast
