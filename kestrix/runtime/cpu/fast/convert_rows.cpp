// The converters' rows, compiled once per SIMD target and picked at run time.
//
// A pixel word masked with 0x00FF00FF holds B and R as 16-bit halves, and the
// word shifted right by 8 per half holds G and A, so two pairwise
// multiply-adds into 32 bits (pmaddwd on x86) give a value's three products
// with no channel taken out on its own; Y, U and V share the two widened
// words. The equations' constants are whole multiples of 32768, so they are
// added after the floor (16 to Y, 128 to U and V), and the block mean adds
// 4 * 128 + 3 before its shift.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/convert_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/cache_control.h"
#include "hwy/highway.h"
#include "kestrix/kernels/convert.h"
#include "kestrix/runtime/cpu/fast/convert_rows.h"
#include "kestrix/runtime/cpu/fast/simd.h"

HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {

// A pixel word with `lift` added to bytes 0 to 2, each clamped at 255.
HWY_INLINE uint32_t Lifted(const unsigned char* pixel, int lift) {
  uint32_t word = kernels::load_u32(pixel);
  if (lift == 0) return word;
  for (int k = 0; k < 3; ++k) {
    const uint32_t byte = static_cast<uint32_t>(kernels::cuda_clip3(pixel[k] + lift, 0, 255));
    word = (word & ~(0xFFu << (8 * k))) | byte << (8 * k);
  }
  return word;
}

HWY_INLINE kernels::Chroma ScalarBlock(const unsigned char* top, const unsigned char* bottom, int lift) {
  // block_chroma with the lower row given by its own pointer.
  const uint32_t p[4] = {Lifted(top, lift), Lifted(top + 4, lift), Lifted(bottom, lift), Lifted(bottom + 4, lift)};
  int su = 0, sv = 0;
  for (uint32_t w : p) {
    unsigned char r, g, b;
    kernels::split_bgr(w, r, g, b);
    su += kernels::cuda_rgb_to_u(r, g, b);
    sv += kernels::cuda_rgb_to_v(r, g, b);
  }
  return kernels::Chroma{(su + 3) / 4, (sv + 3) / 4};
}

void ScalarChroma(const unsigned char* top, const unsigned char* bottom, int from, int blocks, unsigned char* u,
                  unsigned char* v, bool interleaved, int lift) {
  for (int k = from; k < blocks; ++k) {
    const kernels::Chroma c = ScalarBlock(top + 8 * k, bottom + 8 * k, lift);
    if (interleaved) {
      u[2 * k] = static_cast<unsigned char>(c.u);
      u[2 * k + 1] = static_cast<unsigned char>(c.v);
    } else {
      u[k] = static_cast<unsigned char>(c.u);
      v[k] = static_cast<unsigned char>(c.v);
    }
  }
}

#if KX_BLOCK_VECTORS
using DI = hn::ScalableTag<int32_t>;
using D16 = hn::Repartition<int16_t, DI>;
using VI = hn::Vec<DI>;
using V16 = hn::Vec<D16>;

// The widened channels of one vector of pixel words: (B, R) and (G, A) pairs.
struct Widened {
  V16 br, ga;
};

// With kLifted, `lift` (from Lift) is added to bytes 0 to 2 of each word,
// saturating.
template <bool kLifted>
HWY_INLINE Widened Widen(const unsigned char* pixels, hn::Vec<hn::RebindToUnsigned<DI>> lift) {
  const hn::RebindToUnsigned<DI> du;
  const hn::Repartition<uint8_t, DI> du8;
  const hn::Repartition<uint16_t, DI> du16;
  const D16 d16;
  auto words = hn::LoadU(du, reinterpret_cast<const uint32_t*>(pixels));
  if (kLifted) words = hn::BitCast(du, hn::SaturatedAdd(hn::BitCast(du8, words), hn::BitCast(du8, lift)));
  return Widened{hn::BitCast(d16, hn::And(words, hn::Set(du, 0x00FF00FFu))),
                 hn::BitCast(d16, hn::ShiftRight<8>(hn::BitCast(du16, words)))};
}

// Lane by lane, the low halves' product plus the high halves'.
HWY_INLINE VI PairProducts(V16 a, V16 b) {
  const DI di;
  VI odd = hn::Zero(di);
  const VI even = hn::ReorderWidenMulAccumulate(di, a, b, hn::Zero(di), odd);
  return hn::RearrangeToOddPlusEven(even, odd);
}

// One equation's coefficients as 16-bit pairs over the widened halves.
struct Equation {
  V16 br, ga;
  Equation(int b, int g, int r) : br(Halves(b, r)), ga(Halves(g, 0)) {}
  static V16 Halves(int low, int high) {
    const hn::RebindToUnsigned<DI> du;
    return hn::BitCast(D16(), hn::Set(du, static_cast<uint32_t>(static_cast<uint16_t>(low)) |
                                              static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16));
  }
  // The floor of the products over 32768: the body's value less its constant.
  VI Floor(const Widened& w) const {
    return hn::ShiftRight<15>(hn::Add(PairProducts(w.br, br), PairProducts(w.ga, ga)));
  }
};

HWY_INLINE hn::Vec<hn::RebindToUnsigned<DI>> Lift(int levels) {
  return hn::Set(hn::RebindToUnsigned<DI>(), static_cast<uint32_t>(levels) * 0x010101u);
}

struct Equations {
  Equation y{2032, 20127, 5983}, u{14392, -11094, -3298}, v{-1320, -13073, 14392};
};

// Luma of one vector of pixels, the floors given.
HWY_INLINE void StoreLuma(VI floors, unsigned char* luma) {
  const DI di;
  const hn::Rebind<uint8_t, DI> d8;
  hn::StoreU(hn::DemoteTo(d8, hn::Add(floors, hn::Set(di, 16))), d8, luma);
}

// Four vectors of luma floors: two of the top row, two of the bottom.
HWY_INLINE void StoreLumaPair(VI t0, VI t1, VI b0, VI b1, unsigned char* top, unsigned char* bottom) {
#if HWY_TARGET == HWY_AVX2
  // The packs work within 128-bit halves; one lane permute puts the 4-pixel
  // groups back in order.
  const __m256i tops = _mm256_packs_epi32(t0.raw, t1.raw), bottoms = _mm256_packs_epi32(b0.raw, b1.raw);
  __m256i bytes = _mm256_packus_epi16(tops, bottoms);
  bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  bytes = _mm256_add_epi8(bytes, _mm256_set1_epi8(16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(top), _mm256_castsi256_si128(bytes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bottom), _mm256_extracti128_si256(bytes, 1));
#else
  const size_t n = hn::Lanes(DI());
  StoreLuma(t0, top);
  StoreLuma(t1, top + n);
  StoreLuma(b0, bottom);
  StoreLuma(b1, bottom + n);
#endif
}

// n blocks from the summed floors of 2n columns (u0, v0 the first n).
template <bool kInterleaved>
HWY_INLINE void StoreChroma(VI u0, VI u1, VI v0, VI v1, unsigned char* u, unsigned char* v) {
  const DI di;
#if HWY_TARGET == HWY_AVX2
  (void)di;
  // Adjacent columns stay adjacent through the pack, so a multiply-add by
  // ones sums each block's pair; the lane permute restores block order.
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i bu = _mm256_madd_epi16(_mm256_packs_epi32(u0.raw, u1.raw), ones);
  const __m256i bv = _mm256_madd_epi16(_mm256_packs_epi32(v0.raw, v1.raw), ones);
  // Halves: U 0 1 4 5 V 0 1 4 5 | U 2 3 6 7 V 2 3 6 7.
  __m256i c = _mm256_srai_epi16(_mm256_add_epi16(_mm256_packs_epi32(bu, bv), _mm256_set1_epi16(515)), 2);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  if (kInterleaved) {
    const __m256i pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10,
                                           11, 4, 5, 12, 13, 6, 7, 14, 15);
    c = _mm256_packus_epi16(_mm256_shuffle_epi8(c, pairs), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(c, order)));
  } else {
    c = _mm256_permutevar8x32_epi32(c, order);
    c = _mm256_packus_epi16(c, c);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), _mm256_castsi256_si128(c));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm256_extracti128_si256(c, 1));
  }
#else
  const hn::Repartition<uint64_t, DI> d64;
  // Each 64-bit lane's low half takes its block's pair sum.
  auto pairs = [&](VI s) { return hn::Add(s, hn::BitCast(di, hn::ShiftRight<32>(hn::BitCast(d64, s)))); };
  const auto bias = hn::Set(di, 515);
  const VI bu = hn::ShiftRight<2>(hn::Add(hn::ConcatEven(di, pairs(u1), pairs(u0)), bias));
  const VI bv = hn::ShiftRight<2>(hn::Add(hn::ConcatEven(di, pairs(v1), pairs(v0)), bias));
  if (kInterleaved) {
    // Little-endian pairs: U in the low byte, V in the high one.
    const hn::Rebind<uint16_t, DI> d16;
    hn::StoreU(hn::DemoteTo(d16, hn::Or(bu, hn::ShiftLeft<8>(bv))), d16, reinterpret_cast<uint16_t*>(u));
  } else {
    const hn::Rebind<uint8_t, DI> d8;
    hn::StoreU(hn::DemoteTo(d8, bu), d8, u);
    hn::StoreU(hn::DemoteTo(d8, bv), d8, v);
  }
#endif
}
#endif

template <bool kLifted>
void LumaRowOf(const unsigned char* pixels, int count, unsigned char* luma, int lift) {
  int x = 0;
#if KX_BLOCK_VECTORS
  const Equations eq;
  const auto lifts = Lift(lift);
  const int n = static_cast<int>(hn::Lanes(DI()));
  for (; x + n <= count; x += n) StoreLuma(eq.y.Floor(Widen<kLifted>(pixels + 4 * x, lifts)), luma + x);
#endif
  for (; x < count; ++x) luma[x] = static_cast<unsigned char>(kernels::luma_of(Lifted(pixels + 4 * x, lift)));
}

template <bool kLifted, bool kInterleaved>
void PairRowOf(const unsigned char* top, const unsigned char* bottom, int count, int blocks, unsigned char* lumaTop,
               unsigned char* lumaBottom, unsigned char* u, unsigned char* v, int lift, const unsigned char* nextTop,
               const unsigned char* nextBottom) {
  (void)nextTop;  // the single-lane target has no vector loop
  (void)nextBottom;
  int x = 0;
#if KX_BLOCK_VECTORS
  const Equations eq;
  const auto lifts = Lift(lift);
  const int n = static_cast<int>(hn::Lanes(DI()));
  // 2n columns at a time: each row's pixels are loaded and widened once for
  // both its luma and the blocks' chroma.
  for (; x + 2 * n <= 2 * blocks; x += 2 * n) {
    // The next pair's bytes at these columns, every cache line of them: rows
    // read from memory rather than cache arrive while this pair is converted.
    for (int line = 0; line < 8 * n; line += 64) {
      hwy::Prefetch(nextTop + 4 * x + line);
      hwy::Prefetch(nextBottom + 4 * x + line);
    }
    const Widened t0 = Widen<kLifted>(top + 4 * x, lifts), t1 = Widen<kLifted>(top + 4 * (x + n), lifts);
    const Widened b0 = Widen<kLifted>(bottom + 4 * x, lifts), b1 = Widen<kLifted>(bottom + 4 * (x + n), lifts);
    StoreLumaPair(eq.y.Floor(t0), eq.y.Floor(t1), eq.y.Floor(b0), eq.y.Floor(b1), lumaTop + x, lumaBottom + x);
    const VI u0 = hn::Add(eq.u.Floor(t0), eq.u.Floor(b0)), u1 = hn::Add(eq.u.Floor(t1), eq.u.Floor(b1));
    const VI v0 = hn::Add(eq.v.Floor(t0), eq.v.Floor(b0)), v1 = hn::Add(eq.v.Floor(t1), eq.v.Floor(b1));
    StoreChroma<kInterleaved>(u0, u1, v0, v1, kInterleaved ? u + x : u + x / 2, kInterleaved ? nullptr : v + x / 2);
  }
#endif
  LumaRowOf<kLifted>(top + 4 * x, count - x, lumaTop + x, lift);
  LumaRowOf<kLifted>(bottom + 4 * x, count - x, lumaBottom + x, lift);
  ScalarChroma(top, bottom, x / 2, blocks, u, v, kInterleaved, lift);
}

void LumaRow(const unsigned char* pixels, int count, unsigned char* luma, int lift) {
  if (lift == 0) {
    LumaRowOf<false>(pixels, count, luma, 0);
  } else {
    LumaRowOf<true>(pixels, count, luma, lift);
  }
}

void PairRow(const unsigned char* top, const unsigned char* bottom, int count, int blocks, unsigned char* lumaTop,
             unsigned char* lumaBottom, unsigned char* u, unsigned char* v, bool interleaved, int lift,
             const unsigned char* nextTop, const unsigned char* nextBottom) {
  // Without a next pair the prefetches touch this pair's own lines.
  if (nextTop == nullptr || nextBottom == nullptr) {
    nextTop = top;
    nextBottom = bottom;
  }
  // One loop per case, so the inner loop tests neither.
  if (lift == 0 && interleaved) {
    PairRowOf<false, true>(top, bottom, count, blocks, lumaTop, lumaBottom, u, v, 0, nextTop, nextBottom);
  } else if (lift == 0) {
    PairRowOf<false, false>(top, bottom, count, blocks, lumaTop, lumaBottom, u, v, 0, nextTop, nextBottom);
  } else if (interleaved) {
    PairRowOf<true, true>(top, bottom, count, blocks, lumaTop, lumaBottom, u, v, lift, nextTop, nextBottom);
  } else {
    PairRowOf<true, false>(top, bottom, count, blocks, lumaTop, lumaBottom, u, v, lift, nextTop, nextBottom);
  }
}

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

HWY_EXPORT(LumaRow);
HWY_EXPORT(PairRow);

void luma_row(const unsigned char* pixels, int count, unsigned char* luma, int lift) {
  HWY_DYNAMIC_DISPATCH(LumaRow)(pixels, count, luma, lift);
}

void pair_row(const unsigned char* top, const unsigned char* bottom, int count, int blocks, unsigned char* lumaTop,
              unsigned char* lumaBottom, unsigned char* u, unsigned char* v, bool interleaved, int lift,
              const unsigned char* nextTop, const unsigned char* nextBottom) {
  HWY_DYNAMIC_DISPATCH(PairRow)
  (top, bottom, count, blocks, lumaTop, lumaBottom, u, v, interleaved, lift, nextTop, nextBottom);
}

}  // namespace kestrix::runtime::fast
#endif
