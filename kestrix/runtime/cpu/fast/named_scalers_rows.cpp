// The named scalers' rows, compiled once per SIMD target and picked at run
// time. Every float lane goes through the same operations, in the same order,
// as the kernel body's scalar code for that value.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/named_scalers_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kestrix/kernels/colour.h"
#include "kestrix/runtime/cpu/fast/named_scalers_rows.h"
#include "kestrix/runtime/cpu/fast/simd.h"

HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {

// One pixel as the body forms it, from the column's tables.
HWY_INLINE void BilinearPixel(const unsigned char* top, const unsigned char* bottom, float ty, float restY,
                              const BilinearColumn& c, unsigned char* out) {
  const float txy = kernels::fmul(c.t, ty);
  uint32_t word = 0xFF000000u;
  for (int ch = 0; ch < 3; ++ch) {
    const float tl = kernels::i2f(top[c.left.offset[ch]]);
    const float tr = kernels::i2f(top[c.right.offset[ch]]);
    const float bl = kernels::i2f(bottom[c.left.offset[ch]]);
    const float br = kernels::i2f(bottom[c.right.offset[ch]]);
    const float t2 = kernels::fmul(kernels::fmul(tr, c.t), restY);
    float sum = kernels::ffma(kernels::fmul(tl, c.rest), restY, t2);
    sum = kernels::ffma(kernels::fmul(bl, ty), c.rest, sum);
    sum = kernels::ffma(br, txy, sum);
    word |= static_cast<uint32_t>(kernels::cuda_clip3(kernels::f2i_rz(sum), 0, 255)) << (8 * ch);
  }
  kernels::store_u32(out, word);
}

void BilinearRow(const unsigned char* top, const unsigned char* bottom, float ty, float restY,
                 const BilinearColumn* cols, const BilinearGroups& groups, int columns, unsigned char* out) {
  const DG df;
  const DGI di;
  const int lanes = static_cast<int>(hn::Lanes(df));
  const auto vty = hn::Set(df, ty), vrestY = hn::Set(df, restY);
  const auto zero = hn::Zero(di), full = hn::Set(di, 255);
  for (int g = 0; g < groups.groups; ++g) {
    if (!groups.gathered[g]) {
      for (int x = g * kGroup; x < (g + 1) * kGroup; ++x) BilinearPixel(top, bottom, ty, restY, cols[x], out + 4 * x);
      continue;
    }
    for (int x = g * kGroup; x < (g + 1) * kGroup; x += lanes) {
      const Channels tl = GatherTap(top, groups.left + x), tr = GatherTap(top, groups.right + x);
      const Channels bl = GatherTap(bottom, groups.left + x), br = GatherTap(bottom, groups.right + x);
      const auto tx = hn::LoadU(df, groups.t + x), restX = hn::LoadU(df, groups.rest + x);
      const auto txy = hn::Mul(tx, vty);
      hn::Vec<DGI> bytes[3];
      for (int k = 0; k < 3; ++k) {
        const auto t2 = hn::Mul(hn::Mul(tr.c[k], tx), vrestY);
        auto sum = Fused(df, hn::Mul(tl.c[k], restX), vrestY, t2);
        sum = Fused(df, hn::Mul(bl.c[k], vty), restX, sum);
        sum = Fused(df, br.c[k], txy, sum);
        // Bytes through weights below 1 in size: far inside the int range.
        bytes[k] = hn::Min(hn::Max(TruncateToInt(df, sum), zero), full);
      }
      StoreWords(bytes[0], bytes[1], bytes[2], out + 4 * x);
    }
  }
  for (int x = groups.groups * kGroup; x < columns; ++x) BilinearPixel(top, bottom, ty, restY, cols[x], out + 4 * x);
}

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

HWY_EXPORT(BilinearRow);

void bilinear_row(const unsigned char* top, const unsigned char* bottom, float ty, float restY,
                  const BilinearColumn* cols, const BilinearGroups& groups, int columns, unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(BilinearRow)(top, bottom, ty, restY, cols, groups, columns, out);
}

}  // namespace kestrix::runtime::fast
#endif
