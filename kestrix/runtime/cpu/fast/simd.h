// SIMD helpers every rows unit shares, compiled once per Highway target: a
// rows unit includes this after hwy/foreach_target.h, so it is re-entered for
// each target (the toggle guard below is Highway's pattern for that).
#if defined(KESTRIX_FAST_SIMD_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KESTRIX_FAST_SIMD_H_
#undef KESTRIX_FAST_SIMD_H_
#else
#define KESTRIX_FAST_SIMD_H_
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "hwy/highway.h"
#include "kestrix/runtime/cpu/fast/common.h"

// The single-lane target has no lane shuffles; rows take their scalar loops
// there. Set afresh for each target's pass.
#undef KX_BLOCK_VECTORS
#if HWY_TARGET == HWY_SCALAR
#define KX_BLOCK_VECTORS 0
#else
#define KX_BLOCK_VECTORS 1
#endif

HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// a * b + c rounded once. Where the target has no fused instruction, MulAdd
// would round twice, so each lane goes through the kernels' exact fma instead
// (not std::fma: mingw's fmaf rounds twice).
template <class D, class V>
HWY_INLINE V Fused(D d, V a, V b, V c) {
#if HWY_NATIVE_FMA
  (void)d;
  return hn::MulAdd(a, b, c);
#else
  HWY_ALIGN float la[hn::MaxLanes(d)];
  HWY_ALIGN float lb[hn::MaxLanes(d)];
  HWY_ALIGN float lc[hn::MaxLanes(d)];
  hn::Store(a, d, la);
  hn::Store(b, d, lb);
  hn::Store(c, d, lc);
  for (size_t i = 0; i < hn::Lanes(d); ++i) la[i] = kernels::ffma(la[i], lb[i], lc[i]);
  return hn::Load(d, la);
#endif
}

// Calls f(std::integral_constant<T, V>{}) for the first V of the list that
// equals `value`, or for the last when none does: a run-time shape as a
// template argument, with the last of the list as the fallback.
template <auto First, auto... Rest, class T, class F>
HWY_INLINE void WithConstant(T value, F&& f) {
  if constexpr (sizeof...(Rest) == 0) {
    (void)value;
    f(std::integral_constant<decltype(First), First>{});
  } else if (value == First) {
    f(std::integral_constant<decltype(First), First>{});
  } else {
    WithConstant<Rest...>(value, f);
  }
}

// f2i_rz lane by lane: truncation, NaN to 0, saturation at both ends.
template <class DF>
HWY_INLINE hn::Vec<hn::RebindToSigned<DF>> TruncateToInt(DF df, hn::Vec<DF> v) {
  (void)df;
  const hn::RebindToSigned<DF> di;
  return hn::IfThenZeroElse(hn::RebindMask(di, hn::IsNaN(v)), hn::ConvertTo(di, v));
}

template <class DI>
HWY_INLINE hn::Vec<DI> LoadWords(DI di, const unsigned char* p) {
  const hn::RebindToUnsigned<DI> du;
  return hn::BitCast(di, hn::LoadU(du, reinterpret_cast<const uint32_t*>(p)));
}

// One pixel's channels in the lanes of a 4-lane vector.
using D4 = hn::CappedTag<float, 4>;
using DI4 = hn::CappedTag<int32_t, 4>;
// Lanes across columns: at most one group.
using DG = hn::CappedTag<float, kGroup>;
using DGI = hn::CappedTag<int32_t, kGroup>;

// A pixel's three channel bytes as floats in lanes 0..2 (lane 3 is don't-care).
HWY_INLINE hn::Vec<D4> LoadTap(const unsigned char* row, const ByteTap& tap) {
  const D4 df;
  const DI4 di;
  if (tap.contiguous) {
    const hn::Rebind<uint8_t, DI4> d8;
    return hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, row + tap.offset[0])));
  }
  HWY_ALIGN int32_t bytes[4] = {row[tap.offset[0]], row[tap.offset[1]], row[tap.offset[2]], 0};
  return hn::ConvertTo(df, hn::Load(di, bytes));
}

// Lanes 0..2 as bytes of a word whose byte 3 is 255.
HWY_INLINE void StorePixel(hn::Vec<DI4> bytes, unsigned char* out) {
  const DI4 di;
  const hn::Rebind<uint8_t, DI4> d8;
  const auto alphaLane = hn::Eq(hn::Iota(di, 0), hn::Set(di, 3));
  const auto word = hn::IfThenElse(alphaLane, hn::Set(di, 255), bytes);
  hn::StoreU(hn::DemoteTo(d8, word), d8, out);
}

// The three channels of one tap for every lane.
struct Channels {
  hn::Vec<DG> c[3];
};

HWY_INLINE Channels SplitWords(hn::Vec<DGI> words) {
  const DG df;
  const DGI di;
  const auto mask = hn::Set(di, 0xFF);
  Channels ch;
  ch.c[0] = hn::ConvertTo(df, hn::And(words, mask));
  ch.c[1] = hn::ConvertTo(df, hn::And(hn::ShiftRight<8>(words), mask));
  ch.c[2] = hn::ConvertTo(df, hn::And(hn::ShiftRight<16>(words), mask));
  return ch;
}

// Each lane's four bytes from its own byte offset, channels split off.
HWY_INLINE Channels GatherTap(const unsigned char* row, const int* offsets) {
  const DGI di;
  return SplitWords(hn::GatherOffset(di, reinterpret_cast<const int32_t*>(row), hn::LoadU(di, offsets)));
}

// The same words as GatherTap, picked out of three consecutive vectors.
// A narrow window's words all lie in its first vector.
HWY_INLINE Channels WindowTap(const unsigned char* row, int base, const int* index, bool narrow = false) {
  const DGI di;
  const int32_t* p = reinterpret_cast<const int32_t*>(row + base);
  const auto idx = hn::LoadU(di, index);
  const auto lane = hn::IndicesFromVec(di, hn::And(idx, hn::Set(di, kGroup - 1)));
  if (narrow) return SplitWords(hn::TableLookupLanes(hn::LoadU(di, p), lane));
  auto words = hn::TableLookupLanes(hn::LoadU(di, p + 2 * kGroup), lane);
  words = hn::IfThenElse(hn::Lt(idx, hn::Set(di, 2 * kGroup)), hn::TableLookupLanes(hn::LoadU(di, p + kGroup), lane),
                         words);
  words = hn::IfThenElse(hn::Lt(idx, hn::Set(di, kGroup)), hn::TableLookupLanes(hn::LoadU(di, p), lane), words);
  return SplitWords(words);
}

// Bytes b, g, r of each lane as a pixel word with byte 3 at 255.
HWY_INLINE hn::Vec<DGI> PixelWords(hn::Vec<DGI> b, hn::Vec<DGI> g, hn::Vec<DGI> r) {
  const DGI di;
  return hn::Or(hn::Or(b, hn::ShiftLeft<8>(g)), hn::Or(hn::ShiftLeft<16>(r), hn::Set(di, -16777216)));
}

HWY_INLINE void StoreWords(hn::Vec<DGI> b, hn::Vec<DGI> g, hn::Vec<DGI> r, unsigned char* out) {
  const hn::RebindToUnsigned<DGI> du;
  hn::StoreU(hn::BitCast(du, PixelWords(b, g, r)), du, reinterpret_cast<uint32_t*>(out));
}

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // KESTRIX_FAST_SIMD_H_
