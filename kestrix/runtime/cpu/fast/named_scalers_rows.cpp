// The named scalers' rows, compiled once per SIMD target and picked at run
// time. Every float lane goes through the same operations, in the same order,
// as the kernel body's scalar code for that value.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this file again for each SIMD target, so it needs the path, and the
// define has to come before that include.
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/named_scalers_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kestrix/kernels/colour.h"
#include "kestrix/kernels/scale_cubic.h"
#include "kestrix/runtime/cpu/fast/named_scalers_rows.h"
#include "kestrix/runtime/cpu/fast/simd.h"

// Functions from here to HWY_AFTER_NAMESPACE are compiled with the current target's instructions.
// HWY_NAMESPACE differs per target, which lets the copies share their names.
HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {

// One column's tap bytes from its clamped offsets.
HWY_INLINE void BilinearTapsColumn(const unsigned char* row, const BilinearColumn& c, int x, int plane, float* taps) {
  // Planes 0 to 2 hold the left tap's channels and planes 3 to 5 the right tap's, with column x at
  // the same place in each. All three offsets are looked up because clamped bytes need not be
  // adjacent.
  for (int k = 0; k < 3; ++k) {
    taps[k * plane + x] = kernels::i2f(row[c.left.offset[k]]);
    taps[(3 + k) * plane + x] = kernels::i2f(row[c.right.offset[k]]);
  }
}

// Flagged groups are gathered by vector; the other groups and the leftover columns go through the
// per-column helper. Both ways fill the same planes, so BilinearRow need not know which was used.
void BilinearTapsRow(const unsigned char* row, const BilinearColumn* cols, const BilinearGroups& groups, int columns,
                     int plane, float* taps) {
  const DG df;
  const int lanes = static_cast<int>(hn::Lanes(df));
  for (int g = 0; g < groups.groups; ++g) {
    if (!groups.gathered[g]) {
      for (int x = g * kGroup; x < (g + 1) * kGroup; ++x) BilinearTapsColumn(row, cols[x], x, plane, taps);
      continue;
    }
    // Stepping by lanes inside a group relies on kGroup being a multiple of the lane count;
    // otherwise the last vector would run into the next group, whose taps may not be fit for
    // gathering.
    for (int x = g * kGroup; x < (g + 1) * kGroup; x += lanes) {
      const Channels left = GatherTap(row, groups.left + x), right = GatherTap(row, groups.right + x);
      for (int k = 0; k < 3; ++k) {
        hn::StoreU(left.c[k], df, taps + k * plane + x);
        hn::StoreU(right.c[k], df, taps + (3 + k) * plane + x);
      }
    }
  }
  for (int x = groups.groups * kGroup; x < columns; ++x) BilinearTapsColumn(row, cols[x], x, plane, taps);
}

// The body's four products and three fused steps, per lane or per pixel.
void BilinearRow(const float* top, const float* bottom, float ty, float restY, const BilinearGroups& groups,
                 int columns, int plane, unsigned char* out) {
  const DG df;
  const DGI di;
  const int n = static_cast<int>(hn::Lanes(df));
  const auto vty = hn::Set(df, ty), vrestY = hn::Set(df, restY);
  const auto zero = hn::Zero(di), full = hn::Set(di, 255);
  int x = 0;
  // No group flags are consulted here: the taps already lie side by side in the planes, so whole
  // vectors run up to the last full one.
  for (; x + n <= columns; x += n) {
    const auto tx = hn::LoadU(df, groups.t + x), restX = hn::LoadU(df, groups.rest + x);
    const auto txy = hn::Mul(tx, vty);
    hn::Vec<DGI> bytes[3];
    for (int k = 0; k < 3; ++k) {
      const auto tl = hn::LoadU(df, top + k * plane + x), tr = hn::LoadU(df, top + (3 + k) * plane + x);
      const auto bl = hn::LoadU(df, bottom + k * plane + x), br = hn::LoadU(df, bottom + (3 + k) * plane + x);
      // The grouping of the products is part of the result. With tx 0.5, ty 0.25 and taps 100,
      // 200, 40 and 80, t2 is 75, the sum goes 112.5, 117.5, 127.5, and truncation stores 127.
      const auto t2 = hn::Mul(hn::Mul(tr, tx), vrestY);
      auto sum = Fused(df, hn::Mul(tl, restX), vrestY, t2);
      sum = Fused(df, hn::Mul(bl, vty), restX, sum);
      sum = Fused(df, br, txy, sum);
      // Bytes through weights below 1 in size: far inside the int range.
      bytes[k] = hn::Min(hn::Max(TruncateToInt(df, sum), zero), full);
    }
    StoreWords(bytes[0], bytes[1], bytes[2], out + 4 * x);
  }
  // Takes the columns that do not fill a vector, at most n - 1, with the scalar form of the same
  // steps so that a pixel does not depend on which loop made it.
  for (; x < columns; ++x) {
    const float tx = groups.t[x], restX = groups.rest[x];
    const float txy = kernels::fmul(tx, ty);
    // The top byte is fixed at 0xFF and channel k is placed at bit 8k: channels 10, 20 and 30 give
    // 0xFF1E140A.
    uint32_t word = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
      const float tl = top[k * plane + x], tr = top[(3 + k) * plane + x];
      const float bl = bottom[k * plane + x], br = bottom[(3 + k) * plane + x];
      const float t2 = kernels::fmul(kernels::fmul(tr, tx), restY);
      float sum = kernels::ffma(kernels::fmul(tl, restX), restY, t2);
      sum = kernels::ffma(kernels::fmul(bl, ty), restX, sum);
      sum = kernels::ffma(br, txy, sum);
      word |= static_cast<uint32_t>(kernels::cuda_clip3(kernels::f2i_rz(sum), 0, 255)) << (8 * k);
    }
    kernels::store_u32(out + 4 * x, word);
  }
}

// bspline::combine: w1 p1, then w0, w2 and w3 fused in.
template <class V>
HWY_INLINE V Combine(V w0, V w1, V w2, V w3, V p0, V p1, V p2, V p3) {
  const DG df;
  // The order matters because each fused step rounds once. Starting from another product could
  // change the last bit, and vector columns would then differ from the scalar ones in the same
  // row.
  auto r = hn::Mul(w1, p1);
  r = Fused(df, w0, p0, r);
  r = Fused(df, w2, p2, r);
  return Fused(df, w3, p3, r);
}

// The values stay unrounded floats; conversion to bytes waits for the vertical pass, so rounding
// to whole numbers happens once per output channel.
HWY_INLINE void BSplineColumnValues(const unsigned char* row, const BSplineColumn& c, int x, int plane,
                                    float* values) {
  const kernels::bspline::Weights w{c.w[0], c.w[1], c.w[2], c.w[3]};
  for (int k = 0; k < 3; ++k) {
    float p[4];
    for (int i = 0; i < 4; ++i) p[i] = kernels::i2f(row[c.taps[i].offset[k]]);
    values[k * plane + x] = kernels::bspline::combine(w, p[0], p[1], p[2], p[3]);
  }
}

// Produces the three channel planes that BSplinePlan::band caches per source row. The choice
// between gathering and single columns follows the group flags, as in BilinearTapsRow.
void BSplineHorizontalRow(const unsigned char* row, const BSplineColumn* cols, const BSplineGroups& groups,
                          int columns, int plane, float* values) {
  const DG df;
  const int lanes = static_cast<int>(hn::Lanes(df));
  const int stride = groups.stride;
  for (int g = 0; g < groups.groups; ++g) {
    if (!groups.gathered[g]) {
      for (int x = g * kGroup; x < (g + 1) * kGroup; ++x) BSplineColumnValues(row, cols[x], x, plane, values);
      continue;
    }
    for (int x = g * kGroup; x < (g + 1) * kGroup; x += lanes) {
      Channels p[4];
      hn::Vec<DG> w[4];
      for (int i = 0; i < 4; ++i) {
        // Tap i of these columns starts i strides into the arrays, matching the by-tap layout of
        // the tables; offsets and weights must use the same stride.
        p[i] = GatherTap(row, groups.offsets + i * stride + x);
        w[i] = hn::LoadU(df, groups.w + i * stride + x);
      }
      for (int k = 0; k < 3; ++k) {
        hn::StoreU(Combine(w[0], w[1], w[2], w[3], p[0].c[k], p[1].c[k], p[2].c[k], p[3].c[k]), df,
                   values + k * plane + x);
      }
    }
  }
  for (int x = groups.groups * kGroup; x < columns; ++x) BSplineColumnValues(row, cols[x], x, plane, values);
}

// The four row pointers may repeat, as they do where taps clamp to an edge row; that is harmless
// because they are only read.
void BSplineVerticalRow(const float* r0, const float* r1, const float* r2, const float* r3, const float* w,
                        int columns, int plane, unsigned char* out) {
  const DG df;
  const DGI di;
  const int n = static_cast<int>(hn::Lanes(df));
  const auto w0 = hn::Set(df, w[0]), w1 = hn::Set(df, w[1]), w2 = hn::Set(df, w[2]), w3 = hn::Set(df, w[3]);
  const auto zero = hn::Zero(di), full = hn::Set(di, 255);
  int x = 0;
  for (; x + n <= columns; x += n) {
    hn::Vec<DGI> bytes[3];
    for (int k = 0; k < 3; ++k) {
      const int i = k * plane + x;
      const auto v = Combine(w0, w1, w2, w3, hn::LoadU(df, r0 + i), hn::LoadU(df, r1 + i), hn::LoadU(df, r2 + i),
                             hn::LoadU(df, r3 + i));
      // Clamping comes after truncation, as in the scalar tail, and keeps a value outside 0 to 255
      // from spilling into a neighbouring channel's bits.
      bytes[k] = hn::Min(hn::Max(TruncateToInt(df, v), zero), full);
    }
    StoreWords(bytes[0], bytes[1], bytes[2], out + 4 * x);
  }
  const kernels::bspline::Weights wy{w[0], w[1], w[2], w[3]};
  // The leftover columns go through bspline::combine itself, which Combine mirrors step for step.
  for (; x < columns; ++x) {
    uint32_t word = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
      const int i = k * plane + x;
      const float v = kernels::bspline::combine(wy, r0[i], r1[i], r2[i], r3[i]);
      word |= static_cast<uint32_t>(kernels::cuda_clip3(kernels::f2i_rz(v), 0, 255)) << (8 * k);
    }
    kernels::store_u32(out + 4 * x, word);
  }
}

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

// Each export builds a table of one function's per-target versions. It sits under HWY_ONCE because
// the file is compiled repeatedly and the tables and wrappers may be defined only once.
HWY_EXPORT(BilinearTapsRow);
HWY_EXPORT(BilinearRow);
HWY_EXPORT(BSplineHorizontalRow);
HWY_EXPORT(BSplineVerticalRow);

// The dispatch picks the version for the running CPU on each call. It is made once per row, so its
// cost is spread over the row's columns.
void bspline_horizontal_row(const unsigned char* row, const BSplineColumn* cols, const BSplineGroups& groups,
                            int columns, int plane, float* values) {
  HWY_DYNAMIC_DISPATCH(BSplineHorizontalRow)(row, cols, groups, columns, plane, values);
}

void bspline_vertical_row(const float* r0, const float* r1, const float* r2, const float* r3, const float* w,
                          int columns, int plane, unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(BSplineVerticalRow)(r0, r1, r2, r3, w, columns, plane, out);
}

void bilinear_taps_row(const unsigned char* row, const BilinearColumn* cols, const BilinearGroups& groups,
                       int columns, int plane, float* taps) {
  HWY_DYNAMIC_DISPATCH(BilinearTapsRow)(row, cols, groups, columns, plane, taps);
}

void bilinear_row(const float* top, const float* bottom, float ty, float restY, const BilinearGroups& groups,
                  int columns, int plane, unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(BilinearRow)(top, bottom, ty, restY, groups, columns, plane, out);
}

}  // namespace kestrix::runtime::fast
#endif
