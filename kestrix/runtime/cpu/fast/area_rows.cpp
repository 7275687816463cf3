// The area scaler's rows, compiled once per SIMD target and picked at run
// time. Every float lane goes through the same operations, in the same order,
// as the kernel body's scalar code for that value; that order is written once,
// in AreaSum, for the three ways columns are laid out in lanes.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/area_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include <cstring>

#include "hwy/highway.h"
#include "kestrix/kernels/scale_area.h"
#include "kestrix/runtime/cpu/fast/area_rows.h"
#include "kestrix/runtime/cpu/fast/simd.h"

HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {

// The sum's values: one pixel's channels in the lanes of a D4 vector, or
// three channel vectors across a group's columns (weights per column).
HWY_INLINE hn::Vec<D4> Scale(hn::Vec<D4> a, hn::Vec<D4> w) { return hn::Mul(a, w); }
HWY_INLINE hn::Vec<D4> Accumulate(hn::Vec<D4> a, hn::Vec<D4> w, hn::Vec<D4> acc) { return Fused(D4(), a, w, acc); }
HWY_INLINE hn::Vec<D4> Plus(hn::Vec<D4> a, hn::Vec<D4> b) { return hn::Add(a, b); }

HWY_INLINE Channels Scale(const Channels& a, hn::Vec<DG> w) {
  Channels r;
  for (int k = 0; k < 3; ++k) r.c[k] = hn::Mul(a.c[k], w);
  return r;
}
HWY_INLINE Channels Accumulate(const Channels& a, hn::Vec<DG> w, const Channels& acc) {
  Channels r;
  for (int k = 0; k < 3; ++k) r.c[k] = Fused(DG(), a.c[k], w, acc.c[k]);
  return r;
}
HWY_INLINE Channels Plus(const Channels& a, const Channels& b) {
  Channels r;
  for (int k = 0; k < 3; ++k) r.c[k] = hn::Add(a.c[k], b.c[k]);
  return r;
}

// Which of a box's taps take part: its edge rows and columns unless their
// weight is skipped, and the fully covered inner ones.
struct AreaSteps {
  bool top, bottom, left, right;
  int innerRows, innerTaps;
};

// Source rows and column slots as `tap` takes them: inner ones by index.
inline constexpr int kTop = -2, kBottom = -1;
inline constexpr int kLeft = -2, kRight = -1;

// The body's weighted sum, in the body's order: corners, edge columns, edge
// rows, inner pixels. `tap(row, slot)` loads a value.
template <class V, class W, class Tap>
HWY_INLINE V AreaSum(const AreaSteps& s, W wT, W wB, W wL, W wR, V zero, Tap&& tap) {
  V acc = s.bottom && s.left ? Scale(Scale(tap(kBottom, kLeft), wB), wL) : zero;
  if (s.top && s.left) acc = Accumulate(Scale(tap(kTop, kLeft), wL), wT, acc);
  if (s.top && s.right) acc = Accumulate(Scale(tap(kTop, kRight), wR), wT, acc);
  if (s.bottom && s.right) acc = Accumulate(Scale(tap(kBottom, kRight), wR), wB, acc);
  for (int j = 0; j < s.innerRows; ++j) {
    if (s.left) acc = Accumulate(tap(j, kLeft), wL, acc);
    if (s.right) acc = Accumulate(tap(j, kRight), wR, acc);
  }
  for (int i = 0; i < s.innerTaps; ++i) {
    if (s.top) acc = Accumulate(tap(kTop, i), wT, acc);
    if (s.bottom) acc = Accumulate(tap(kBottom, i), wB, acc);
  }
  for (int j = 0; j < s.innerRows; ++j) {
    for (int i = 0; i < s.innerTaps; ++i) acc = Plus(acc, tap(j, i));
  }
  return acc;
}

// area_channel_byte lane by lane: the sum and the quotient both truncated.
template <class D>
HWY_INLINE hn::Vec<hn::RebindToSigned<D>> AreaBytes(D df, hn::Vec<D> acc, hn::Vec<D> area) {
  const hn::RebindToSigned<D> di;
  const auto whole = hn::ConvertTo(df, TruncateToInt(df, acc));
  const auto q = TruncateToInt(df, hn::Div(whole, area));
  return hn::Min(hn::Max(q, hn::Zero(di)), hn::Set(di, 255));
}

HWY_INLINE const unsigned char* SourceRow(const unsigned char* texture, const AreaRow& row, const long* inner,
                                          int r) {
  return texture + (r == kTop ? row.first : r == kBottom ? row.last : inner[r]);
}

// One output pixel, channels in lanes.
HWY_INLINE void AreaPixel(const unsigned char* texture, const AreaRow& row, const long* inner,
                          const AreaColumn& c, const ByteTap* t, unsigned char* out) {
  const D4 df;
  const AreaSteps steps{!row.skipFirst, !row.skipLast, !c.skipFirst, !c.skipLast, row.innerRows, c.innerTaps};
  const auto acc = AreaSum(steps, hn::Set(df, row.firstWeight), hn::Set(df, row.lastWeight),
                           hn::Set(df, c.firstWeight), hn::Set(df, c.lastWeight), hn::Zero(df), [&](int r, int slot) {
                             return LoadTap(SourceRow(texture, row, inner, r), t[slot == kLeft ? 0 : slot == kRight ? 1 : 2 + slot]);
                           });
  StorePixel(AreaBytes(df, acc, hn::Set(df, kernels::fmul(row.height, c.width))), out);
}

// AreaPixel where every weight is whole quarters: the exact sums in
// integers, as the run rows form them.
HWY_INLINE void AreaPixelQuarters(const unsigned char* texture, const AreaRow& row, const long* inner,
                                  const AreaColumn& c, const ByteTap* t, int divide, unsigned char* out) {
  int acc[3] = {0, 0, 0};
  auto add_row = [&](const unsigned char* r, int rowQuarters) {
    auto add = [&](const ByteTap& tap, int quarters) {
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
    const int q = ((acc[k] >> 4) * divide) >> kRunDivideShift;
    word |= static_cast<uint32_t>(q < 255 ? q : 255) << (8 * k);
  }
  kernels::store_u32(out, word);
}

// Lanes [lane, lane + Lanes) of a group. Its columns share one shape, so
// every lane takes exactly its own column's steps.
HWY_INLINE void AreaLanes(const unsigned char* texture, const AreaRow& row, const long* inner, const AreaGroups& g,
                          int group, int lane, unsigned char* out) {
  const DG df;
  const int* shape = g.shape + 4 * group;
  // A single column always skips its last.
  const AreaSteps steps{!row.skipFirst, !row.skipLast, shape[2] == 0, shape[3] == 0, row.innerRows, shape[0]};
  const int at = group * kGroup + lane;
  const int* first = g.offsets + g.start[group] + lane;
  const bool windowed = g.windowed[group] != 0 && hn::Lanes(df) == static_cast<size_t>(kGroup);
  const bool narrow = g.windowed[group] == 2;
  Channels zero;
  for (int k = 0; k < 3; ++k) zero.c[k] = hn::Zero(df);
  const Channels acc = AreaSum(
      steps, hn::Set(df, row.firstWeight), hn::Set(df, row.lastWeight), hn::LoadU(df, g.firstWeight + at),
      hn::LoadU(df, g.lastWeight + at), zero, [&](int r, int slot) {
        // Slots follow each other kGroup offsets apart: first, last, inner ones.
        const int* offsets = first + kGroup * (slot == kLeft ? 0 : slot == kRight ? 1 : 2 + slot);
        const unsigned char* source = SourceRow(texture, row, inner, r);
        if (!windowed) return GatherTap(source, offsets);
        const std::ptrdiff_t at = offsets - g.offsets;
        return WindowTap(source, g.windowBase[at], g.windowIndex + at, narrow);
      });
  const auto area = hn::Mul(hn::Set(df, row.height), hn::LoadU(df, g.width + at));
  HWY_ALIGN unsigned char words[4 * kGroup];
  StoreWords(AreaBytes(df, acc.c[0], area), AreaBytes(df, acc.c[1], area), AreaBytes(df, acc.c[2], area), words);
  const int* columns = g.columns + at;
  for (size_t l = 0; l < hn::Lanes(df); ++l) std::memcpy(out + 4 * columns[l], words + 4 * l, 4);
}

// Words at p[q * l + k] for lanes l, one vector per k < Q.
template <int Q>
HWY_INLINE void StridedWords(const unsigned char* p, hn::Vec<DGI>* v) {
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
  hn::Vec<DGI> even, odd;
};

// The channels of every component a run reads from one source row.
struct RunRowSet {
  PairChannels c[kMaxRunComponents];
  Channels f(int component) const {
    const DG df;
    const DGI di;
    const auto low = hn::Set(di, 0xFFFF);
    Channels ch;
    ch.c[0] = hn::ConvertTo(df, hn::And(c[component].even, low));
    ch.c[1] = hn::ConvertTo(df, hn::And(c[component].odd, low));
    ch.c[2] = hn::ConvertTo(df, hn::ShiftRight<16>(c[component].even));
    return ch;
  }
};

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
  const int cachedRows = row.innerRows < kCachedRows ? row.innerRows : kCachedRows;
  for (int b = 0; b < run.blocks; ++b) {
    for (int s = 0; s < kGroup; s += n) {
      const long at = run.base + 4L * Q * (kGroup * b + s);
      RunRowSet topSet, bottomSet, innerSets[kCachedRows], spare;
      if (top0) LoadRunRow<Q>(texture + row.first + at, run, topSet);
      if (bottom0) LoadRunRow<Q>(texture + row.last + at, run, bottomSet);
      for (int j = 0; j < cachedRows; ++j) LoadRunRow<Q>(texture + inner[j] + at, run, innerSets[j]);
      auto innerRow = [&](int j) -> const RunRowSet& {
        if (j < kCachedRows) return innerSets[j];
        LoadRunRow<Q>(texture + inner[j] + at, run, spare);
        return spare;
      };
      hn::Vec<DGI> words[kMaxRunPeriod];
      for (int p = 0; p < period; ++p) {
        const int innerTaps = run.shape[p][0];
        const bool left = run.shape[p][2] == 0, right = run.shape[p][3] == 0;
        const int* component = run.component[p];
        const int first = component[0], last = component[1];
        const int divide = row.runDivide != nullptr ? row.runDivide[runIndex * kMaxRunPeriod + p] : 0;
#if KX_BLOCK_VECTORS
        if (divide > 0) {
          // Sixteen times the exact sum, every row weight times every column
          // weight in quarters, in 16-bit halves that cannot overflow.
          const hn::Repartition<uint16_t, DGI> d16;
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
          const auto even = hn::Min(hn::MulHigh(hn::ShiftRight<4>(accEven), m), top);
          const auto odd = hn::Min(hn::MulHigh(hn::ShiftRight<4>(accOdd), m), top);
          words[p] = hn::Or(hn::Or(hn::BitCast(di, even), hn::ShiftLeft<8>(hn::BitCast(di, odd))),
                            hn::Set(di, -16777216));
          continue;
        }
#else
        (void)divide;
#endif
        const AreaSteps steps{top0, bottom0, left, right, row.innerRows, innerTaps};
        Channels zero;
        for (int k = 0; k < 3; ++k) zero.c[k] = hn::Zero(df);
        const Channels acc = AreaSum(steps, wT, wB, hn::Set(df, run.firstWeight[p]), hn::Set(df, run.lastWeight[p]),
                                     zero, [&](int r, int slot) {
                                       const int c = slot == kLeft ? first : slot == kRight ? last : component[2 + slot];
                                       return (r == kTop ? topSet : r == kBottom ? bottomSet : innerRow(r)).f(c);
                                     });
        const auto area = hn::Mul(height, hn::Set(df, run.width[p]));
        words[p] = PixelWords(AreaBytes(df, acc.c[0], area), AreaBytes(df, acc.c[1], area), AreaBytes(df, acc.c[2], area));
      }
      auto* o = reinterpret_cast<int32_t*>(out + 4L * (run.firstColumn + period * (kGroup * b + s)));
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

#if KX_BLOCK_VECTORS
using D16 = hn::Repartition<uint16_t, DGI>;  // a pixel's channels in four lanes
using D64 = hn::Repartition<uint64_t, DGI>;  // a pixel in one lane

// The bytes of a and b (each lane at most 255) packed within each 128-bit
// block: a's half of a block, then b's.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
HWY_INLINE hn::Vec<DGI> PackBlocks(hn::Vec256<uint16_t> a, hn::Vec256<uint16_t> b) {
  return hn::BitCast(DGI(), hn::Vec256<uint8_t>{_mm256_packus_epi16(a.raw, b.raw)});
}
#elif HWY_ARCH_X86 && (HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3)
HWY_INLINE hn::Vec<DGI> PackBlocks(hn::Vec128<uint16_t> a, hn::Vec128<uint16_t> b) {
  return hn::BitCast(DGI(), hn::Vec128<uint8_t>{_mm_packus_epi16(a.raw, b.raw)});
}
#else
HWY_INLINE hn::Vec<DGI> PackBlocks(hn::Vec<D16> a, hn::Vec<D16> b) {
  const D16 d16;
  constexpr size_t kLanes = hn::MaxLanes(d16), kBlock = 8;
  HWY_ALIGN uint16_t la[kLanes], lb[kLanes];
  HWY_ALIGN uint8_t bytes[2 * kLanes];
  hn::Store(a, d16, la);
  hn::Store(b, d16, lb);
  for (size_t i = 0; i < kLanes; ++i) {
    const size_t block = i / kBlock, lane = i % kBlock;
    bytes[2 * kBlock * block + lane] = static_cast<uint8_t>(la[i]);
    bytes[2 * kBlock * block + kBlock + lane] = static_cast<uint8_t>(lb[i]);
  }
  return hn::BitCast(DGI(), hn::Load(hn::Repartition<uint8_t, DGI>(), bytes));
}
#endif

// The shape rows (AreaShape) over columns [0, columns): each block's source
// rows summed byte by byte in 16-bit lanes, a pixel's four channels side by
// side; then the pixel phases apart, weighted by shifts to sixteen times the
// exact sum, and the row's verified multiply for the division.
// Columns [0, columns) of Outs output rows at once: sum(at, v) gives each
// row's 16-bit sums of the pixels at byte `at` of the source rows, so rows
// that share a source row load it once.
template <AreaShapeKind Kind, int Outs, class Sum>
HWY_INLINE void AreaShapeColumns(int columns, Sum&& sum, const int* divide, unsigned char* const* out) {
  const DGI di;
  const D16 d16;
  const D64 d64;
  // Pixels per vector of channels.
  const int n = static_cast<int>(hn::Lanes(d64));
  hn::Vec<D16> m[Outs];
  int32_t* o[Outs];
  for (int j = 0; j < Outs; ++j) {
    m[j] = hn::Set(d16, static_cast<uint16_t>(divide[j]));
    o[j] = reinterpret_cast<int32_t*>(out[j]);
  }
  const auto alpha = hn::Set(di, -16777216);
  auto quotient = [&](hn::Vec<D16> v, int j) { return hn::MulHigh(hn::ShiftRight<4>(v), m[j]); };
  hn::Vec<D16> v[Outs];
  if constexpr (Kind == AreaShapeKind::kHalf) {
    // Four vectors of pixels give two of sums, output columns [0 2 | 1 3]
    // and [4 6 | 5 7] of each block of 8, packed to [0 2 4 6 | 1 3 5 7].
    const int step = 2 * n;  // output columns per pass
    for (int x = 0; x < columns; x += step) {
      const std::ptrdiff_t at = 8 * static_cast<std::ptrdiff_t>(x);
      hn::Vec<D16> half[Outs][2];
      for (int k = 0; k < 2; ++k) {
        hn::Vec<D16> w[Outs];
        sum(at + 4 * n * (2 * k), w);
        sum(at + 4 * n * (2 * k + 1), v);
        for (int j = 0; j < Outs; ++j) {
          const auto v0 = hn::BitCast(d64, w[j]), v1 = hn::BitCast(d64, v[j]);
          const auto pairs = hn::Add(hn::BitCast(d16, hn::InterleaveLower(d64, v0, v1)),
                                     hn::BitCast(d16, hn::InterleaveUpper(d64, v0, v1)));
          half[j][k] = quotient(hn::ShiftLeft<2>(pairs), j);
        }
      }
      for (int j = 0; j < Outs; ++j) {
        auto words = hn::Or(PackBlocks(half[j][0], half[j][1]), alpha);
        if constexpr (hn::MaxLanes(DGI()) == 8) {
          HWY_ALIGN static constexpr int32_t kOrder[8] = {0, 4, 1, 5, 2, 6, 3, 7};
          words = hn::TableLookupLanes(words, hn::SetTableIndices(di, kOrder));
        }
        hn::StoreU(words, di, o[j] + x);
      }
    }
  } else if constexpr (Kind == AreaShapeKind::kWhole || Kind == AreaShapeKind::kThird) {
    // Two vectors of sums, output columns [0 1 | 2 3] and [4 5 | 6 7] of each
    // block of 8, packed to [0 1 4 5 | 2 3 6 7]; for 3:1 each from three
    // vectors of pixels taken apart into their phases.
    constexpr int kPixels = Kind == AreaShapeKind::kWhole ? 1 : 3;
    HWY_ALIGN uint16_t sums[Outs][3 * hn::MaxLanes(d16)];
    const int step = 2 * n;
    for (int x = 0; x < columns; x += step) {
      const std::ptrdiff_t at = 4 * kPixels * static_cast<std::ptrdiff_t>(x);
      hn::Vec<D16> half[Outs][2];
      for (int k = 0; k < 2; ++k) {
        const std::ptrdiff_t from = at + 4 * kPixels * n * k;
        if constexpr (kPixels == 1) {
          sum(from, v);
          for (int j = 0; j < Outs; ++j) half[j][k] = quotient(hn::ShiftLeft<2>(v[j]), j);
        } else {
          for (int i = 0; i < 3; ++i) {
            sum(from + 4 * n * i, v);
            for (int j = 0; j < Outs; ++j) hn::Store(v[j], d16, sums[j] + 4 * n * i);
          }
          for (int j = 0; j < Outs; ++j) {
            hn::Vec<D64> p0, p1, p2;
            hn::LoadInterleaved3(d64, reinterpret_cast<const uint64_t*>(sums[j]), p0, p1, p2);
            const auto box = hn::Add(hn::Add(hn::BitCast(d16, p0), hn::BitCast(d16, p1)), hn::BitCast(d16, p2));
            half[j][k] = quotient(hn::ShiftLeft<2>(box), j);
          }
        }
      }
      for (int j = 0; j < Outs; ++j) {
        auto words = hn::Or(PackBlocks(half[j][0], half[j][1]), alpha);
        if constexpr (hn::MaxLanes(DGI()) == 8) {
          HWY_ALIGN static constexpr int32_t kOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};
          words = hn::TableLookupLanes(words, hn::SetTableIndices(di, kOrder));
        }
        hn::StoreU(words, di, o[j] + x);
      }
    }
  } else {
    // Three vectors of pixels give the phases 3k, 3k + 1, 3k + 2; column 2k
    // weighs them 1 and 1/2, column 2k + 1 1/2 and 1.
    HWY_ALIGN uint16_t sums[Outs][3 * hn::MaxLanes(d16)];
    const int step = 2 * n;
    for (int x = 0; x < columns; x += step) {
      const std::ptrdiff_t at = 4 * static_cast<std::ptrdiff_t>(x / 2) * 3;
      for (int i = 0; i < 3; ++i) {
        sum(at + 4 * n * i, v);
        for (int j = 0; j < Outs; ++j) hn::Store(v[j], d16, sums[j] + 4 * n * i);
      }
      for (int j = 0; j < Outs; ++j) {
        hn::Vec<D64> p0, p1, p2;
        hn::LoadInterleaved3(d64, reinterpret_cast<const uint64_t*>(sums[j]), p0, p1, p2);
        const auto mid = hn::ShiftLeft<1>(hn::BitCast(d16, p1));
        const auto left = hn::BitCast(d64, quotient(hn::Add(hn::ShiftLeft<2>(hn::BitCast(d16, p0)), mid), j));
        const auto right = hn::BitCast(d64, quotient(hn::Add(hn::ShiftLeft<2>(hn::BitCast(d16, p2)), mid), j));
        // [L0 R0 | L2 R2] and [L1 R1 | L3 R3] pack to the columns in order.
        const auto words = PackBlocks(hn::BitCast(d16, hn::InterleaveLower(d64, left, right)),
                                      hn::BitCast(d16, hn::InterleaveUpper(d64, left, right)));
        hn::StoreU(hn::Or(words, alpha), di, o[j] + x);
      }
    }
  }
}

template <AreaShapeKind Kind, int Rows>
HWY_INLINE void AreaShapeRow(const unsigned char* texture, const AreaRow& row, int columns, unsigned char* out) {
  const D16 d16;
  const hn::Rebind<uint8_t, D16> d8;
  const unsigned char* source[Rows];
  hn::Vec<D16> weight[Rows];
  for (int r = 0; r < Rows; ++r) {
    source[r] = texture + row.shapeOffset[r];
    weight[r] = hn::Set(d16, static_cast<uint16_t>(row.shapeQuarters[r]));
  }
  auto sum = [&](std::ptrdiff_t at, hn::Vec<D16>* v) {
    auto s = hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, source[0] + at)), weight[0]);
    for (int r = 1; r < Rows; ++r) s = hn::Add(s, hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, source[r] + at)), weight[r]));
    v[0] = s;
  };
  unsigned char* const outs[1] = {out};
  AreaShapeColumns<Kind, 1>(columns, sum, &row.shapeDivide, outs);
}

// Two output rows of two source rows each, one of them shared (3:2 rows):
// the shared row is loaded once for both.
template <AreaShapeKind Kind>
HWY_INLINE void AreaShapePair(const unsigned char* texture, const AreaRow& a, const AreaRow& b, int sharedA,
                              int sharedB, int columns, unsigned char* outA, unsigned char* outB) {
  const D16 d16;
  const hn::Rebind<uint8_t, D16> d8;
  const unsigned char* onlyA = texture + a.shapeOffset[1 - sharedA];
  const unsigned char* shared = texture + a.shapeOffset[sharedA];
  const unsigned char* onlyB = texture + b.shapeOffset[1 - sharedB];
  const auto wA = hn::Set(d16, static_cast<uint16_t>(a.shapeQuarters[1 - sharedA]));
  const auto wSharedA = hn::Set(d16, static_cast<uint16_t>(a.shapeQuarters[sharedA]));
  const auto wSharedB = hn::Set(d16, static_cast<uint16_t>(b.shapeQuarters[sharedB]));
  const auto wB = hn::Set(d16, static_cast<uint16_t>(b.shapeQuarters[1 - sharedB]));
  auto sum = [&](std::ptrdiff_t at, hn::Vec<D16>* v) {
    const auto s = hn::PromoteTo(d16, hn::LoadU(d8, shared + at));
    v[0] = hn::Add(hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, onlyA + at)), wA), hn::Mul(s, wSharedA));
    v[1] = hn::Add(hn::Mul(s, wSharedB), hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, onlyB + at)), wB));
  };
  const int divide[2] = {a.shapeDivide, b.shapeDivide};
  unsigned char* const outs[2] = {outA, outB};
  AreaShapeColumns<Kind, 2>(columns, sum, divide, outs);
}

template <AreaShapeKind Kind>
HWY_INLINE void AreaShapeRows(const unsigned char* texture, const AreaRow& row, int columns, unsigned char* out) {
  switch (row.shapeRows) {
    case 1:
      AreaShapeRow<Kind, 1>(texture, row, columns, out);
      break;
    case 2:
      AreaShapeRow<Kind, 2>(texture, row, columns, out);
      break;
    case 3:
      AreaShapeRow<Kind, 3>(texture, row, columns, out);
      break;
    default:
      AreaShapeRow<Kind, 4>(texture, row, columns, out);
      break;
  }
}

// The columns of a shape row past its blocks: pixel by pixel in integers
// while the shape holds, then the float pixel path.
HWY_INLINE void AreaShapeTail(const unsigned char* texture, const AreaRow& row, const long* inner,
                              const AreaColumn* cols, const ByteTap* taps, const AreaShape& shape, int columns,
                              unsigned char* out) {
    for (int x = shape.vectorColumns; x < shape.patternColumns; ++x) {
      AreaPixelQuarters(texture, row, inner, cols[x], taps + cols[x].firstTap, row.shapeDivide, out + 4 * x);
    }
    for (int x = shape.patternColumns; x < columns; ++x) {
      AreaPixel(texture, row, inner, cols[x], taps + cols[x].firstTap, out + 4 * x);
    }
}

// Which source row two shape rows share, when each has two and they share one.
HWY_INLINE bool SharedRow(const AreaRow& a, const AreaRow& b, int& sharedA, int& sharedB) {
  if (a.shapeDivide <= 0 || b.shapeDivide <= 0 || a.shapeRows != 2 || b.shapeRows != 2) return false;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      if (a.shapeOffset[i] == b.shapeOffset[j] && a.shapeOffset[1 - i] != b.shapeOffset[1 - j]) {
        sharedA = i;
        sharedB = j;
        return true;
      }
    }
  }
  return false;
}
#endif

void AreaRowImpl(const unsigned char* texture, const AreaRow& row, const long* innerRowOffsets,
                 const AreaColumn* cols, const ByteTap* taps, const AreaGroups& groups, int columns,
                 unsigned char* out) {
  const long* inner = innerRowOffsets + row.innerStart;
  (void)columns;
#if KX_BLOCK_VECTORS
  const AreaShape& shape = groups.pattern;
  if (shape.kind != AreaShapeKind::kNone && row.shapeDivide > 0) {
    switch (shape.kind) {
      case AreaShapeKind::kWhole:
        AreaShapeRows<AreaShapeKind::kWhole>(texture, row, shape.vectorColumns, out);
        break;
      case AreaShapeKind::kHalf:
        AreaShapeRows<AreaShapeKind::kHalf>(texture, row, shape.vectorColumns, out);
        break;
      case AreaShapeKind::kThird:
        AreaShapeRows<AreaShapeKind::kThird>(texture, row, shape.vectorColumns, out);
        break;
      default:
        AreaShapeRows<AreaShapeKind::kTwoThirds>(texture, row, shape.vectorColumns, out);
        break;
    }
    AreaShapeTail(texture, row, inner, cols, taps, shape, columns, out);
    return;
  }
#endif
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
    for (int lane = 0; lane < kGroup; lane += lanes) AreaLanes(texture, row, inner, groups, g, lane, out);
  }
  for (int i = 0; i < groups.singles; ++i) {
    const int x = groups.single[i];
    const int divide = row.singleDivide != nullptr ? row.singleDivide[i] : 0;
    if (divide > 0) {
      AreaPixelQuarters(texture, row, inner, cols[x], taps + cols[x].firstTap, divide, out + 4 * x);
    } else {
      AreaPixel(texture, row, inner, cols[x], taps + cols[x].firstTap, out + 4 * x);
    }
  }
}

// Two neighbouring output rows; rows that share a source row (3:2) take it
// once for both.
void AreaRowPairImpl(const unsigned char* texture, const AreaRow& a, const AreaRow& b, const long* innerRowOffsets,
                     const AreaColumn* cols, const ByteTap* taps, const AreaGroups& groups, int columns,
                     unsigned char* outA, unsigned char* outB) {
#if KX_BLOCK_VECTORS
  const AreaShape& shape = groups.pattern;
  int sharedA = 0, sharedB = 0;
  if (shape.kind != AreaShapeKind::kNone && SharedRow(a, b, sharedA, sharedB)) {
    const int n = shape.vectorColumns;
    switch (shape.kind) {
      case AreaShapeKind::kWhole:
        AreaShapePair<AreaShapeKind::kWhole>(texture, a, b, sharedA, sharedB, n, outA, outB);
        break;
      case AreaShapeKind::kHalf:
        AreaShapePair<AreaShapeKind::kHalf>(texture, a, b, sharedA, sharedB, n, outA, outB);
        break;
      case AreaShapeKind::kThird:
        AreaShapePair<AreaShapeKind::kThird>(texture, a, b, sharedA, sharedB, n, outA, outB);
        break;
      default:
        AreaShapePair<AreaShapeKind::kTwoThirds>(texture, a, b, sharedA, sharedB, n, outA, outB);
        break;
    }
    AreaShapeTail(texture, a, innerRowOffsets + a.innerStart, cols, taps, shape, columns, outA);
    AreaShapeTail(texture, b, innerRowOffsets + b.innerStart, cols, taps, shape, columns, outB);
    return;
  }
#endif
  AreaRowImpl(texture, a, innerRowOffsets, cols, taps, groups, columns, outA);
  AreaRowImpl(texture, b, innerRowOffsets, cols, taps, groups, columns, outB);
}

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

HWY_EXPORT(AreaRowImpl);
HWY_EXPORT(AreaRowPairImpl);

void area_row(const unsigned char* texture, const AreaRow& row, const long* innerRowOffsets,
              const AreaColumn* cols, const ByteTap* taps, const AreaGroups& groups, int columns,
              unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(AreaRowImpl)(texture, row, innerRowOffsets, cols, taps, groups, columns, out);
}

void area_row_pair(const unsigned char* texture, const AreaRow& a, const AreaRow& b, const long* innerRowOffsets,
                   const AreaColumn* cols, const ByteTap* taps, const AreaGroups& groups, int columns,
                   unsigned char* outA, unsigned char* outB) {
  HWY_DYNAMIC_DISPATCH(AreaRowPairImpl)(texture, a, b, innerRowOffsets, cols, taps, groups, columns, outA, outB);
}

}  // namespace kestrix::runtime::fast
#endif
