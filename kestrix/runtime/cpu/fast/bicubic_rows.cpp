// The bicubic scaler's rows, compiled once per SIMD target and picked at run
// time. Every float lane goes through the same operations, in the same order,
// as the kernel body's scalar code for that value.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/bicubic_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/cache_control.h"
#include "hwy/highway.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/kernels/scale_true_cubic.h"
#include "kestrix/runtime/cpu/fast/bicubic_rows.h"
#include "kestrix/runtime/cpu/fast/simd.h"

// Everything down to HWY_AFTER_NAMESPACE is compiled with the current target's instruction set, so
// helpers using vector types must stay between the two.
HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {

// cubic_coefficients over whole vectors.
template <class D, class V>
HWY_INLINE void Coefficients(D d, V pm1, V p0, V p1, V p2, V& a1, V& a2, V& a3) {
  // The constant term a0 is p0 itself and is left to the caller. Four equal taps make d0, d2 and
  // d3 zero, so a1..a3 vanish and a flat area keeps its value at any fraction. Multiplies and
  // subtractions stay separate and in this order; fusing or regrouping them could change the last
  // bit against the scalar code.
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

// A channel value's byte at the kernel's ends: cubic_channel_byte or
// true_cubic_channel_byte.
template <CubicEnds kEnds>
HWY_INLINE int ChannelByte(float value) {
  if constexpr (kEnds == CubicEnds::kTrueCubic) return kernels::true_cubic_channel_byte(value);
  return kernels::cubic_channel_byte(value);
}

// ChannelByte of three channels of values that are finite and far inside the
// int range (bytes through bounded coefficients), stored as pixel words whose
// byte 3 is 255. The bicubic's values are truncated and lifted by six in 32
// bits, the level-true cubic's have half a level added (one float add, as
// the body's) and are truncated; then both are packed with saturation to 16
// and to 8 bits: the two clamps in turn are the body's clamp to 0..255.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
// The x86 steps of StoreCubicPixels at each vector width the target has:
// truncation, 32-bit adds, the two saturating packs and the byte shuffle,
// all of which work within 128-bit blocks.
template <size_t kLanes>
struct PixelPack {
  static constexpr bool kHas = false;
};
template <>
struct PixelPack<4> {
  static constexpr bool kHas = true;
  static __m128i set1(int v) { return _mm_set1_epi32(v); }
  static __m128 set1_ps(float v) { return _mm_set1_ps(v); }
  static __m128 add_ps(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
  static __m128i cvtt(__m128 v) { return _mm_cvttps_epi32(v); }
  static __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
  static __m128i packs(__m128i a, __m128i b) { return _mm_packs_epi32(a, b); }
  static __m128i packus(__m128i a, __m128i b) { return _mm_packus_epi16(a, b); }
  static __m128i order() { return _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15); }
  static __m128i shuffle(__m128i v, __m128i o) { return _mm_shuffle_epi8(v, o); }
  static void store(unsigned char* out, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v); }
};
#if HWY_TARGET <= HWY_AVX2
template <>
struct PixelPack<8> {
  static constexpr bool kHas = true;
  static __m256i set1(int v) { return _mm256_set1_epi32(v); }
  static __m256 set1_ps(float v) { return _mm256_set1_ps(v); }
  static __m256 add_ps(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
  static __m256i cvtt(__m256 v) { return _mm256_cvttps_epi32(v); }
  static __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
  static __m256i packs(__m256i a, __m256i b) { return _mm256_packs_epi32(a, b); }
  static __m256i packus(__m256i a, __m256i b) { return _mm256_packus_epi16(a, b); }
  static __m256i order() { return _mm256_broadcastsi128_si256(PixelPack<4>::order()); }
  static __m256i shuffle(__m256i v, __m256i o) { return _mm256_shuffle_epi8(v, o); }
  static void store(unsigned char* out, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v); }
};
#endif
#if HWY_TARGET <= HWY_AVX3
template <>
struct PixelPack<16> {
  static constexpr bool kHas = true;
  static __m512i set1(int v) { return _mm512_set1_epi32(v); }
  static __m512 set1_ps(float v) { return _mm512_set1_ps(v); }
  static __m512 add_ps(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
  static __m512i cvtt(__m512 v) { return _mm512_cvttps_epi32(v); }
  static __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
  static __m512i packs(__m512i a, __m512i b) { return _mm512_packs_epi32(a, b); }
  static __m512i packus(__m512i a, __m512i b) { return _mm512_packus_epi16(a, b); }
  static __m512i order() { return _mm512_broadcast_i32x4(PixelPack<4>::order()); }
  static __m512i shuffle(__m512i v, __m512i o) { return _mm512_shuffle_epi8(v, o); }
  static void store(unsigned char* out, __m512i v) { _mm512_storeu_si512(out, v); }
};
#endif
#endif

// The widest vectors the rows take where no window of kGroup columns ties
// them to DG: 16 lanes on AVX-512, as many as DG elsewhere.
using DW = hn::CappedTag<float, 2 * kGroup>;
using DWI = hn::RebindToSigned<DW>;

// ChannelByte of three channels of values that are finite and far inside the
// int range (bytes through bounded coefficients), stored as pixel words whose
// byte 3 is 255. The bicubic's values are truncated and lifted by six in 32
// bits, the level-true cubic's have half a level added (one float add, as
// the body's) and are truncated; then both are packed with saturation to 16
// and to 8 bits: the two clamps in turn are the body's clamp to 0..255. The
// packs work within 128-bit blocks, so one byte shuffle per block leaves the
// pixels in order at any width.
template <CubicEnds kEnds, class D>
HWY_INLINE void StoreCubicPixels(D d, hn::Vec<D> b, hn::Vec<D> g, hn::Vec<D> r, unsigned char* out) {
  constexpr bool kRound = kEnds == CubicEnds::kTrueCubic;
  constexpr int kLift = kRound ? 0 : 6;
  constexpr size_t kLanes = hn::MaxLanes(d);
  (void)kLanes;
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
  if constexpr (PixelPack<kLanes>::kHas) {
    using P = PixelPack<kLanes>;
    const auto lift = P::set1(kLift);
    const auto half = P::set1_ps(0.5f);
    auto level = [&](hn::Vec<D> v) { return P::add(P::cvtt(kRound ? P::add_ps(v.raw, half) : v.raw), lift); };
    const auto bg = P::packs(level(b), level(g));
    const auto ra = P::packs(level(r), P::set1(255));
    P::store(out, P::shuffle(P::packus(bg, ra), P::order()));
    return;
  }
#endif
  const hn::RebindToSigned<D> di;
  const hn::RebindToUnsigned<D> du;
  auto level = [&](hn::Vec<D> v) {
    // Clamped first, so the truncation (plus the lift) lands where the body's clamp puts it.
    const auto value = kRound ? hn::Add(v, hn::Set(d, 0.5f)) : v;
    const auto clamped =
        hn::Min(hn::Max(value, hn::Set(d, static_cast<float>(-kLift))), hn::Set(d, static_cast<float>(255 - kLift)));
    return hn::Add(hn::ConvertTo(di, clamped), hn::Set(di, kLift));
  };
  const auto words =
      hn::Or(hn::Or(level(b), hn::ShiftLeft<8>(level(g))), hn::Or(hn::ShiftLeft<16>(level(r)), hn::Set(di, -16777216)));
  hn::StoreU(hn::BitCast(du, words), du, reinterpret_cast<uint32_t*>(out));
}

#if KX_BLOCK_VECTORS
// 3-byte pixels from `i` on, where a vector of D holds sixteen of one
// channel: each channel's bytes widen straight to floats. Returns where it
// stops.
template <class D>
HWY_INLINE int WideSamples3(D d, const unsigned char* row, const unsigned char* next, int i, int count, int plane,
                            float* samples) {
  if constexpr (hn::MaxLanes(d) == 16) {
    const hn::RebindToSigned<D> di;
    const hn::Full128<uint8_t> d8;
    for (; i + 16 <= count; i += 16) {
      hwy::Prefetch(next + 3 * i);
      hn::Vec<decltype(d8)> v[3];
      hn::LoadInterleaved3(d8, row + 3 * i, v[0], v[1], v[2]);
      for (int k = 0; k < 3; ++k) hn::StoreU(hn::ConvertTo(d, hn::PromoteTo(di, v[k])), d, samples + k * plane + i);
    }
  } else {
    (void)d, (void)row, (void)next, (void)count, (void)plane, (void)samples;
  }
  return i;
}
#endif

// `next` is the source row likely formed next, fetched into cache along the
// way: a band's source rows come from memory.
HWY_INLINE void BicubicSamples(const unsigned char* row, const unsigned char* next, int bpp, int count, int plane,
                               float* samples) {
  const DG df;
  const DGI di;
  const int n = static_cast<int>(hn::Lanes(df));
  int i = 0;
  if (bpp == 4) {
    // A pixel's word lies in the row when a later pixel's bytes do.
    for (; i + n < count; i += n) {
      hwy::Prefetch(next + 4 * i);
      const Channels c = SplitWords(LoadWords(di, row + 4 * i));
      for (int k = 0; k < 3; ++k) hn::StoreU(c.c[k], df, samples + k * plane + i);
    }
  }
#if KX_BLOCK_VECTORS
  if (bpp == 3) i = WideSamples3(DW(), row, next, i, count, plane, samples);
  if (bpp == 3) {
    const hn::Full128<uint8_t> d16;
    const hn::Rebind<uint8_t, DGI> d8;
    HWY_ALIGN uint8_t bytes[3 * 16];
    for (; i + 16 <= count; i += 16) {
      hwy::Prefetch(next + 3 * i);
      hn::Vec<decltype(d16)> v[3];
      hn::LoadInterleaved3(d16, row + 3 * i, v[0], v[1], v[2]);
      for (int k = 0; k < 3; ++k) hn::Store(v[k], d16, bytes + 16 * k);
      for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 16; j += n) {
          hn::StoreU(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, bytes + 16 * k + j))), df,
                     samples + k * plane + i + j);
        }
      }
    }
  }
#endif
  for (; i < count; ++i) {
    for (int k = 0; k < 3; ++k) samples[k * plane + i] = static_cast<float>(row[bpp * i + k]);
  }
}

void BicubicSetsRow(const unsigned char* row, const unsigned char* next, const BicubicSets& sets, float* a0, float* a1,
                    float* a2, float* a3) {
  const DG df;
  const int n = static_cast<int>(hn::Lanes(df));
  const int plane = sets.plane;
  if (sets.regularEnd > sets.regularBegin) {
    BicubicSamples(row, next, sets.bpp, sets.pixels, plane, a0);
    for (int k = 0; k < 3 && !sets.split; ++k) {
      const float* p = a0 + k * plane;
      const int at = k * plane;
      int s = sets.regularBegin;
      for (; s + n <= sets.regularEnd; s += n) {
        hn::Vec<DG> c1, c2, c3;
        Coefficients(df, hn::LoadU(df, p + s - 1), hn::LoadU(df, p + s), hn::LoadU(df, p + s + 1),
                     hn::LoadU(df, p + s + 2), c1, c2, c3);
        hn::StoreU(c1, df, a1 + at + s);
        hn::StoreU(c2, df, a2 + at + s);
        hn::StoreU(c3, df, a3 + at + s);
      }
      for (; s < sets.regularEnd; ++s) {
        const kernels::CubicCoefficients c = kernels::cubic_coefficients(p[s - 1], p[s], p[s + 1], p[s + 2]);
        a1[at + s] = c.a1;
        a2[at + s] = c.a2;
        a3[at + s] = c.a3;
      }
    }
  }
  for (int e = 0; e < sets.edges; ++e) {
    const int s = sets.edgeSlot[e];
    const ByteTap* taps = sets.edgeTaps.data() + 4 * e;
    for (int k = 0; k < 3; ++k) {
      float p[4];
      for (int c = 0; c < 4; ++c) p[c] = kernels::i2f(row[taps[c].offset[k]]);
      const kernels::CubicCoefficients c = kernels::cubic_coefficients(p[0], p[1], p[2], p[3]);
      a0[k * plane + s] = c.a0;
      a1[k * plane + s] = c.a1;
      a2[k * plane + s] = c.a2;
      a3[k * plane + s] = c.a3;
    }
  }
}

// Values c and r of n consecutive slots into columns 2i and 2i + 1 of each.
HWY_INLINE void StorePairs(hn::Vec<DG> c, hn::Vec<DG> r, float* out) {
#if KX_BLOCK_VECTORS
  const DG df;
  // With four lanes, lo is c0 r0 c1 r1 and hi is c2 r2 c3 r3, already in column order. With eight,
  // lo is c0 r0 c1 r1 c4 r4 c5 r5, so the halves have to be recombined. Callers must have four or
  // eight lanes.
  const auto lo = hn::InterleaveLower(df, c, r), hi = hn::InterleaveUpper(df, c, r);
  if constexpr (hn::MaxLanes(DG()) == 8) {
    // Interleaving works within blocks of four lanes.
    hn::StoreU(hn::ConcatLowerLower(df, hi, lo), df, out);
    hn::StoreU(hn::ConcatUpperUpper(df, hi, lo), df, out + 8);
  } else {
    hn::StoreU(lo, df, out);
    hn::StoreU(hi, df, out + hn::Lanes(df));
  }
#else
  (void)c, (void)r, (void)out;
#endif
}

// The set of slot s: a regular slot's from the samples (its a1..a3 are not
// stored when the columns are split), an edge's as stored.
HWY_INLINE kernels::CubicCoefficients SlotSet(const float* a0, const float* a1, const float* a2, const float* a3,
                                              const BicubicSets& sets, int k, int s) {
  const int at = k * sets.plane + s;
  // Only a0 is valid for a regular slot here, so its neighbours are read again. The range test
  // must match the one BicubicSetsRow used, or stale a1..a3 would be picked up.
  if (s >= sets.regularBegin && s < sets.regularEnd) {
    return kernels::cubic_coefficients(a0[at - 1], a0[at], a0[at + 1], a0[at + 2]);
  }
  return kernels::CubicCoefficients{a0[at], a1[at], a2[at], a3[at]};
}

void BicubicSplitRow(const float* a0, const float* a1, const float* a2, const float* a3, const BicubicSets& sets,
                     int columns, int plane, float* nonzero, float* values) {
  const DG df;
  const DGI di;
  const int n = static_cast<int>(hn::Lanes(df));
  // The vector stores may alias anything, so the tables are read once.
  const int np = sets.nonzeroPlane, sp = sets.plane, count = sets.nonzero;
  const int* const slot = sets.nonzeroSlot.data();
  const unsigned char* const direct = sets.direct.data();
  const float *const ts = sets.nonzeroT.data(), *const t2s = sets.nonzeroT2.data(), *const t3s = sets.nonzeroT3.data();
  // The nonzero columns in order: a direct group's slots are consecutive and
  // regular, so its sets come from plain loads of the samples; the three
  // channels of a group go together, as independent chains.
  // Pairs need two or one blocks of lanes.
  const bool pairs = KX_BLOCK_VECTORS && sets.pairs != 0 && (n == 8 || n == 4);
  // Two direct groups in a row whose slots run on take one vector of DW
  // where it holds both.
  const DW dw;
  const bool wide = hn::Lanes(dw) == 2 * kGroup;
  auto wide_pair = [&](int at) {
    return wide && at + 2 * kGroup <= count && direct[at / kGroup] != 0 && direct[at / kGroup + 1] != 0 &&
           slot[at + kGroup] == slot[at] + kGroup;
  };
  // The sets of nonzero columns [h, h + Lanes(d)) and their values.
  auto direct_values = [&](auto d, int h, auto&& store) {
    const auto t = hn::LoadU(d, ts + h), t2 = hn::LoadU(d, t2s + h), t3 = hn::LoadU(d, t3s + h);
    const float* q = a0 + slot[h];
    for (int k = 0; k < 3; ++k, q += sp) {
      hn::Vec<decltype(d)> c1, c2, c3;
      const auto c0 = hn::LoadU(d, q);
      Coefficients(d, hn::LoadU(d, q - 1), c0, hn::LoadU(d, q + 1), hn::LoadU(d, q + 2), c1, c2, c3);
      auto r = Fused(d, c1, t, c0);
      r = Fused(d, c2, t2, r);
      r = Fused(d, c3, t3, r);
      store(k, c0, r);
    }
  };
  int i = 0;
  for (; i + kGroup <= count; i += kGroup) {
    if (pairs && wide_pair(i) && 2 * (i + 2 * kGroup) <= columns) {
      direct_values(dw, i,
                    [&](int k, auto c0, auto r) { hn::StoreInterleaved2(c0, r, dw, values + k * plane + 2 * i); });
      i += kGroup;
      continue;
    }
    if (!pairs && wide_pair(i)) {
      direct_values(dw, i, [&](int k, auto, auto r) { hn::StoreU(r, dw, nonzero + k * np + i); });
      i += kGroup;
      continue;
    }
    if (direct[i / kGroup] != 0 && pairs && 2 * (i + kGroup) <= columns) {
      for (int h = i; h < i + kGroup; h += n) {
        direct_values(df, h, [&](int k, auto c0, auto r) { StorePairs(c0, r, values + k * plane + 2 * h); });
      }
      continue;
    }
    if (direct[i / kGroup] != 0) {
      for (int h = i; h < i + kGroup; h += n) {
        direct_values(df, h, [&](int k, auto, auto r) { hn::StoreU(r, df, nonzero + k * np + h); });
      }
      continue;
    }
    for (int h = i; h < i + kGroup; ++h) {
      for (int k = 0; k < 3; ++k) {
        nonzero[k * np + h] =
            kernels::cubic_horizontal(SlotSet(a0, a1, a2, a3, sets, k, slot[h]), ts[h], t2s[h], t3s[h]);
      }
    }
  }
  for (; i < count; ++i) {
    for (int k = 0; k < 3; ++k) {
      nonzero[k * np + i] = kernels::cubic_horizontal(SlotSet(a0, a1, a2, a3, sets, k, slot[i]), ts[i], t2s[i], t3s[i]);
    }
  }
  const int *const lanes = sets.columnLane.data(), *const zeros = sets.columnZero.data();
  const int* const source = sets.columnSource.data();
  auto fill = [&](int x0, int x1) {
    for (int x = x0; x < x1; ++x) {
      for (int k = 0; k < 3; ++k) {
        values[k * plane + x] = zeros[x] != 0 ? a0[k * sp + source[x]] : nonzero[k * np + source[x]];
      }
    }
  };
  if (pairs) {
    // Only the columns of groups that did not go straight to their columns.
    int j = 0;
    for (; j + kGroup <= count; j += kGroup) {
      if (direct[j / kGroup] == 0 || 2 * (j + kGroup) > columns) fill(2 * j, std::min(columns, 2 * (j + kGroup)));
    }
    fill(std::min(columns, 2 * j), columns);
    return;
  }
  // Each group of output columns takes its zero columns' a0 from one window
  // of slots and its other columns from one window of nonzero values.
  const int *const groupZero = sets.groupZero.data(), *const groupNonzero = sets.groupNonzero.data();
  int x = 0;
  if (wide && sets.wideMerge != 0) {
    const DWI dwi;
    for (; x + 2 * kGroup <= columns; x += 2 * kGroup) {
      const int g = x / (2 * kGroup);
      const auto lane = hn::IndicesFromVec(dw, hn::LoadU(dwi, sets.wideLane.data() + x));
      const auto zero = hn::RebindMask(dw, hn::Ne(hn::LoadU(dwi, zeros + x), hn::Zero(dwi)));
      const float* z = a0 + sets.wideZero[g];
      const float* w = nonzero + sets.wideNonzero[g];
      for (int k = 0; k < 3; ++k) {
        hn::StoreU(hn::IfThenElse(zero, hn::TableLookupLanes(hn::LoadU(dw, z + k * sp), lane),
                                  hn::TableLookupLanes(hn::LoadU(dw, w + k * np), lane)),
                   dw, values + k * plane + x);
      }
    }
  }
  if (n == kGroup) {
    for (; x + kGroup <= columns; x += kGroup) {
      const int g = x / kGroup;
      const auto lane = hn::IndicesFromVec(df, hn::LoadU(di, lanes + x));
      const auto zero = hn::RebindMask(df, hn::Ne(hn::LoadU(di, zeros + x), hn::Zero(di)));
      const float* z = a0 + groupZero[g];
      const float* w = nonzero + groupNonzero[g];
      for (int k = 0; k < 3; ++k) {
        hn::StoreU(hn::IfThenElse(zero, hn::TableLookupLanes(hn::LoadU(df, z + k * sp), lane),
                                  hn::TableLookupLanes(hn::LoadU(df, w + k * np), lane)),
                   df, values + k * plane + x);
      }
    }
  }
  fill(x, columns);
}

void BicubicHorizontalRow(const float* a0, const float* a1, const float* a2, const float* a3, const BicubicSets& sets,
                          int columns, int plane, float* nonzero, float* values) {
  if (sets.split) {
    BicubicSplitRow(a0, a1, a2, a3, sets, columns, plane, nonzero, values);
    return;
  }
  const DG df;
  const DGI di;
  const int n = static_cast<int>(hn::Lanes(df));
  const int* slot = sets.columnSlot.data();
  int x = 0;
  for (; x + n <= columns; x += n) {
    const int base = slot[x];
    if (slot[x + n - 1] - base >= n) {
      // Columns this far apart take their sets one by one.
      for (int i = x; i < x + n; ++i) {
        for (int k = 0; k < 3; ++k) {
          const int at = k * sets.plane + slot[i];
          const kernels::CubicCoefficients c{a0[at], a1[at], a2[at], a3[at]};
          values[k * plane + i] = kernels::cubic_horizontal(c, sets.t[i], sets.t2[i], sets.t3[i]);
        }
      }
      continue;
    }
    // Every lane's set lies in the n slots from the first lane's.
    const auto lane = hn::IndicesFromVec(df, hn::Sub(hn::LoadU(di, slot + x), hn::Set(di, base)));
    const auto t = hn::LoadU(df, sets.t.data() + x), t2 = hn::LoadU(df, sets.t2.data() + x),
               t3 = hn::LoadU(df, sets.t3.data() + x);
    for (int k = 0; k < 3; ++k) {
      const int at = k * sets.plane + base;
      const auto c0 = hn::TableLookupLanes(hn::LoadU(df, a0 + at), lane);
      const auto c1 = hn::TableLookupLanes(hn::LoadU(df, a1 + at), lane);
      const auto c2 = hn::TableLookupLanes(hn::LoadU(df, a2 + at), lane);
      const auto c3 = hn::TableLookupLanes(hn::LoadU(df, a3 + at), lane);
      auto v = Fused(df, c1, t, c0);
      v = Fused(df, c2, t2, v);
      v = Fused(df, c3, t3, v);
      hn::StoreU(v, df, values + k * plane + x);
    }
  }
  for (; x < columns; ++x) {
    for (int k = 0; k < 3; ++k) {
      const int at = k * sets.plane + slot[x];
      const kernels::CubicCoefficients c{a0[at], a1[at], a2[at], a3[at]};
      values[k * plane + x] = kernels::cubic_horizontal(c, sets.t[x], sets.t2[x], sets.t3[x]);
    }
  }
}

// The vertical cubic of one vector of columns for `count` output rows.
template <int kCount, CubicEnds kEnds, class D>
HWY_INLINE void VerticalColumns(D df, const float* r0, const float* r1, const float* r2, const float* r3, int plane,
                                const float* fractions, int count, unsigned char* const* out, int x) {
  hn::Vec<D> a0[3], a1[3], a2[3], a3[3];
  for (int k = 0; k < 3; ++k) {
    const int i = k * plane + x;
    a0[k] = hn::LoadU(df, r1 + i);
    Coefficients(df, hn::LoadU(df, r0 + i), a0[k], hn::LoadU(df, r2 + i), hn::LoadU(df, r3 + i), a1[k], a2[k], a3[k]);
  }
  const int rows = kCount > 0 ? kCount : count;
  for (int row = 0; row < rows; ++row) {
    const auto t = hn::Set(df, fractions[row]);
    hn::Vec<D> v[3];
    for (int k = 0; k < 3; ++k) {
      v[k] = Fused(df, a1[k], t, a0[k]);
      v[k] = Fused(df, hn::Mul(a2[k], t), t, v[k]);
      v[k] = Fused(df, hn::Mul(hn::Mul(a3[k], t), t), t, v[k]);
    }
    StoreCubicPixels<kEnds>(df, v[0], v[1], v[2], out[row] + 4 * x);
  }
}

// Columns [x, columns) a vector of D at a time while whole vectors fit;
// returns where they stop.
template <int kCount, CubicEnds kEnds, class D>
HWY_INLINE int VerticalVectors(D df, const float* r0, const float* r1, const float* r2, const float* r3, int columns,
                               int plane, const float* fractions, int count, unsigned char* const* out, int x) {
  const int n = static_cast<int>(hn::Lanes(df));
  for (; x + n <= columns; x += n) VerticalColumns<kCount, kEnds>(df, r0, r1, r2, r3, plane, fractions, count, out, x);
  return x;
}

template <CubicEnds kEnds>
void VerticalRows(const float* r0, const float* r1, const float* r2, const float* r3, int columns, int plane,
                  const float* fractions, int count, unsigned char* const* out) {
  int x = 0;
  // One row per set is the common case (enlargements up to 2x), kept in
  // registers; the widest vectors first, then one of a group.
  if (count == 1) {
    x = VerticalVectors<1, kEnds>(DW(), r0, r1, r2, r3, columns, plane, fractions, count, out, x);
    x = VerticalVectors<1, kEnds>(DG(), r0, r1, r2, r3, columns, plane, fractions, count, out, x);
  } else {
    x = VerticalVectors<0, kEnds>(DW(), r0, r1, r2, r3, columns, plane, fractions, count, out, x);
    x = VerticalVectors<0, kEnds>(DG(), r0, r1, r2, r3, columns, plane, fractions, count, out, x);
  }
  for (; x < columns; ++x) {
    kernels::CubicCoefficients c[3];
    for (int k = 0; k < 3; ++k) {
      const int i = k * plane + x;
      c[k] = kernels::cubic_coefficients(r0[i], r1[i], r2[i], r3[i]);
    }
    for (int row = 0; row < count; ++row) {
      uint32_t word = 0xFF000000u;
      for (int k = 0; k < 3; ++k) {
        word |= static_cast<uint32_t>(ChannelByte<kEnds>(kernels::cubic_vertical(c[k], fractions[row]))) << (8 * k);
      }
      kernels::store_u32(out[row] + 4 * x, word);
    }
  }
}

void BicubicVerticalRows(const float* r0, const float* r1, const float* r2, const float* r3, int columns, int plane,
                         const float* fractions, int count, unsigned char* const* out, CubicEnds ends) {
  if (ends == CubicEnds::kTrueCubic) {
    VerticalRows<CubicEnds::kTrueCubic>(r0, r1, r2, r3, columns, plane, fractions, count, out);
  } else {
    VerticalRows<CubicEnds::kBicubic>(r0, r1, r2, r3, columns, plane, fractions, count, out);
  }
}

void BicubicIdentityRow(const unsigned char* source, int columns, unsigned char* out, CubicEnds ends) {
  const int levels = identity_lift(ends);
  int x = 0;
#if KX_BLOCK_VECTORS
  const hn::ScalableTag<uint8_t> d8;
  const hn::Repartition<uint32_t, decltype(d8)> d32;
  const auto lift = hn::BitCast(d8, hn::Set(d32, 0x00010101u * static_cast<uint32_t>(levels)));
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
      word |= static_cast<uint32_t>(kernels::cuda_clip3(source[4 * x + k] + levels, 0, 255)) << (8 * k);
    }
    kernels::store_u32(out + 4 * x, word);
  }
}

template <CubicEnds kEnds, class D>
HWY_INLINE int WholeVectors(D df, const float* a0, int columns, int plane, unsigned char* out, int x) {
  const int n = static_cast<int>(hn::Lanes(df));
  for (; x + n <= columns; x += n) {
    StoreCubicPixels<kEnds>(df, hn::LoadU(df, a0 + x), hn::LoadU(df, a0 + plane + x), hn::LoadU(df, a0 + 2 * plane + x),
                            out + 4 * x);
  }
  return x;
}

template <CubicEnds kEnds>
void WholeRow(const float* a0, int columns, int plane, unsigned char* out) {
  int x = WholeVectors<kEnds>(DW(), a0, columns, plane, out, 0);
  x = WholeVectors<kEnds>(DG(), a0, columns, plane, out, x);
  for (; x < columns; ++x) {
    uint32_t word = 0xFF000000u;
    for (int k = 0; k < 3; ++k) word |= static_cast<uint32_t>(ChannelByte<kEnds>(a0[k * plane + x])) << (8 * k);
    kernels::store_u32(out + 4 * x, word);
  }
}

void BicubicWholeRow(const float* a0, int columns, int plane, unsigned char* out, CubicEnds ends) {
  if (ends == CubicEnds::kTrueCubic) {
    WholeRow<CubicEnds::kTrueCubic>(a0, columns, plane, out);
  } else {
    WholeRow<CubicEnds::kBicubic>(a0, columns, plane, out);
  }
}

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

// Built once, after all targets: each export makes a table with one entry per target.
// BicubicSplitRow needs none, as BicubicHorizontalRow calls it within the same target.
HWY_EXPORT(BicubicSetsRow);
HWY_EXPORT(BicubicHorizontalRow);
HWY_EXPORT(BicubicVerticalRows);
HWY_EXPORT(BicubicWholeRow);
HWY_EXPORT(BicubicIdentityRow);

void bicubic_identity_row(const unsigned char* source, int columns, unsigned char* out, CubicEnds ends) {
  HWY_DYNAMIC_DISPATCH(BicubicIdentityRow)(source, columns, out, ends);
}

void bicubic_whole_row(const float* a0, int columns, int plane, unsigned char* out, CubicEnds ends) {
  HWY_DYNAMIC_DISPATCH(BicubicWholeRow)(a0, columns, plane, out, ends);
}

void bicubic_sets_row(const unsigned char* row, const unsigned char* next, const BicubicSets& sets, float* a0,
                      float* a1, float* a2, float* a3) {
  HWY_DYNAMIC_DISPATCH(BicubicSetsRow)(row, next, sets, a0, a1, a2, a3);
}

void bicubic_horizontal_row(const float* a0, const float* a1, const float* a2, const float* a3, const BicubicSets& sets,
                            int columns, int plane, float* nonzero, float* values) {
  HWY_DYNAMIC_DISPATCH(BicubicHorizontalRow)(a0, a1, a2, a3, sets, columns, plane, nonzero, values);
}

void bicubic_vertical_rows(const float* r0, const float* r1, const float* r2, const float* r3, int columns, int plane,
                           const float* fractions, int count, unsigned char* const* out, CubicEnds ends) {
  HWY_DYNAMIC_DISPATCH(BicubicVerticalRows)(r0, r1, r2, r3, columns, plane, fractions, count, out, ends);
}

}  // namespace kestrix::runtime::fast
#endif
