// The B-spline scaler's rows, compiled once per SIMD target and picked at run
// time. Every float lane goes through the same operations, in the same order,
// as the kernel body's scalar code for that value.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here once more for each further SIMD target, so the
// path has to stay this file's own.
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/bspline_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kestrix/kernels/colour.h"
#include "kestrix/kernels/scale_bspline.h"
#include "kestrix/runtime/cpu/fast/bspline_rows.h"
#include "kestrix/runtime/cpu/fast/simd.h"

HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {

// bspline::combine: w1 p1, then w0, w2 and w3 fused in.
template <class V>
HWY_INLINE V Combine(V w0, V w1, V w2, V w3, V p0, V p1, V p2, V p3) {
  const DG df;
  // Each step rounds, so another order of terms can change the last bits, and the vertical row's
  // truncation can turn that into a different byte.
  auto r = hn::Mul(w1, p1);
  r = Fused(df, w0, p0, r);
  r = Fused(df, w2, p2, r);
  return Fused(df, w3, p3, r);
}

// Computes one column without vectors, the path for taps that cannot be fetched with one load.
// Channel k lands at k * plane + x, so `plane` must be at least the column count or the channels
// overwrite each other.
HWY_INLINE void BSplineColumnValues(const unsigned char* row, const BSplineColumn& c, int x, int plane, float* values) {
  const kernels::bspline::Weights w{c.w[0], c.w[1], c.w[2], c.w[3]};
  for (int k = 0; k < 3; ++k) {
    float p[4];
    for (int i = 0; i < 4; ++i) p[i] = kernels::i2f(row[c.taps[i].offset[k]]);
    values[k * plane + x] = kernels::bspline::combine(w, p[0], p[1], p[2], p[3]);
  }
}

void BSplineHorizontalRow(const unsigned char* row, const BSplineTables& t, int plane, float* values) {
  // The vector stores may alias anything, so the tables are read once.
  const BSplineColumn* const cols = t.cols.data();
  const int *const gathered = t.gathered.data(), *const offsets = t.offsets.data();
  const float* const weights = t.w.data();
  const int columns = t.columns, groups = t.groups, stride = t.columns;
  const DG df;
  const int lanes = static_cast<int>(hn::Lanes(df));
  for (int g = 0; g < groups; ++g) {
    if (!gathered[g]) {
      for (int x = g * kGroup; x < (g + 1) * kGroup; ++x) BSplineColumnValues(row, cols[x], x, plane, values);
      continue;
    }
    // The steps end exactly at the group's edge only if `lanes` divides kGroup: 4 lanes take two
    // steps, at 8g and 8g + 4.
    for (int x = g * kGroup; x < (g + 1) * kGroup; x += lanes) {
      Channels p[4];
      hn::Vec<DG> w[4];
      for (int i = 0; i < 4; ++i) {
        p[i] = GatherTap(row, offsets + i * stride + x);
        w[i] = hn::LoadU(df, weights + i * stride + x);
      }
      for (int k = 0; k < 3; ++k) {
        hn::StoreU(Combine(w[0], w[1], w[2], w[3], p[0].c[k], p[1].c[k], p[2].c[k], p[3].c[k]), df,
                   values + k * plane + x);
      }
    }
  }
  // With 21 columns and 2 groups, columns 16 to 20 are done here; with no groups, the whole row
  // is.
  for (int x = groups * kGroup; x < columns; ++x) BSplineColumnValues(row, cols[x], x, plane, values);
}

// Blends four rows laid out as the horizontal row writes them, so `plane` must be the value used
// there. Writes 4 * columns bytes to `out`.
void BSplineVerticalRow(const float* r0, const float* r1, const float* r2, const float* r3, const float* w, int columns,
                        int plane, unsigned char* out) {
  const DG df;
  const DGI di;
  const int n = static_cast<int>(hn::Lanes(df));
  const auto w0 = hn::Set(df, w[0]), w1 = hn::Set(df, w[1]), w2 = hn::Set(df, w[2]), w3 = hn::Set(df, w[3]);
  const auto zero = hn::Zero(di), full = hn::Set(di, 255);
  int x = 0;
  // Needs no groups, since neighbouring columns are adjacent in the planes: 21 columns at 8 lanes
  // give vectors at 0 and 8, then five single pixels.
  for (; x + n <= columns; x += n) {
    hn::Vec<DGI> bytes[3];
    for (int k = 0; k < 3; ++k) {
      const int i = k * plane + x;
      const auto v = Combine(w0, w1, w2, w3, hn::LoadU(df, r0 + i), hn::LoadU(df, r1 + i), hn::LoadU(df, r2 + i),
                             hn::LoadU(df, r3 + i));
      // Clamped after the conversion, as in the scalar tail, so both give the same bytes.
      bytes[k] = hn::Min(hn::Max(TruncateToInt(df, v), zero), full);
    }
    StoreWords(bytes[0], bytes[1], bytes[2], out + 4 * x);
  }
  const kernels::bspline::Weights wy{w[0], w[1], w[2], w[3]};
  for (; x < columns; ++x) {
    // The top byte starts at 255 and the channels fill the lower three: 10, 20 and 30 give
    // 0xFF1E140A.
    uint32_t word = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
      const int i = k * plane + x;
      const float v = kernels::bspline::combine(wy, r0[i], r1[i], r2[i], r3[i]);
      // Without the clamp, a value outside 0 to 255 would spill into the bytes above its own.
      word |= static_cast<uint32_t>(kernels::cuda_clip3(kernels::f2i_rz(v), 0, 255)) << (8 * k);
    }
    kernels::store_u32(out + 4 * x, word);
  }
}

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

// Builds the table of per-target versions that the dispatch below chooses from, hence once,
// outside the per-target namespace.
HWY_EXPORT(BSplineHorizontalRow);
HWY_EXPORT(BSplineVerticalRow);

void bspline_horizontal_row(const unsigned char* row, const BSplineTables& t, int plane, float* values) {
  HWY_DYNAMIC_DISPATCH(BSplineHorizontalRow)(row, t, plane, values);
}

void bspline_vertical_row(const float* r0, const float* r1, const float* r2, const float* r3, const float* w,
                          int columns, int plane, unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(BSplineVerticalRow)(r0, r1, r2, r3, w, columns, plane, out);
}

}  // namespace kestrix::runtime::fast
#endif
