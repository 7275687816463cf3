// The row functions, compiled once per SIMD target (Highway's foreach_target)
// and picked at run time. Every float lane goes through the same operations,
// in the same order, as the kernel body's scalar code for that value.
#undef HWY_TARGET_INCLUDE
// Names this very source so that foreach_target.h can include it again for each SIMD target. The
// path must keep matching the file's location, or the repeated passes find nothing to include.
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/fast_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include <cmath>

#include "hwy/highway.h"
#include "kestrix/kernels/convert.h"
#include "kestrix/kernels/scale_area.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/runtime/cpu/fast/fast_rows.h"

// Everything up to HWY_AFTER_NAMESPACE is compiled with the current target's instruction set
// enabled. HWY_NAMESPACE differs per target, so the repeated definitions do not collide.
HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// a * b + c rounded once. Where the target has no fused instruction, MulAdd
// would round twice, so each lane goes through the exact scalar fma instead.
template <class D, class V>
HWY_INLINE V Fused(D d, V a, V b, V c) {
#if HWY_NATIVE_FMA
  (void)d;
  // The hardware instruction already rounds once, so it gives the same result as std::fma in each
  // lane.
  return hn::MulAdd(a, b, c);
#else
  // Store and Load need aligned memory, hence HWY_ALIGN. MaxLanes is the compile-time bound that
  // sizes the arrays, while the loop below covers the lanes that exist at run time.
  HWY_ALIGN float la[hn::MaxLanes(d)];
  HWY_ALIGN float lb[hn::MaxLanes(d)];
  HWY_ALIGN float lc[hn::MaxLanes(d)];
  hn::Store(a, d, la);
  hn::Store(b, d, lb);
  hn::Store(c, d, lc);
  for (size_t i = 0; i < hn::Lanes(d); ++i) la[i] = std::fma(la[i], lb[i], lc[i]);
  return hn::Load(d, la);
#endif
}

// f2i_rz lane by lane: truncation, NaN to 0, saturation at both ends.
template <class DF>
HWY_INLINE hn::Vec<hn::RebindToSigned<DF>> TruncateToInt(DF df, hn::Vec<DF> v) {
  const hn::RebindToSigned<DF> di;
  // ConvertTo truncates toward zero, so 2.9 becomes 2 and -2.9 becomes -2. The NaN test is made on
  // the float lanes, so its mask has to be rebound to the integer type before it can clear integer
  // lanes.
  return hn::IfThenZeroElse(hn::RebindMask(di, hn::IsNaN(v)), hn::ConvertTo(di, v));
  (void)df;
}

// ---------------------------------------------------------------- convert

template <class DI>
HWY_INLINE hn::Vec<DI> Channel(DI di, hn::Vec<DI> word, int shift) {
  // The lanes are signed, so a word whose top byte is 128 or more shifts in ones from the left.
  // The mask removes them along with the higher channels.
  return hn::And(hn::ShiftRightSame(word, shift), hn::Set(di, 0xFF));
}

// Fixed-point luma with 15 fraction bits; 524288 is an offset of 16. Black gives 524288 >> 15 =
// 16. White gives 28142 * 255 + 524288 = 7700498, and >> 15 that is 235. Results therefore stay
// within 16..235 and fit a byte without clamping.
template <class DI>
HWY_INLINE hn::Vec<DI> Luma(DI di, hn::Vec<DI> w) {
  const auto b = Channel(di, w, 0), g = Channel(di, w, 8), r = Channel(di, w, 16);
  const auto sum = hn::Add(hn::Add(hn::Mul(r, hn::Set(di, 5983)), hn::Mul(g, hn::Set(di, 20127))),
                           hn::Add(hn::Mul(b, hn::Set(di, 2032)), hn::Set(di, 524288)));
  return hn::ShiftRight<15>(sum);
}

// The weights cancel (14392 - 3298 - 11094 = 0), so any grey yields 4194304 >> 15 = 128. Pure blue
// reaches 7864264 >> 15 = 239 and full yellow falls to 524344 >> 15 = 16, so the sum stays
// positive and the result fits a byte.
template <class DI>
HWY_INLINE hn::Vec<DI> ChromaU(DI di, hn::Vec<DI> w) {
  const auto b = Channel(di, w, 0), g = Channel(di, w, 8), r = Channel(di, w, 16);
  const auto sum = hn::Add(hn::Sub(hn::Mul(b, hn::Set(di, 14392)), hn::Mul(r, hn::Set(di, 3298))),
                           hn::Sub(hn::Set(di, 4194304), hn::Mul(g, hn::Set(di, 11094))));
  return hn::ShiftRight<15>(sum);
}

// The weights here add up to -1, not 0, so black gives 128 but white gives (4194304 - 255) >> 15 =
// 127. The extremes are 239 for pure red and 524089 >> 15 = 15 for full cyan. Rounding the weights
// differently would break equality with the scalar path.
template <class DI>
HWY_INLINE hn::Vec<DI> ChromaV(DI di, hn::Vec<DI> w) {
  const auto b = Channel(di, w, 0), g = Channel(di, w, 8), r = Channel(di, w, 16);
  const auto sum = hn::Sub(hn::Sub(hn::Add(hn::Mul(r, hn::Set(di, 14392)), hn::Set(di, 4194304)),
                                   hn::Mul(g, hn::Set(di, 13073))),
                           hn::Mul(b, hn::Set(di, 1320)));
  return hn::ShiftRight<15>(sum);
}

// Loads one 4-byte pixel per lane from an address that need not be vector-aligned. On a
// little-endian machine byte 0 lands in the low bits, which is why the channel functions read blue
// at shift 0 and red at shift 16.
template <class DI>
HWY_INLINE hn::Vec<DI> LoadWords(DI di, const unsigned char* p) {
  const hn::RebindToUnsigned<DI> du;
  return hn::BitCast(di, hn::LoadU(du, reinterpret_cast<const uint32_t*>(p)));
}

// Converts count pixels to luma bytes: whole vectors first, then the kernel's own scalar function
// for the rest. Both parts must give the same byte for the same pixel, since the split point moves
// with the vector width.
void LumaRow(const unsigned char* pixels, int count, unsigned char* luma) {
  const hn::ScalableTag<int32_t> di;
  // Same lane count as di but one byte per lane, so each store writes exactly n bytes.
  const hn::Rebind<uint8_t, decltype(di)> d8;
  const int n = static_cast<int>(hn::Lanes(di));
  int x = 0;
  // Only full vectors enter this loop, so nothing beyond count is read or written. With 8 lanes
  // and count 10, one vector covers pixels 0..7 and the scalar loop takes 8 and 9.
  for (; x + n <= count; x += n) {
    hn::StoreU(hn::DemoteTo(d8, Luma(di, LoadWords(di, pixels + 4 * x))), d8, luma + x);
  }
  for (; x < count; ++x) luma[x] = static_cast<unsigned char>(kernels::luma_of(kernels::load_u32(pixels + 4 * x)));
}

// The single-lane target has no lane shuffles; its rows take the scalar loops.
// (This unit is compiled once per target, so the switch is set afresh each time.)
#undef KX_BLOCK_VECTORS
#if HWY_TARGET == HWY_SCALAR
#define KX_BLOCK_VECTORS 0
#else
#define KX_BLOCK_VECTORS 1
#endif

#if KX_BLOCK_VECTORS
// Block sums of u and v for n blocks: pixels 2k, 2k + 1 of both rows.
template <class DI>
HWY_INLINE void BlockChroma(DI di, const unsigned char* top, const unsigned char* bottom, hn::Vec<DI>& u,
                            hn::Vec<DI>& v) {
  // n blocks are 2n pixels wide, so each row supplies two vectors, 8n bytes in total.
  const size_t n = hn::Lanes(di);
  const auto t0 = LoadWords(di, top), t1 = LoadWords(di, top + 4 * n);
  const auto b0 = LoadWords(di, bottom), b1 = LoadWords(di, bottom + 4 * n);
  // Adds the rows vertically first: lane i of su0 holds top pixel i plus bottom pixel i. Each
  // block then needs just one horizontal addition of two neighbouring lanes.
  const auto su0 = hn::Add(ChromaU(di, t0), ChromaU(di, b0)), su1 = hn::Add(ChromaU(di, t1), ChromaU(di, b1));
  const auto sv0 = hn::Add(ChromaV(di, t0), ChromaV(di, b0)), sv1 = hn::Add(ChromaV(di, t1), ChromaV(di, b1));
  // Adding 3 before the shift by 2 rounds the average up: a sum of 508 gives 127, while 509 gives
  // 512 >> 2 = 128. ConcatEven and ConcatOdd put pixels 0, 2, 4... and 1, 3, 5... into matching
  // lanes, with the lower half taken from the first vector, so lane k ends up as block k.
  const auto three = hn::Set(di, 3);
  // The sums are never negative, so the shift is the body's division by 4.
  u = hn::ShiftRight<2>(hn::Add(hn::Add(hn::ConcatEven(di, su1, su0), hn::ConcatOdd(di, su1, su0)), three));
  v = hn::ShiftRight<2>(hn::Add(hn::Add(hn::ConcatEven(di, sv1, sv0), hn::ConcatOdd(di, sv1, sv0)), three));
}
#endif

// Scalar counterpart of BlockChroma for the blocks left after the last full vector, and for whole
// rows on the single-lane target. It must keep the same round-up average, or the output would
// depend on the vector width.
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

// Writes one U and one V byte for each 2 x 2 pixel block into separate planes. It reads 8 * blocks
// bytes from each source row; the rows have their own pointers, so they need not be adjacent in
// memory.
void ChromaRowPlanar(const unsigned char* top, const unsigned char* bottom, int blocks, unsigned char* u,
                     unsigned char* v) {
  // Declared outside the conditional part so that the scalar loop resumes where the vectors
  // stopped, or starts at 0 when there is no vector loop.
  int k = 0;
#if KX_BLOCK_VECTORS
  const hn::ScalableTag<int32_t> di;
  const hn::Rebind<uint8_t, decltype(di)> d8;
  const int n = static_cast<int>(hn::Lanes(di));
  for (; k + n <= blocks; k += n) {
    hn::Vec<decltype(di)> vu, vv;
    BlockChroma(di, top + 8 * k, bottom + 8 * k, vu, vv);
    // An average of chroma values is at most 239, so the saturating narrowing never changes a
    // value.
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

// Same block averages as ChromaRowPlanar, but with the U and V bytes alternating in one row, two
// bytes per block.
void ChromaRowInterleaved(const unsigned char* top, const unsigned char* bottom, int blocks, unsigned char* uv) {
  int k = 0;
#if KX_BLOCK_VECTORS
  const hn::ScalableTag<int32_t> di;
  // One 16-bit lane per block holds a U, V pair. U = 100 and V = 150 make 150 * 256 + 100 = 38500,
  // stored as bytes 100, 150. The largest possible pair is 239 * 256 + 239 = 61423, so DemoteTo's
  // saturation at 65535 cannot alter it.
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

// ---------------------------------------------------------------- scalers

using D4 = hn::CappedTag<float, 4>;
using DI4 = hn::CappedTag<int32_t, 4>;
// Lanes across columns: at most one group.
using DG = hn::CappedTag<float, kGroup>;
using DGI = hn::CappedTag<int32_t, kGroup>;

// A pixel's three channel bytes as floats in lanes 0..2 (lane 3 is don't-care).
HWY_INLINE hn::Vec<D4> LoadTap(const unsigned char* row, const ByteTap& tap) {
  const D4 df;
  const DI4 di;
  // The contiguous case loads four bytes starting at the first channel, so the byte after the
  // third channel must be readable too. Its value lands in lane 3 and is ignored later.
  if (tap.contiguous) {
    const hn::Rebind<uint8_t, DI4> d8;
    return hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, row + tap.offset[0])));
  }
  // The channels may sit at unrelated offsets here, so they are fetched one by one, touching just
  // the three bytes named by the tap.
  HWY_ALIGN int32_t bytes[4] = {row[tap.offset[0]], row[tap.offset[1]], row[tap.offset[2]], 0};
  return hn::ConvertTo(df, hn::Load(di, bytes));
}

// Lanes 0..2 as bytes of a word whose byte 3 is 255.
HWY_INLINE void StorePixel(hn::Vec<DI4> bytes, unsigned char* out) {
  const DI4 di;
  const hn::Rebind<uint8_t, DI4> d8;
  // Lane 3 has gone through the same arithmetic as the channels and holds an arbitrary value, so
  // it is replaced by 255 before narrowing rather than stored.
  const auto alphaLane = hn::Eq(hn::Iota(di, 0), hn::Set(di, 3));
  const auto word = hn::IfThenElse(alphaLane, hn::Set(di, 255), bytes);
  hn::StoreU(hn::DemoteTo(d8, word), d8, out);
}

// The three channels of one tap for every lane: each lane's four bytes from
// its own byte offset, channels split off.
struct Channels {
  // One vector per channel, in the byte order of the source word (blue at index 0, red at index
  // 2); the lanes are separate output columns.
  hn::Vec<DG> c[3];
};

// Offsets are in bytes, one per lane, and each lane reads a full 4-byte word. All four bytes at
// every offset must therefore lie in readable memory, although the top one is dropped.
HWY_INLINE Channels GatherTap(const unsigned char* row, const int* offsets) {
  const DG df;
  const DGI di;
  const auto words = hn::GatherOffset(di, reinterpret_cast<const int32_t*>(row), hn::LoadU(di, offsets));
  const auto mask = hn::Set(di, 0xFF);
  Channels ch;
  ch.c[0] = hn::ConvertTo(df, hn::And(words, mask));
  ch.c[1] = hn::ConvertTo(df, hn::And(hn::ShiftRight<8>(words), mask));
  ch.c[2] = hn::ConvertTo(df, hn::And(hn::ShiftRight<16>(words), mask));
  return ch;
}

// Splits words that are already in a register, where GatherTap fetches its own. Channel values up
// to 255 convert to float exactly, so both routes give identical lanes.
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

// The same words as GatherTap, picked out of three consecutive vectors.
// A narrow window's words all lie in its first vector.
HWY_INLINE Channels WindowTap(const unsigned char* row, int base, const int* index, bool narrow = false) {
  // The index counts 4-byte words from row + base. Its low part selects the lane and its size
  // selects the vector, so kGroup has to be a power of two and a vector must hold exactly kGroup
  // lanes. Callers check the lane count before coming here.
  const DGI di;
  const int32_t* p = reinterpret_cast<const int32_t*>(row + base);
  const auto idx = hn::LoadU(di, index);
  const auto lane = hn::IndicesFromVec(di, hn::And(idx, hn::Set(di, kGroup - 1)));
  // A narrow window reads only one vector of memory; the wide case below always reads three, even
  // when the indices need fewer.
  if (narrow) return SplitWords(hn::TableLookupLanes(hn::LoadU(di, p), lane));
  // Starts from the third vector and lets the second and then the first override it where the
  // index is small enough. For a kGroup of 8, index 11 means lane 3: it is below 16, so the second
  // vector wins, and not below 8, so the first leaves it alone.
  auto words = hn::TableLookupLanes(hn::LoadU(di, p + 2 * kGroup), lane);
  words = hn::IfThenElse(hn::Lt(idx, hn::Set(di, 2 * kGroup)), hn::TableLookupLanes(hn::LoadU(di, p + kGroup), lane),
                         words);
  words = hn::IfThenElse(hn::Lt(idx, hn::Set(di, kGroup)), hn::TableLookupLanes(hn::LoadU(di, p), lane), words);
  return SplitWords(words);
}

// Bytes b, g, r of each lane as a pixel word with byte 3 at 255.
HWY_INLINE void StoreWords(hn::Vec<DGI> b, hn::Vec<DGI> g, hn::Vec<DGI> r, unsigned char* out) {
  const DGI di;
  const hn::RebindToUnsigned<DGI> du;
  // The constant is 0xFF000000 as a signed number. The channels are joined by OR without masking,
  // so each must already be clamped to 0..255 or it would spill into its neighbour.
  const auto word = hn::Or(hn::Or(b, hn::ShiftLeft<8>(g)), hn::Or(hn::ShiftLeft<16>(r), hn::Set(di, -16777216)));
  hn::StoreU(hn::BitCast(du, word), du, reinterpret_cast<uint32_t*>(out));
}

// One output pixel of the area scaler, channels in lanes.
HWY_INLINE void AreaPixel(const unsigned char* texture, const AreaRow& row, const long* inner,
                          const AreaColumn& c, const ByteTap* t, unsigned char* out) {
  // Float addition is not associative, so the sequence of steps below is part of the result:
  // reordering or merging them can change the last bit and, after truncation, the output byte.
  // Taps 0 and 1 are the left and right edge columns, and the inner columns start at tap 2.
  const D4 df;
  const DI4 di;
  const unsigned char* top = texture + row.first;
  const unsigned char* bottom = texture + row.last;
  const auto wT = hn::Set(df, row.firstWeight), wB = hn::Set(df, row.lastWeight);
  const auto wL = hn::Set(df, c.firstWeight), wR = hn::Set(df, c.lastWeight);
  // The body's order: corners, edge columns, edge rows, inner pixels.
  const bool top0 = !row.skipFirst, bottom0 = !row.skipLast, left = !c.skipFirst, right = !c.skipLast;
  // This corner opens the sum, so it is a plain product, and it multiplies by the row weight first
  // where the other corners apply the column weight first. When the corner is skipped the sum
  // starts from zero.
  auto acc = bottom0 && left ? hn::Mul(hn::Mul(LoadTap(bottom, t[0]), wB), wL) : hn::Zero(df);
  if (top0 && left) acc = Fused(df, hn::Mul(LoadTap(top, t[0]), wL), wT, acc);
  if (top0 && right) acc = Fused(df, hn::Mul(LoadTap(top, t[1]), wR), wT, acc);
  if (bottom0 && right) acc = Fused(df, hn::Mul(LoadTap(bottom, t[1]), wR), wB, acc);
  for (int j = 0; j < row.innerRows; ++j) {
    const unsigned char* r = texture + inner[j];
    // Inner rows count fully in the vertical direction, so an edge pixel here carries only its
    // column weight.
    if (left) acc = Fused(df, LoadTap(r, t[0]), wL, acc);
    if (right) acc = Fused(df, LoadTap(r, t[1]), wR, acc);
  }
  const ByteTap* innerTaps = t + 2;
  for (int i = 0; i < c.innerTaps; ++i) {
    if (top0) acc = Fused(df, LoadTap(top, innerTaps[i]), wT, acc);
    if (bottom0) acc = Fused(df, LoadTap(bottom, innerTaps[i]), wB, acc);
  }
  for (int j = 0; j < row.innerRows; ++j) {
    const unsigned char* r = texture + inner[j];
    // Pixels wholly inside the footprint have weight 1 and need no multiplication.
    for (int i = 0; i < c.innerTaps; ++i) acc = hn::Add(acc, LoadTap(r, innerTaps[i]));
  }
  const auto area = hn::Set(df, kernels::fmul(row.height, c.width));
  // The sum is truncated to an integer before the division as well as after it, and this shows in
  // the output: a sum of 4.5 over an area of 2.25 becomes 4 / 2.25 = 1.77 and yields 1, not 2.
  const auto whole = hn::ConvertTo(df, TruncateToInt(df, acc));
  const auto q = TruncateToInt(df, hn::Div(whole, area));
  StorePixel(hn::Min(hn::Max(q, hn::Zero(di)), hn::Set(di, 255)), out);
}

// AreaPixel where every weight is whole quarters: the exact sums in
// integers, as the run rows form them.
HWY_INLINE void AreaPixelQuarters(const unsigned char* texture, const AreaRow& row, const long* inner,
                                  const AreaColumn& c, const ByteTap* t, int divide, unsigned char* out) {
  // Integer sums are exact, so the order of the steps is free here, unlike in AreaPixel. The
  // totals are sixteen times the weighted sum, because row and column weights are both counted in
  // quarters.
  int acc[3] = {0, 0, 0};
  auto add_row = [&](const unsigned char* r, int rowQuarters) {
    auto add = [&](const ByteTap& tap, int quarters) {
      // A full weight is 4 quarters, so an inner pixel counts 4 * 4 = 16, and a pixel half covered
      // both ways counts 2 * 2 = 4, a quarter of that.
      const int w = rowQuarters * quarters;
      for (int k = 0; k < 3; ++k) acc[k] += r[tap.offset[k]] * w;
    };
    if (!c.skipFirst) add(t[0], c.quarterFirst);
    if (!c.skipLast) add(t[1], c.quarterLast);
    for (int i = 0; i < c.innerTaps; ++i) add(t[2 + i], 4);
  };
  if (!row.skipFirst) add_row(texture + row.first, row.quarterFirst);
  if (!row.skipLast) add_row(texture + row.last, row.quarterLast);
  for (int j = 0; j < row.innerRows; ++j) add_row(texture + inner[j], 4);
  uint32_t word = 0xFF000000u;
  for (int k = 0; k < 3; ++k) {
    // The shift by 4 removes the factor of sixteen and truncates, matching the float path: a
    // weighted sum of 4.5 is held as 72, and 72 >> 4 = 4. Multiplying by divide and shifting then
    // stands in for the division by the area.
    const int q = ((acc[k] >> 4) * divide) >> kRunDivideShift;
    word |= static_cast<uint32_t>(q < 255 ? q : 255) << (8 * k);
  }
  kernels::store_u32(out, word);
}

// Lanes [lane, lane + Lanes) of a group. Its columns share one shape, so
// every lane takes exactly its own column's steps in the body's order.
HWY_INLINE void AreaLanes(const unsigned char* texture, const AreaRow& row, const long* inner, const AreaGroups& g,
                          int group, int lane, unsigned char* out) {
  const DG df;
  const DGI di;
  // Each group has four shape entries; entry 0 is the number of inner taps, and entries 2 and 3
  // are the skip flags for the first and last column. One shape per group is what lets the
  // branches below be taken once for all lanes.
  const int* shape = g.shape + 4 * group;
  const int innerTaps = shape[0];
  const bool left = shape[2] == 0, right = shape[3] == 0;  // a single column always skips its last
  const int at = group * kGroup + lane;
  // A group's offsets are stored in rows of kGroup: the first column's taps, the last column's,
  // then one row for each inner tap. Adding lane moves to the right part of a row when a vector is
  // smaller than a group.
  const int* first = g.offsets + g.start[group] + lane;
  const int* last = first + kGroup;
  const int* innerOffsets = first + 2 * kGroup;
  const unsigned char* top = texture + row.first;
  const unsigned char* bottom = texture + row.last;
  const bool top0 = !row.skipFirst, bottom0 = !row.skipLast;
  const auto wT = hn::Set(df, row.firstWeight), wB = hn::Set(df, row.lastWeight);
  const auto wL = hn::LoadU(df, g.firstWeight + at), wR = hn::LoadU(df, g.lastWeight + at);
  // The window lookup permutes lanes within a whole group, so it works only when one vector holds
  // the group. On narrower targets the plain gather is used with the same offsets.
  const bool windowed = g.windowed[group] != 0 && hn::Lanes(df) == static_cast<size_t>(kGroup);
  const bool narrow = g.windowed[group] == 2;
  // The lambda hides the free function of the same name, so every read below goes through this
  // choice; the qualified call is what reaches the free one.
  auto GatherTap = [&](const unsigned char* r, const int* offsets) {
    if (!windowed) return fast::HWY_NAMESPACE::GatherTap(r, offsets);
    // Recovers the position in the offset table, since windowIndex runs parallel to it. In
    // windowed mode lane is 0, so windowBase is read at the first slot of the row of offsets.
    const std::ptrdiff_t slot = offsets - g.offsets;
    return WindowTap(r, g.windowBase[slot], g.windowIndex + slot, narrow);
  };

  hn::Vec<DG> acc[3];
  // The steps from here on repeat AreaPixel's sequence, including the order of the two weight
  // products, so that a column gets the same bytes whether it is handled in a group or alone.
  if (bottom0 && left) {
    const Channels v = GatherTap(bottom, first);
    for (int k = 0; k < 3; ++k) acc[k] = hn::Mul(hn::Mul(v.c[k], wB), wL);
  } else {
    for (int k = 0; k < 3; ++k) acc[k] = hn::Zero(df);
  }
  if (top0 && left) {
    const Channels v = GatherTap(top, first);
    for (int k = 0; k < 3; ++k) acc[k] = Fused(df, hn::Mul(v.c[k], wL), wT, acc[k]);
  }
  if (top0 && right) {
    const Channels v = GatherTap(top, last);
    for (int k = 0; k < 3; ++k) acc[k] = Fused(df, hn::Mul(v.c[k], wR), wT, acc[k]);
  }
  if (bottom0 && right) {
    const Channels v = GatherTap(bottom, last);
    for (int k = 0; k < 3; ++k) acc[k] = Fused(df, hn::Mul(v.c[k], wR), wB, acc[k]);
  }
  for (int j = 0; j < row.innerRows; ++j) {
    const unsigned char* r = texture + inner[j];
    if (left) {
      const Channels a = GatherTap(r, first);
      for (int k = 0; k < 3; ++k) acc[k] = Fused(df, a.c[k], wL, acc[k]);
    }
    if (right) {
      const Channels b = GatherTap(r, last);
      for (int k = 0; k < 3; ++k) acc[k] = Fused(df, b.c[k], wR, acc[k]);
    }
  }
  for (int i = 0; i < innerTaps; ++i) {
    const int* offsets = innerOffsets + i * kGroup;
    if (top0) {
      const Channels a = GatherTap(top, offsets);
      for (int k = 0; k < 3; ++k) acc[k] = Fused(df, a.c[k], wT, acc[k]);
    }
    if (bottom0) {
      const Channels b = GatherTap(bottom, offsets);
      for (int k = 0; k < 3; ++k) acc[k] = Fused(df, b.c[k], wB, acc[k]);
    }
  }
  for (int j = 0; j < row.innerRows; ++j) {
    const unsigned char* r = texture + inner[j];
    for (int i = 0; i < innerTaps; ++i) {
      const Channels a = GatherTap(r, innerOffsets + i * kGroup);
      for (int k = 0; k < 3; ++k) acc[k] = hn::Add(acc[k], a.c[k]);
    }
  }
  // Columns of a group share their shape but not their width, so the area is computed per lane.
  const auto area = hn::Mul(hn::Set(df, row.height), hn::LoadU(df, g.width + at));
  hn::Vec<DGI> bytes[3];
  for (int k = 0; k < 3; ++k) {
    const auto whole = hn::ConvertTo(df, TruncateToInt(df, acc[k]));
    const auto q = TruncateToInt(df, hn::Div(whole, area));
    bytes[k] = hn::Min(hn::Max(q, hn::Zero(di)), hn::Set(di, 255));
  }
  HWY_ALIGN unsigned char words[4 * kGroup];
  StoreWords(bytes[0], bytes[1], bytes[2], words);
  const int* columns = g.columns + at;
  // The columns of a group need not be neighbours in the output, so the finished words are copied
  // to their places one at a time.
  for (size_t l = 0; l < hn::Lanes(df); ++l) std::memcpy(out + 4 * columns[l], words + 4 * l, 4);
}

// Words at p[q * l + k] for lanes l, one vector per k < Q.
template <int Q>
HWY_INLINE void StridedWords(const unsigned char* p, hn::Vec<DGI>* v) {
  // Reads Q vectors' worth of consecutive words and sorts them by position modulo Q. With Q = 3
  // and 4 lanes, v[0] gets words 0, 3, 6, 9, v[1] gets 1, 4, 7, 10 and v[2] gets 2, 5, 8, 11.
  const DGI di;
  const int32_t* w = reinterpret_cast<const int32_t*>(p);
  if constexpr (Q == 1) {
    v[0] = hn::LoadU(di, w);
  } else if constexpr (Q == 2) {
    hn::LoadInterleaved2(di, w, v[0], v[1]);
  } else if constexpr (Q == 3) {
    hn::LoadInterleaved3(di, w, v[0], v[1], v[2]);
  } else {
    hn::LoadInterleaved4(di, w, v[0], v[1], v[2], v[3]);
  }
}

// A component's words split into channel pairs in 16-bit halves: blue and
// red in `even`, green (and alpha) in `odd`.
struct PairChannels {
  // The spare upper byte of each half leaves room to multiply and add channel values without
  // carrying into the other channel.
  hn::Vec<DGI> even, odd;
};

// The channels of every component a run reads from one source row.
struct RunRowSet {
  // LoadRunRow fills only the components marked in run.used; the other entries stay uninitialised
  // and must not be read.
  PairChannels c[kMaxRunComponents];
  Channels f(int component) const {
    const DG df;
    const DGI di;
    const auto low = hn::Set(di, 0xFFFF);
    Channels ch;
    ch.c[0] = hn::ConvertTo(df, hn::And(c[component].even, low));
    ch.c[1] = hn::ConvertTo(df, hn::And(c[component].odd, low));
    // Red occupies the high half and is at most 255, so the sign bit is clear and the shift needs
    // no mask.
    ch.c[2] = hn::ConvertTo(df, hn::ShiftRight<16>(c[component].even));
    return ch;
  }
};

// Component c in lane l is the source word at Q * l + c: load a begins Q * a words further on, and
// k picks a word within the stride. With Q = 2, component 3 comes from a = 1, k = 1 and holds
// words 3, 5, 7 and so on.
template <int Q>
HWY_INLINE void LoadRunRow(const unsigned char* r, const AreaRun& run, RunRowSet& set) {
  const DGI di;
  const auto mask = hn::Set(di, 0x00FF00FF);
  for (int a = 0; a < run.loads; ++a) {
    hn::Vec<DGI> v[Q];
    StridedWords<Q>(r + 4 * Q * a, v);
    for (int k = 0; k < Q; ++k) {
      if (((run.used >> (a * Q + k)) & 1u) == 0) continue;
      PairChannels& ch = set.c[a * Q + k];
      ch.even = hn::And(v[k], mask);
      ch.odd = hn::And(hn::ShiftRight<8>(v[k]), mask);
    }
  }
}

// Handles a stretch of output where the same pattern of period columns repeats every Q source
// pixels. Each lane is one repetition, so weights and component numbers are constants across the
// vector, and source words come from strided loads without per-lane offsets.
template <int Q>
HWY_INLINE void AreaRunRow(const unsigned char* texture, const AreaRow& row, const long* inner, const AreaRun& run,
                           int runIndex, unsigned char* out) {
  const DG df;
  const DGI di;
  const int n = static_cast<int>(hn::Lanes(df));
  const int period = run.period;
  const bool top0 = !row.skipFirst, bottom0 = !row.skipLast;
  const auto wT = hn::Set(df, row.firstWeight), wB = hn::Set(df, row.lastWeight);
  const auto height = hn::Set(df, row.height);
  constexpr int kCachedRows = 4;
  // The first four inner rows are split once and reused by all columns of the period. Further rows
  // are loaded again whenever they are needed, which keeps the local storage bounded for tall
  // footprints.
  const int cachedRows = row.innerRows < kCachedRows ? row.innerRows : kCachedRows;
  for (int b = 0; b < run.blocks; ++b) {
    for (int s = 0; s < kGroup; s += n) {
      // Byte position of this vector's first repetition: 4 bytes per pixel, Q pixels per
      // repetition. With Q = 3 and a kGroup of 8, block 1 at s = 0 starts 96 bytes after run.base.
      const long at = run.base + 4L * Q * (kGroup * b + s);
      RunRowSet topSet, bottomSet, innerSets[kCachedRows], spare;
      if (top0) LoadRunRow<Q>(texture + row.first + at, run, topSet);
      if (bottom0) LoadRunRow<Q>(texture + row.last + at, run, bottomSet);
      for (int j = 0; j < cachedRows; ++j) LoadRunRow<Q>(texture + inner[j] + at, run, innerSets[j]);
      // Rows past the cached ones share a single spare set, so the returned reference is valid
      // only until the next call. The loops below finish with one row before asking for another.
      auto innerRow = [&](int j) -> const RunRowSet& {
        if (j < kCachedRows) return innerSets[j];
        LoadRunRow<Q>(texture + inner[j] + at, run, spare);
        return spare;
      };
      hn::Vec<DGI> words[kMaxRunPeriod];
      for (int p = 0; p < period; ++p) {
        const int innerTaps = run.shape[p][0];
        const bool left = run.shape[p][2] == 0, right = run.shape[p][3] == 0;
        // Entries 0 and 1 name the components of the first and last edge columns; the inner ones
        // follow from entry 2.
        const int* component = run.component[p];
        const int first = component[0], last = component[1];
        // Without a divide table, or with an entry of 0, this column takes the float path.
        const int divide = row.runDivide != nullptr ? row.runDivide[runIndex * kMaxRunPeriod + p] : 0;
#if KX_BLOCK_VECTORS
        if (divide > 0) {
          // Sixteen times the exact sum, every row weight times every column
          // weight in quarters, in 16-bit halves that cannot overflow.
          const hn::Repartition<uint16_t, DGI> d16;
          // The no-overflow condition is a demand on whoever sets divide: the weights of a
          // footprint, in sixteenths, may add up to 257 at most, as 255 * 257 = 65535. A footprint
          // of 16 full pixels uses 256 and peaks at 65280.
          auto accEven = hn::Zero(d16), accOdd = hn::Zero(d16);
          auto add_row = [&](const RunRowSet& r, int rowQuarters) {
            auto add = [&](int c, int quarters) {
              const auto w = hn::Set(d16, static_cast<uint16_t>(rowQuarters * quarters));
              accEven = hn::Add(accEven, hn::Mul(hn::BitCast(d16, r.c[c].even), w));
              accOdd = hn::Add(accOdd, hn::Mul(hn::BitCast(d16, r.c[c].odd), w));
            };
            if (left) add(first, run.quarterFirst[p]);
            if (right) add(last, run.quarterLast[p]);
            for (int i = 0; i < innerTaps; ++i) add(component[2 + i], 4);
          };
          if (top0) add_row(topSet, row.quarterFirst);
          if (bottom0) add_row(bottomSet, row.quarterLast);
          for (int j = 0; j < row.innerRows; ++j) add_row(innerRow(j), 4);
          const auto m = hn::Set(d16, static_cast<uint16_t>(divide));
          const auto top = hn::Set(d16, 255);
          // MulHigh keeps the upper 16 bits of the product, so m acts as a fraction of 65536. An m
          // of 16384 divides by 4: a sum of 1023 gives 1023 * 16384 >> 16 = 255. The shift by 4
          // beforehand truncates the sum just as the float path does.
          const auto even = hn::Min(hn::MulHigh(hn::ShiftRight<4>(accEven), m), top);
          const auto odd = hn::Min(hn::MulHigh(hn::ShiftRight<4>(accOdd), m), top);
          // The even halves already sit at the blue and red positions, and shifting the odd ones
          // by 8 drops green between them. Whatever was summed for the fourth byte is overwritten
          // by the OR with 0xFF000000.
          words[p] = hn::Or(hn::Or(hn::BitCast(di, even), hn::ShiftLeft<8>(hn::BitCast(di, odd))),
                            hn::Set(di, -16777216));
          continue;
        }
#else
        (void)divide;
#endif
        const auto wL = hn::Set(df, run.firstWeight[p]), wR = hn::Set(df, run.lastWeight[p]);
        hn::Vec<DG> acc[3];
        // The body's order, as in AreaLanes.
        if (bottom0 && left) {
          for (int k = 0; k < 3; ++k) acc[k] = hn::Mul(hn::Mul(bottomSet.f(first).c[k], wB), wL);
        } else {
          for (int k = 0; k < 3; ++k) acc[k] = hn::Zero(df);
        }
        if (top0 && left) {
          for (int k = 0; k < 3; ++k) acc[k] = Fused(df, hn::Mul(topSet.f(first).c[k], wL), wT, acc[k]);
        }
        if (top0 && right) {
          for (int k = 0; k < 3; ++k) acc[k] = Fused(df, hn::Mul(topSet.f(last).c[k], wR), wT, acc[k]);
        }
        if (bottom0 && right) {
          for (int k = 0; k < 3; ++k) acc[k] = Fused(df, hn::Mul(bottomSet.f(last).c[k], wR), wB, acc[k]);
        }
        for (int j = 0; j < row.innerRows; ++j) {
          const RunRowSet& r = innerRow(j);
          if (left) {
            for (int k = 0; k < 3; ++k) acc[k] = Fused(df, r.f(first).c[k], wL, acc[k]);
          }
          if (right) {
            for (int k = 0; k < 3; ++k) acc[k] = Fused(df, r.f(last).c[k], wR, acc[k]);
          }
        }
        for (int i = 0; i < innerTaps; ++i) {
          const int c = component[2 + i];
          if (top0) {
            for (int k = 0; k < 3; ++k) acc[k] = Fused(df, topSet.f(c).c[k], wT, acc[k]);
          }
          if (bottom0) {
            for (int k = 0; k < 3; ++k) acc[k] = Fused(df, bottomSet.f(c).c[k], wB, acc[k]);
          }
        }
        for (int j = 0; j < row.innerRows; ++j) {
          const RunRowSet& r = innerRow(j);
          for (int i = 0; i < innerTaps; ++i) {
            const int c = component[2 + i];
            for (int k = 0; k < 3; ++k) acc[k] = hn::Add(acc[k], r.f(c).c[k]);
          }
        }
        // One width per column of the period serves every lane, because the repetitions are
        // identical in shape.
        const auto area = hn::Mul(height, hn::Set(df, run.width[p]));
        hn::Vec<DGI> bytes[3];
        for (int k = 0; k < 3; ++k) {
          const auto whole = hn::ConvertTo(df, TruncateToInt(df, acc[k]));
          const auto q = TruncateToInt(df, hn::Div(whole, area));
          bytes[k] = hn::Min(hn::Max(q, hn::Zero(di)), hn::Set(di, 255));
        }
        words[p] = hn::Or(hn::Or(bytes[0], hn::ShiftLeft<8>(bytes[1])),
                          hn::Or(hn::ShiftLeft<16>(bytes[2]), hn::Set(di, -16777216)));
      }
      // Each repetition produces period pixels, so this vector's output starts period * (kGroup *
      // b + s) columns after the run's first.
      auto* o = reinterpret_cast<int32_t*>(out + 4L * (run.firstColumn + period * (kGroup * b + s)));
      // words[p] holds column p of every repetition; interleaving puts lane l of it at column
      // period * l + p. The default case stores four vectors and so serves a period of 4.
      switch (period) {
        case 1:
          hn::StoreU(words[0], di, o);
          break;
        case 2:
          hn::StoreInterleaved2(words[0], words[1], di, o);
          break;
        case 3:
          hn::StoreInterleaved3(words[0], words[1], words[2], di, o);
          break;
        default:
          hn::StoreInterleaved4(words[0], words[1], words[2], words[3], di, o);
          break;
      }
    }
  }
}

// Produces one output row from three lists of columns: regular runs, groups of equal shape, and
// single columns. Each list writes only the columns it names, so together the lists have to cover
// the whole row.
void AreaRowImpl(const unsigned char* texture, const AreaRow& row, const long* innerRowOffsets,
                 const AreaColumn* cols, const ByteTap* taps, const AreaGroups& groups, int columns,
                 unsigned char* out) {
  (void)columns;
  // innerStart selects this row's part of the shared table of inner row offsets.
  const long* inner = innerRowOffsets + row.innerStart;
  for (int r = 0; r < groups.runCount; ++r) {
    const AreaRun& run = groups.runs[r];
    switch (run.stride) {
      case 1:
        AreaRunRow<1>(texture, row, inner, run, r, out);
        break;
      case 2:
        AreaRunRow<2>(texture, row, inner, run, r, out);
        break;
      case 3:
        AreaRunRow<3>(texture, row, inner, run, r, out);
        break;
      default:
        AreaRunRow<4>(texture, row, inner, run, r, out);
        break;
    }
  }
  const int lanes = static_cast<int>(hn::Lanes(DG()));
  for (int g = 0; g < groups.groups; ++g) {
    // Repeats the group in steps of the vector width, so targets with fewer lanes than kGroup
    // still cover every column of it.
    for (int lane = 0; lane < kGroup; lane += lanes) AreaLanes(texture, row, inner, groups, g, lane, out);
  }
  for (int i = 0; i < groups.singles; ++i) {
    const int x = groups.single[i];
    // A positive entry selects the integer version; a missing table or a 0 falls back to the float
    // version. AreaPixelQuarters needs weights that are whole quarters, so a positive entry must
    // be given only for those.
    const int divide = row.singleDivide != nullptr ? row.singleDivide[i] : 0;
    if (divide > 0) {
      AreaPixelQuarters(texture, row, inner, cols[x], taps + cols[x].firstTap, divide, out + 4 * x);
    } else {
      AreaPixel(texture, row, inner, cols[x], taps + cols[x].firstTap, out + 4 * x);
    }
  }
}

// cubic_coefficients over whole vectors.
template <class D, class V>
HWY_INLINE void Coefficients(D d, V pm1, V p0, V p1, V p2, V& a1, V& a2, V& a3) {
  const auto df16 = hn::Set(d, kernels::const_df16());
  const auto df12 = hn::Set(d, kernels::const_df12());
  const auto df13 = hn::Set(d, kernels::const_df13());
  const auto minusDf16 = hn::Set(d, -kernels::const_df16());
  // All terms are differences from p0, so four equal samples give zero coefficients and the curve
  // returns p0 itself. The grouping of the sums below decides the rounding and must stay as it is.
  const V d0 = hn::Sub(pm1, p0);
  const V d2 = hn::Sub(p1, p0);
  const V d3 = hn::Sub(p2, p0);
  a1 = hn::Sub(hn::Sub(d2, hn::Mul(d0, df13)), hn::Mul(df16, d3));
  a2 = hn::Add(hn::Mul(df12, d0), hn::Mul(df12, d2));
  a3 = hn::Add(hn::Sub(hn::Mul(minusDf16, d0), hn::Mul(df12, d2)), hn::Mul(df16, d3));
}

// One column's horizontal values, channels in lanes.
HWY_INLINE void CubicColumnValues(const unsigned char* row, const CubicColumn& c, int x, int plane, float* values) {
  const D4 df;
  HWY_ALIGN float lanes[4];
  // With t at zero the polynomial is just p0, so only tap 1 is read and the other three taps are
  // not touched.
  if (c.t == 0.0f) {
    hn::Store(LoadTap(row, c.taps[1]), df, lanes);
    for (int k = 0; k < 3; ++k) values[k * plane + x] = lanes[k];
    return;
  }
  const auto pm1 = LoadTap(row, c.taps[0]), p0 = LoadTap(row, c.taps[1]);
  const auto p1 = LoadTap(row, c.taps[2]), p2 = LoadTap(row, c.taps[3]);
  hn::Vec<D4> a1, a2, a3;
  Coefficients(df, pm1, p0, p1, p2, a1, a2, a3);
  // Adds the terms from the lowest power upwards with one rounding each, using powers of t stored
  // with the column. Rewriting it in nested form would round differently.
  auto v = Fused(df, a1, hn::Set(df, c.t), p0);
  v = Fused(df, a2, hn::Set(df, c.t2), v);
  v = Fused(df, a3, hn::Set(df, c.t3), v);
  hn::Store(v, df, lanes);
  // Results are stored by channel, plane floats apart, so the vertical pass can run over
  // neighbouring columns of one channel. Lane 3 is dropped.
  for (int k = 0; k < 3; ++k) values[k * plane + x] = lanes[k];
}

// First pass of the bicubic scaler: turns one source row into three planes of unrounded floats.
// Each full group takes one of three routes, per column, tap 1 only, or the full four taps; the
// columns left over go one by one.
void CubicHorizontalRow(const unsigned char* row, const CubicColumn* cols, const CubicGroups& groups, int columns,
                        int plane, float* values) {
  const DG df;
  const int lanes = static_cast<int>(hn::Lanes(df));
  for (int g = 0; g < groups.groups; ++g) {
    if (!groups.gathered[g]) {
      for (int x = g * kGroup; x < (g + 1) * kGroup; ++x) CubicColumnValues(row, cols[x], x, plane, values);
      continue;
    }
    const bool windowed = groups.windowed[g] != 0 && lanes == kGroup;
    const bool narrow = groups.windowed[g] == 2;
    auto Tap = [&](int c, int x) {
      // The offsets are kept as one array per tap, stride entries apart and indexed by output
      // column. Window bases are per tap and group instead, as the lanes of a group share a
      // window.
      if (!windowed) return GatherTap(row, groups.offsets + c * groups.stride + x);
      return WindowTap(row, groups.windowBase[c * groups.groups + g], groups.windowIndex + c * groups.stride + x,
                       narrow);
    };
    // In a whole group every column is served by tap 1 alone, matching the t = 0 shortcut of
    // CubicColumnValues.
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
  for (int x = groups.groups * kGroup; x < columns; ++x) CubicColumnValues(row, cols[x], x, plane, values);
}

// Turns four horizontally scaled rows into polynomial coefficients, element by element. The layout
// does not matter to it, so count may span several planes at once. There is no a0 output, because
// that coefficient is r1 unchanged.
void CubicVerticalCoefficients(const float* r0, const float* r1, const float* r2, const float* r3, int count,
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
  // The scalar tail uses the kernel's function, so Coefficients has to keep matching it operation
  // for operation.
  for (; i < count; ++i) {
    const kernels::CubicCoefficients c = kernels::cubic_coefficients(r0[i], r1[i], r2[i], r3[i]);
    a1[i] = c.a1;
    a2[i] = c.a2;
    a3[i] = c.a3;
  }
}

// Evaluates the vertical polynomial at one t for the whole row and packs the three planes into
// pixels. a0 is the second of the four source rows, and a1 to a3 come from
// CubicVerticalCoefficients with the same plane spacing.
void CubicVerticalRow(const float* a0, const float* a1, const float* a2, const float* a3, int columns, int plane,
                      float t, unsigned char* out) {
  const DG df;
  const DGI di;
  const int n = static_cast<int>(hn::Lanes(df));
  const auto vt = hn::Set(df, t);
  // Six is added after truncation and before clamping: 251.9 becomes 251 + 6 = 257 and is stored
  // as 255, while -7.5 becomes -7 + 6 = -1 and is stored as 0.
  const auto six = hn::Set(di, 6), zero = hn::Zero(di), top = hn::Set(di, 255);
  int x = 0;
  for (; x + n <= columns; x += n) {
    hn::Vec<DGI> bytes[3];
    for (int k = 0; k < 3; ++k) {
      const int i = k * plane + x;
      auto v = Fused(df, hn::LoadU(df, a1 + i), vt, hn::LoadU(df, a0 + i));
      // The powers of t are built by multiplying the coefficient step by step, not by using t * t
      // as the horizontal pass does with its stored powers. The two forms can differ in the last
      // bit, so they are not interchangeable.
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

// Shortcut for rows where neither direction interpolates: each channel is the source byte plus 6,
// capped at 255, so 10 becomes 16 and 250 becomes 255. No floats are needed, since whole byte
// values survive conversion unchanged.
void CubicIdentityRow(const unsigned char* source, int columns, unsigned char* out) {
  int x = 0;
#if KX_BLOCK_VECTORS
  const hn::ScalableTag<uint8_t> d8;
  const hn::Repartition<uint32_t, decltype(d8)> d32;
  // The addend is zero in the fourth byte. That byte still holds the source's value after the
  // addition, and the OR with alpha then forces it to 255.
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

// Vertical step for t = 0: the polynomial reduces to a0, so the coefficient rows are not needed.
// Truncation, the added 6 and the clamp stay as in CubicVerticalRow, because a0 may still hold
// fractions from the horizontal pass.
void CubicWholeRow(const float* a0, int columns, int plane, unsigned char* out) {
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

// The scaler rows keep a pixel's channels in the lanes of one 4-lane vector,
// which the single-lane target cannot hold.
bool ScalerRowsAvailable() { return HWY_TARGET != HWY_SCALAR; }

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
// Closes the region opened by HWY_BEFORE_NAMESPACE; code after it is compiled for the baseline
// again.
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

// Each export builds a table with one entry per compiled target. It belongs in the HWY_ONCE part,
// which is compiled in a single pass, and in the namespace that encloses the per-target ones. A
// new row function needs an export here and a wrapper below.
HWY_EXPORT(LumaRow);
HWY_EXPORT(ChromaRowPlanar);
HWY_EXPORT(ChromaRowInterleaved);
HWY_EXPORT(AreaRowImpl);
HWY_EXPORT(CubicHorizontalRow);
HWY_EXPORT(CubicVerticalCoefficients);
HWY_EXPORT(CubicVerticalRow);
HWY_EXPORT(ScalerRowsAvailable);
HWY_EXPORT(CubicWholeRow);
HWY_EXPORT(CubicIdentityRow);

void cubic_identity_row(const unsigned char* source, int columns, unsigned char* out) {
  // The dispatch calls the version for the best target the running CPU supports, so callers need
  // no knowledge of vector widths.
  HWY_DYNAMIC_DISPATCH(CubicIdentityRow)(source, columns, out);
}

void cubic_whole_row(const float* a0, int columns, int plane, unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(CubicWholeRow)(a0, columns, plane, out);
}

// Callers should ask this before using the scaler rows: on a one-lane target the 4-lane pixel
// vectors would lose channels. The luma and chroma rows do not depend on it, as they have scalar
// loops.
bool scaler_rows_available() { return HWY_DYNAMIC_DISPATCH(ScalerRowsAvailable)(); }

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

// Passes the plan through unchanged; the tables must have been built with the same kGroup that the
// row code uses.
void area_row(const unsigned char* texture, const AreaRow& row, const long* innerRowOffsets,
              const AreaColumn* cols, const ByteTap* taps, const AreaGroups& groups, int columns,
              unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(AreaRowImpl)(texture, row, innerRowOffsets, cols, taps, groups, columns, out);
}

void cubic_horizontal_row(const unsigned char* row, const CubicColumn* cols, const CubicGroups& groups, int columns,
                          int plane, float* values) {
  HWY_DYNAMIC_DISPATCH(CubicHorizontalRow)(row, cols, groups, columns, plane, values);
}

void cubic_vertical_coefficients(const float* r0, const float* r1, const float* r2, const float* r3, int count,
                                 float* a1, float* a2, float* a3) {
  HWY_DYNAMIC_DISPATCH(CubicVerticalCoefficients)(r0, r1, r2, r3, count, a1, a2, a3);
}

void cubic_vertical_row(const float* a0, const float* a1, const float* a2, const float* a3, int columns, int plane,
                        float t, unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(CubicVerticalRow)(a0, a1, a2, a3, columns, plane, t, out);
}

}  // namespace kestrix::runtime::fast
#endif
