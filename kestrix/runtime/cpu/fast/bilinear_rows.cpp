// The bilinear texture scaler's rows, compiled once per SIMD target and picked
// at run time. Every float lane goes through the same operations, in the same
// order, as the kernel body's scalar code for that value.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/bilinear_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kestrix/kernels/colour.h"
#include "kestrix/runtime/cpu/fast/bilinear_rows.h"
#include "kestrix/runtime/cpu/fast/simd.h"

HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {

// One column's tap bytes from its clamped offsets.
HWY_INLINE void BilinearTapsColumn(const unsigned char* row, const BilinearColumn& c, int x, int plane, float* taps) {
  for (int k = 0; k < 3; ++k) {
    taps[k * plane + x] = kernels::i2f(row[c.left.offset[k]]);
    taps[(3 + k) * plane + x] = kernels::i2f(row[c.right.offset[k]]);
  }
}

void BilinearTapsRow(const unsigned char* row, const BilinearTables& t, int plane, float* taps) {
  // The vector stores may alias anything, so the tables are read once.
  const BilinearColumn* const cols = t.cols.data();
  const int *const gathered = t.gathered.data(), *const left = t.left.data(), *const right = t.right.data();
  const int columns = t.columns, groups = t.groups;
  const DG df;
  const int lanes = static_cast<int>(hn::Lanes(df));
  for (int g = 0; g < groups; ++g) {
    if (!gathered[g]) {
      for (int x = g * kGroup; x < (g + 1) * kGroup; ++x) BilinearTapsColumn(row, cols[x], x, plane, taps);
      continue;
    }
    for (int x = g * kGroup; x < (g + 1) * kGroup; x += lanes) {
      const Channels l = GatherTap(row, left + x), r = GatherTap(row, right + x);
      for (int k = 0; k < 3; ++k) {
        hn::StoreU(l.c[k], df, taps + k * plane + x);
        hn::StoreU(r.c[k], df, taps + (3 + k) * plane + x);
      }
    }
  }
  for (int x = groups * kGroup; x < columns; ++x) BilinearTapsColumn(row, cols[x], x, plane, taps);
}

// The body's four products and three fused steps, per lane or per pixel.
void BilinearRow(const float* top, const float* bottom, float ty, float restY, const BilinearTables& t, int plane,
                 unsigned char* out) {
  const float *const ts = t.t.data(), *const rests = t.rest.data();
  const int columns = t.columns;
  const DG df;
  const DGI di;
  const int n = static_cast<int>(hn::Lanes(df));
  const auto vty = hn::Set(df, ty), vrestY = hn::Set(df, restY);
  const auto zero = hn::Zero(di), full = hn::Set(di, 255);
  int x = 0;
  for (; x + n <= columns; x += n) {
    const auto tx = hn::LoadU(df, ts + x), restX = hn::LoadU(df, rests + x);
    const auto txy = hn::Mul(tx, vty);
    hn::Vec<DGI> bytes[3];
    for (int k = 0; k < 3; ++k) {
      const auto tl = hn::LoadU(df, top + k * plane + x), tr = hn::LoadU(df, top + (3 + k) * plane + x);
      const auto bl = hn::LoadU(df, bottom + k * plane + x), br = hn::LoadU(df, bottom + (3 + k) * plane + x);
      const auto t2 = hn::Mul(hn::Mul(tr, tx), vrestY);
      auto sum = Fused(df, hn::Mul(tl, restX), vrestY, t2);
      sum = Fused(df, hn::Mul(bl, vty), restX, sum);
      sum = Fused(df, br, txy, sum);
      // Bytes through weights below 1 in size: far inside the int range.
      bytes[k] = hn::Min(hn::Max(TruncateToInt(df, sum), zero), full);
    }
    StoreWords(bytes[0], bytes[1], bytes[2], out + 4 * x);
  }
  for (; x < columns; ++x) {
    const float tx = ts[x], restX = rests[x];
    const float txy = kernels::fmul(tx, ty);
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

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

HWY_EXPORT(BilinearTapsRow);
HWY_EXPORT(BilinearRow);

void bilinear_taps_row(const unsigned char* row, const BilinearTables& t, int plane, float* taps) {
  HWY_DYNAMIC_DISPATCH(BilinearTapsRow)(row, t, plane, taps);
}

void bilinear_row(const float* top, const float* bottom, float ty, float restY, const BilinearTables& t, int plane,
                  unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(BilinearRow)(top, bottom, ty, restY, t, plane, out);
}

}  // namespace kestrix::runtime::fast
#endif
