// The converters' rows, compiled once per SIMD target and picked at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/convert_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kestrix/kernels/convert.h"
#include "kestrix/runtime/cpu/fast/convert_rows.h"
#include "kestrix/runtime/cpu/fast/simd.h"

HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {

template <class DI>
HWY_INLINE hn::Vec<DI> Channel(DI di, hn::Vec<DI> word, int shift) {
  return hn::And(hn::ShiftRightSame(word, shift), hn::Set(di, 0xFF));
}

template <class DI>
HWY_INLINE hn::Vec<DI> Luma(DI di, hn::Vec<DI> w) {
  const auto b = Channel(di, w, 0), g = Channel(di, w, 8), r = Channel(di, w, 16);
  const auto sum = hn::Add(hn::Add(hn::Mul(r, hn::Set(di, 5983)), hn::Mul(g, hn::Set(di, 20127))),
                           hn::Add(hn::Mul(b, hn::Set(di, 2032)), hn::Set(di, 524288)));
  return hn::ShiftRight<15>(sum);
}

template <class DI>
HWY_INLINE hn::Vec<DI> ChromaU(DI di, hn::Vec<DI> w) {
  const auto b = Channel(di, w, 0), g = Channel(di, w, 8), r = Channel(di, w, 16);
  const auto sum = hn::Add(hn::Sub(hn::Mul(b, hn::Set(di, 14392)), hn::Mul(r, hn::Set(di, 3298))),
                           hn::Sub(hn::Set(di, 4194304), hn::Mul(g, hn::Set(di, 11094))));
  return hn::ShiftRight<15>(sum);
}

template <class DI>
HWY_INLINE hn::Vec<DI> ChromaV(DI di, hn::Vec<DI> w) {
  const auto b = Channel(di, w, 0), g = Channel(di, w, 8), r = Channel(di, w, 16);
  const auto sum = hn::Sub(hn::Sub(hn::Add(hn::Mul(r, hn::Set(di, 14392)), hn::Set(di, 4194304)),
                                   hn::Mul(g, hn::Set(di, 13073))),
                           hn::Mul(b, hn::Set(di, 1320)));
  return hn::ShiftRight<15>(sum);
}

void LumaRow(const unsigned char* pixels, int count, unsigned char* luma) {
  const hn::ScalableTag<int32_t> di;
  const hn::Rebind<uint8_t, decltype(di)> d8;
  const int n = static_cast<int>(hn::Lanes(di));
  int x = 0;
  for (; x + n <= count; x += n) {
    hn::StoreU(hn::DemoteTo(d8, Luma(di, LoadWords(di, pixels + 4 * x))), d8, luma + x);
  }
  for (; x < count; ++x) luma[x] = static_cast<unsigned char>(kernels::luma_of(kernels::load_u32(pixels + 4 * x)));
}

#if KX_BLOCK_VECTORS
// Block sums of u and v for n blocks: pixels 2k, 2k + 1 of both rows.
template <class DI>
HWY_INLINE void BlockChroma(DI di, const unsigned char* top, const unsigned char* bottom, hn::Vec<DI>& u,
                            hn::Vec<DI>& v) {
  const size_t n = hn::Lanes(di);
  const auto t0 = LoadWords(di, top), t1 = LoadWords(di, top + 4 * n);
  const auto b0 = LoadWords(di, bottom), b1 = LoadWords(di, bottom + 4 * n);
  const auto su0 = hn::Add(ChromaU(di, t0), ChromaU(di, b0)), su1 = hn::Add(ChromaU(di, t1), ChromaU(di, b1));
  const auto sv0 = hn::Add(ChromaV(di, t0), ChromaV(di, b0)), sv1 = hn::Add(ChromaV(di, t1), ChromaV(di, b1));
  const auto three = hn::Set(di, 3);
  // The sums are never negative, so the shift is the body's division by 4.
  u = hn::ShiftRight<2>(hn::Add(hn::Add(hn::ConcatEven(di, su1, su0), hn::ConcatOdd(di, su1, su0)), three));
  v = hn::ShiftRight<2>(hn::Add(hn::Add(hn::ConcatEven(di, sv1, sv0), hn::ConcatOdd(di, sv1, sv0)), three));
}
#endif

HWY_INLINE kernels::Chroma ScalarBlock(const unsigned char* top, const unsigned char* bottom) {
  // block_chroma with the lower row given by its own pointer.
  const uint32_t p[4] = {kernels::load_u32(top), kernels::load_u32(top + 4), kernels::load_u32(bottom),
                         kernels::load_u32(bottom + 4)};
  int su = 0, sv = 0;
  for (uint32_t w : p) {
    unsigned char r, g, b;
    kernels::split_bgr(w, r, g, b);
    su += kernels::cuda_rgb_to_u(r, g, b);
    sv += kernels::cuda_rgb_to_v(r, g, b);
  }
  return kernels::Chroma{(su + 3) / 4, (sv + 3) / 4};
}

void ChromaRowPlanar(const unsigned char* top, const unsigned char* bottom, int blocks, unsigned char* u,
                     unsigned char* v) {
  int k = 0;
#if KX_BLOCK_VECTORS
  const hn::ScalableTag<int32_t> di;
  const hn::Rebind<uint8_t, decltype(di)> d8;
  const int n = static_cast<int>(hn::Lanes(di));
  for (; k + n <= blocks; k += n) {
    hn::Vec<decltype(di)> vu, vv;
    BlockChroma(di, top + 8 * k, bottom + 8 * k, vu, vv);
    hn::StoreU(hn::DemoteTo(d8, vu), d8, u + k);
    hn::StoreU(hn::DemoteTo(d8, vv), d8, v + k);
  }
#endif
  for (; k < blocks; ++k) {
    const kernels::Chroma c = ScalarBlock(top + 8 * k, bottom + 8 * k);
    u[k] = static_cast<unsigned char>(c.u);
    v[k] = static_cast<unsigned char>(c.v);
  }
}

void ChromaRowInterleaved(const unsigned char* top, const unsigned char* bottom, int blocks, unsigned char* uv) {
  int k = 0;
#if KX_BLOCK_VECTORS
  const hn::ScalableTag<int32_t> di;
  const hn::Rebind<uint16_t, decltype(di)> d16;
  const int n = static_cast<int>(hn::Lanes(di));
  for (; k + n <= blocks; k += n) {
    hn::Vec<decltype(di)> vu, vv;
    BlockChroma(di, top + 8 * k, bottom + 8 * k, vu, vv);
    // Little-endian pairs: U in the low byte, V in the high one.
    const auto pair = hn::Or(vu, hn::ShiftLeft<8>(vv));
    hn::StoreU(hn::DemoteTo(d16, pair), d16, reinterpret_cast<uint16_t*>(uv + 2 * k));
  }
#endif
  for (; k < blocks; ++k) {
    const kernels::Chroma c = ScalarBlock(top + 8 * k, bottom + 8 * k);
    uv[2 * k] = static_cast<unsigned char>(c.u);
    uv[2 * k + 1] = static_cast<unsigned char>(c.v);
  }
}

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

HWY_EXPORT(LumaRow);
HWY_EXPORT(ChromaRowPlanar);
HWY_EXPORT(ChromaRowInterleaved);

void luma_row(const unsigned char* pixels, int count, unsigned char* luma) {
  HWY_DYNAMIC_DISPATCH(LumaRow)(pixels, count, luma);
}

void chroma_row_planar(const unsigned char* top, const unsigned char* bottom, int blocks, unsigned char* u,
                       unsigned char* v) {
  HWY_DYNAMIC_DISPATCH(ChromaRowPlanar)(top, bottom, blocks, u, v);
}

void chroma_row_interleaved(const unsigned char* top, const unsigned char* bottom, int blocks, unsigned char* uv) {
  HWY_DYNAMIC_DISPATCH(ChromaRowInterleaved)(top, bottom, blocks, uv);
}

}  // namespace kestrix::runtime::fast
#endif
