// The bicubic scaler's rows, compiled once per SIMD target and picked at run
// time. Every float lane goes through the same operations, in the same order,
// as the kernel body's scalar code for that value.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/bicubic_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/runtime/cpu/fast/bicubic_rows.h"
#include "kestrix/runtime/cpu/fast/simd.h"

HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {

// cubic_coefficients over whole vectors.
template <class D, class V>
HWY_INLINE void Coefficients(D d, V pm1, V p0, V p1, V p2, V& a1, V& a2, V& a3) {
  const auto df16 = hn::Set(d, kernels::const_df16());
  const auto df12 = hn::Set(d, kernels::const_df12());
  const auto df13 = hn::Set(d, kernels::const_df13());
  const auto minusDf16 = hn::Set(d, -kernels::const_df16());
  const V d0 = hn::Sub(pm1, p0);
  const V d2 = hn::Sub(p1, p0);
  const V d3 = hn::Sub(p2, p0);
  a1 = hn::Sub(hn::Sub(d2, hn::Mul(d0, df13)), hn::Mul(df16, d3));
  a2 = hn::Add(hn::Mul(df12, d0), hn::Mul(df12, d2));
  a3 = hn::Add(hn::Sub(hn::Mul(minusDf16, d0), hn::Mul(df12, d2)), hn::Mul(df16, d3));
}

// One column's horizontal values, channels in lanes.
HWY_INLINE void BicubicColumnValues(const unsigned char* row, const BicubicColumn& c, int x, int plane, float* values) {
  const D4 df;
  HWY_ALIGN float lanes[4];
  if (c.t == 0.0f) {
    hn::Store(LoadTap(row, c.taps[1]), df, lanes);
    for (int k = 0; k < 3; ++k) values[k * plane + x] = lanes[k];
    return;
  }
  const auto pm1 = LoadTap(row, c.taps[0]), p0 = LoadTap(row, c.taps[1]);
  const auto p1 = LoadTap(row, c.taps[2]), p2 = LoadTap(row, c.taps[3]);
  hn::Vec<D4> a1, a2, a3;
  Coefficients(df, pm1, p0, p1, p2, a1, a2, a3);
  auto v = Fused(df, a1, hn::Set(df, c.t), p0);
  v = Fused(df, a2, hn::Set(df, c.t2), v);
  v = Fused(df, a3, hn::Set(df, c.t3), v);
  hn::Store(v, df, lanes);
  for (int k = 0; k < 3; ++k) values[k * plane + x] = lanes[k];
}

void BicubicHorizontalRow(const unsigned char* row, const BicubicColumn* cols, const BicubicGroups& groups, int columns,
                        int plane, float* values) {
  const DG df;
  const int lanes = static_cast<int>(hn::Lanes(df));
  for (int g = 0; g < groups.groups; ++g) {
    if (!groups.gathered[g]) {
      for (int x = g * kGroup; x < (g + 1) * kGroup; ++x) BicubicColumnValues(row, cols[x], x, plane, values);
      continue;
    }
    const bool windowed = groups.windowed[g] != 0 && lanes == kGroup;
    const bool narrow = groups.windowed[g] == 2;
    auto Tap = [&](int c, int x) {
      if (!windowed) return GatherTap(row, groups.offsets + c * groups.stride + x);
      return WindowTap(row, groups.windowBase[c * groups.groups + g], groups.windowIndex + c * groups.stride + x,
                       narrow);
    };
    if (groups.whole[g]) {
      for (int x = g * kGroup; x < (g + 1) * kGroup; x += lanes) {
        const Channels p = Tap(1, x);
        for (int k = 0; k < 3; ++k) hn::StoreU(p.c[k], df, values + k * plane + x);
      }
      continue;
    }
    for (int x = g * kGroup; x < (g + 1) * kGroup; x += lanes) {
      Channels p[4];
      for (int c = 0; c < 4; ++c) p[c] = Tap(c, x);
      const auto t = hn::LoadU(df, groups.t + x), t2 = hn::LoadU(df, groups.t2 + x), t3 = hn::LoadU(df, groups.t3 + x);
      for (int k = 0; k < 3; ++k) {
        hn::Vec<DG> a1, a2, a3;
        Coefficients(df, p[0].c[k], p[1].c[k], p[2].c[k], p[3].c[k], a1, a2, a3);
        auto v = Fused(df, a1, t, p[1].c[k]);
        v = Fused(df, a2, t2, v);
        v = Fused(df, a3, t3, v);
        hn::StoreU(v, df, values + k * plane + x);
      }
    }
  }
  for (int x = groups.groups * kGroup; x < columns; ++x) BicubicColumnValues(row, cols[x], x, plane, values);
}

void BicubicVerticalCoefficients(const float* r0, const float* r1, const float* r2, const float* r3, int count,
                               float* a1, float* a2, float* a3) {
  const DG df;
  const int n = static_cast<int>(hn::Lanes(df));
  int i = 0;
  for (; i + n <= count; i += n) {
    hn::Vec<DG> c1, c2, c3;
    Coefficients(df, hn::LoadU(df, r0 + i), hn::LoadU(df, r1 + i), hn::LoadU(df, r2 + i), hn::LoadU(df, r3 + i),
                 c1, c2, c3);
    hn::StoreU(c1, df, a1 + i);
    hn::StoreU(c2, df, a2 + i);
    hn::StoreU(c3, df, a3 + i);
  }
  for (; i < count; ++i) {
    const kernels::CubicCoefficients c = kernels::cubic_coefficients(r0[i], r1[i], r2[i], r3[i]);
    a1[i] = c.a1;
    a2[i] = c.a2;
    a3[i] = c.a3;
  }
}

void BicubicVerticalRow(const float* a0, const float* a1, const float* a2, const float* a3, int columns, int plane,
                      float t, unsigned char* out) {
  const DG df;
  const DGI di;
  const int n = static_cast<int>(hn::Lanes(df));
  const auto vt = hn::Set(df, t);
  const auto six = hn::Set(di, 6), zero = hn::Zero(di), top = hn::Set(di, 255);
  int x = 0;
  for (; x + n <= columns; x += n) {
    hn::Vec<DGI> bytes[3];
    for (int k = 0; k < 3; ++k) {
      const int i = k * plane + x;
      auto v = Fused(df, hn::LoadU(df, a1 + i), vt, hn::LoadU(df, a0 + i));
      v = Fused(df, hn::Mul(hn::LoadU(df, a2 + i), vt), vt, v);
      v = Fused(df, hn::Mul(hn::Mul(hn::LoadU(df, a3 + i), vt), vt), vt, v);
      // The values are bounded (bytes through bounded coefficients), so the
      // conversion truncates exactly like f2i_rz.
      bytes[k] = hn::Min(hn::Max(hn::Add(TruncateToInt(df, v), six), zero), top);
    }
    StoreWords(bytes[0], bytes[1], bytes[2], out + 4 * x);
  }
  for (; x < columns; ++x) {
    uint32_t word = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
      const int i = k * plane + x;
      const kernels::CubicCoefficients c{a0[i], a1[i], a2[i], a3[i]};
      word |= static_cast<uint32_t>(kernels::cubic_channel_byte(kernels::cubic_vertical(c, t))) << (8 * k);
    }
    kernels::store_u32(out + 4 * x, word);
  }
}

void BicubicIdentityRow(const unsigned char* source, int columns, unsigned char* out) {
  int x = 0;
#if KX_BLOCK_VECTORS
  const hn::ScalableTag<uint8_t> d8;
  const hn::Repartition<uint32_t, decltype(d8)> d32;
  const auto lift = hn::BitCast(d8, hn::Set(d32, 0x00060606u));
  const auto alpha = hn::BitCast(d8, hn::Set(d32, 0xFF000000u));
  const int n = static_cast<int>(hn::Lanes(d32));
  for (; x + n <= columns; x += n) {
    const auto v = hn::LoadU(d8, source + 4 * x);
    hn::StoreU(hn::Or(hn::SaturatedAdd(v, lift), alpha), d8, out + 4 * x);
  }
#endif
  for (; x < columns; ++x) {
    uint32_t word = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
      word |= static_cast<uint32_t>(kernels::cuda_clip3(source[4 * x + k] + 6, 0, 255)) << (8 * k);
    }
    kernels::store_u32(out + 4 * x, word);
  }
}

void BicubicWholeRow(const float* a0, int columns, int plane, unsigned char* out) {
  const DG df;
  const DGI di;
  const int n = static_cast<int>(hn::Lanes(df));
  const auto six = hn::Set(di, 6), zero = hn::Zero(di), top = hn::Set(di, 255);
  int x = 0;
  for (; x + n <= columns; x += n) {
    hn::Vec<DGI> bytes[3];
    for (int k = 0; k < 3; ++k) {
      bytes[k] = hn::Min(hn::Max(hn::Add(TruncateToInt(df, hn::LoadU(df, a0 + k * plane + x)), six), zero), top);
    }
    StoreWords(bytes[0], bytes[1], bytes[2], out + 4 * x);
  }
  for (; x < columns; ++x) {
    uint32_t word = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
      word |= static_cast<uint32_t>(kernels::cubic_channel_byte(a0[k * plane + x])) << (8 * k);
    }
    kernels::store_u32(out + 4 * x, word);
  }
}

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

HWY_EXPORT(BicubicHorizontalRow);
HWY_EXPORT(BicubicVerticalCoefficients);
HWY_EXPORT(BicubicVerticalRow);
HWY_EXPORT(BicubicWholeRow);
HWY_EXPORT(BicubicIdentityRow);

void bicubic_identity_row(const unsigned char* source, int columns, unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(BicubicIdentityRow)(source, columns, out);
}

void bicubic_whole_row(const float* a0, int columns, int plane, unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(BicubicWholeRow)(a0, columns, plane, out);
}

void bicubic_horizontal_row(const unsigned char* row, const BicubicColumn* cols, const BicubicGroups& groups,
                            int columns, int plane, float* values) {
  HWY_DYNAMIC_DISPATCH(BicubicHorizontalRow)(row, cols, groups, columns, plane, values);
}

void bicubic_vertical_coefficients(const float* r0, const float* r1, const float* r2, const float* r3, int count,
                                   float* a1, float* a2, float* a3) {
  HWY_DYNAMIC_DISPATCH(BicubicVerticalCoefficients)(r0, r1, r2, r3, count, a1, a2, a3);
}

void bicubic_vertical_row(const float* a0, const float* a1, const float* a2, const float* a3, int columns, int plane,
                          float t, unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(BicubicVerticalRow)(a0, a1, a2, a3, columns, plane, t, out);
}

}  // namespace kestrix::runtime::fast
#endif
