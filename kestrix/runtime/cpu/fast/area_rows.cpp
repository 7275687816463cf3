// The area scaler's rows, compiled once per SIMD target and picked at run
// time. Every float lane goes through the same operations, in the same order,
// as the kernel body's scalar code for that value; that order is written once,
// in AreaSum, for the three ways columns are laid out in lanes.
//
// Which way an output row goes, first match wins:
//   shape rows     the plan found one column shape (1:1, 2:1, 3:1, 3:2) and
//                  the row's weights are whole quarters: exact 16-bit sums of
//                  whole blocks (area_shape_rows.cpp), the tail here.
//   run rows       columns repeating every few columns (AreaRun): strided
//                  loads take a block's phases apart; whole-quarter weights
//                  sum exactly in 16-bit lanes (QuarterTerms), others in
//                  floats (AreaSum).
//   groups         kGroup columns of one tap shape, gathered (or loaded from
//                  a window and permuted), in floats.
//   single pixels  the columns left over, one pixel's channels in lanes.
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
// Where every weight is whole quarters: which taps take part and their
// quarters. Each term of the sum is then an exact integer, so any order gives
// the same sum; QuarterTerms walks them, handing `term(row, slot, weight)`
// each tap with its row's quarters times its column's.
struct QuarterSteps {
  bool top, bottom;
  int topQuarters, bottomQuarters, innerRows;
  bool left, right;
  int leftQuarters, rightQuarters, innerTaps;
};

template <class Term>
HWY_INLINE void QuarterTerms(const QuarterSteps& s, Term&& term) {
  auto row = [&](int r, int rowQuarters) {
    if (s.left) term(r, kLeft, rowQuarters * s.leftQuarters);
    if (s.right) term(r, kRight, rowQuarters * s.rightQuarters);
    for (int i = 0; i < s.innerTaps; ++i) term(r, i, rowQuarters * 4);
  };
  if (s.top) row(kTop, s.topQuarters);
  if (s.bottom) row(kBottom, s.bottomQuarters);
  for (int j = 0; j < s.innerRows; ++j) row(j, 4);
}

template <class D>
HWY_INLINE hn::Vec<hn::RebindToSigned<D>> AreaBytes(D df, hn::Vec<D> acc, hn::Vec<D> area) {
  const hn::RebindToSigned<D> di;
  const auto whole = hn::ConvertTo(df, TruncateToInt(df, acc));
  const auto q = TruncateToInt(df, hn::Div(whole, area));
  return hn::Min(hn::Max(q, hn::Zero(di)), hn::Set(di, 255));
}

HWY_INLINE const unsigned char* SourceRow(const unsigned char* texture, const AreaRow& row, const long* inner, int r) {
  return texture + (r == kTop ? row.first : r == kBottom ? row.last : inner[r]);
}

// One output pixel, channels in lanes.
HWY_INLINE void AreaPixel(const unsigned char* texture, const AreaRow& row, const long* inner, const AreaColumn& c,
                          const ByteTap* t, unsigned char* out) {
  const D4 df;
  const AreaSteps steps{!row.skipFirst, !row.skipLast, !c.skipFirst, !c.skipLast, row.innerRows, c.innerTaps};
  const auto acc =
      AreaSum(steps, hn::Set(df, row.firstWeight), hn::Set(df, row.lastWeight), hn::Set(df, c.firstWeight),
              hn::Set(df, c.lastWeight), hn::Zero(df), [&](int r, int slot) {
                return LoadTap(SourceRow(texture, row, inner, r), t[slot == kLeft ? 0 : slot == kRight ? 1 : 2 + slot]);
              });
  StorePixel(AreaBytes(df, acc, hn::Set(df, kernels::fmul(row.height, c.width))), out);
}

// AreaPixel where every weight is whole quarters: the exact sums in
// integers, as the run rows form them.
HWY_INLINE void AreaPixelQuarters(const unsigned char* texture, const AreaRow& row, const long* inner,
                                  const AreaColumn& c, const ByteTap* t, int divide, unsigned char* out) {
  int acc[3] = {0, 0, 0};
  const QuarterSteps steps{!row.skipFirst, !row.skipLast, row.quarterFirst, row.quarterLast, row.innerRows,
                           !c.skipFirst,   !c.skipLast,   c.quarterFirst,   c.quarterLast,   c.innerTaps};
  QuarterTerms(steps, [&](int r, int slot, int weight) {
    const unsigned char* source = SourceRow(texture, row, inner, r);
    const ByteTap& tap = t[slot == kLeft ? 0 : slot == kRight ? 1 : 2 + slot];
    for (int k = 0; k < 3; ++k) acc[k] += source[tap.offset[k]] * weight;
  });
  uint32_t word = 0xFF000000u;
  for (int k = 0; k < 3; ++k) {
    const int q = ((acc[k] >> 4) * divide) >> kRunDivideShift;
    word |= static_cast<uint32_t>(q < 255 ? q : 255) << (8 * k);
  }
  kernels::store_u32(out, word);
}

// Lanes [lane, lane + Lanes) of a group. Its columns share one shape, so
// every lane takes exactly its own column's steps.
HWY_INLINE void AreaLanes(const unsigned char* texture, const AreaRow& row, const long* inner, const AreaTables& t,
                          int group, int lane, unsigned char* out) {
  const DG df;
  const int* const groupOffsets = t.groupOffsets.data();
  const int* shape = t.groupShape.data() + 4 * group;
  // A single column always skips its last.
  const AreaSteps steps{!row.skipFirst, !row.skipLast, shape[2] == 0, shape[3] == 0, row.innerRows, shape[0]};
  const int at = group * kGroup + lane;
  const int* first = groupOffsets + t.groupStart[group] + lane;
  const bool windowed = t.groupWindowed[group] != 0 && hn::Lanes(df) == static_cast<size_t>(kGroup);
  const bool narrow = t.groupWindowed[group] == 2;
  Channels zero;
  for (int k = 0; k < 3; ++k) zero.c[k] = hn::Zero(df);
  const Channels acc = AreaSum(
      steps, hn::Set(df, row.firstWeight), hn::Set(df, row.lastWeight), hn::LoadU(df, t.groupFirstWeight.data() + at),
      hn::LoadU(df, t.groupLastWeight.data() + at), zero, [&](int r, int slot) {
        // Slots follow each other kGroup offsets apart: first, last, inner ones.
        const int* offsets = first + kGroup * (slot == kLeft ? 0 : slot == kRight ? 1 : 2 + slot);
        const unsigned char* source = SourceRow(texture, row, inner, r);
        if (!windowed) return GatherTap(source, offsets);
        const std::ptrdiff_t at = offsets - groupOffsets;
        return WindowTap(source, t.windowBase[static_cast<size_t>(at)], t.windowIndex.data() + at, narrow);
      });
  const auto area = hn::Mul(hn::Set(df, row.height), hn::LoadU(df, t.groupWidth.data() + at));
  HWY_ALIGN unsigned char words[4 * kGroup];
  StoreWords(AreaBytes(df, acc.c[0], area), AreaBytes(df, acc.c[1], area), AreaBytes(df, acc.c[2], area), words);
  const int* columns = t.groupColumns.data() + at;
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
          const QuarterSteps steps{top0, bottom0, row.quarterFirst,    row.quarterLast,    row.innerRows,
                                   left, right,   run.quarterFirst[p], run.quarterLast[p], innerTaps};
          QuarterTerms(steps, [&](int r, int slot, int weight) {
            const RunRowSet& set = r == kTop ? topSet : r == kBottom ? bottomSet : innerRow(r);
            const int c = slot == kLeft ? first : slot == kRight ? last : component[2 + slot];
            const auto w = hn::Set(d16, static_cast<uint16_t>(weight));
            accEven = hn::Add(accEven, hn::Mul(hn::BitCast(d16, set.c[c].even), w));
            accOdd = hn::Add(accOdd, hn::Mul(hn::BitCast(d16, set.c[c].odd), w));
          });
          const auto m = hn::Set(d16, static_cast<uint16_t>(divide));
          const auto top = hn::Set(d16, 255);
          const auto even = hn::Min(hn::MulHigh(hn::ShiftRight<4>(accEven), m), top);
          const auto odd = hn::Min(hn::MulHigh(hn::ShiftRight<4>(accOdd), m), top);
          words[p] =
              hn::Or(hn::Or(hn::BitCast(di, even), hn::ShiftLeft<8>(hn::BitCast(di, odd))), hn::Set(di, -16777216));
          continue;
        }
#else
        (void)divide;
#endif
        const AreaSteps steps{top0, bottom0, left, right, row.innerRows, innerTaps};
        Channels zero;
        for (int k = 0; k < 3; ++k) zero.c[k] = hn::Zero(df);
        const Channels acc = AreaSum(
            steps, wT, wB, hn::Set(df, run.firstWeight[p]), hn::Set(df, run.lastWeight[p]), zero, [&](int r, int slot) {
              const int c = slot == kLeft ? first : slot == kRight ? last : component[2 + slot];
              return (r == kTop ? topSet : r == kBottom ? bottomSet : innerRow(r)).f(c);
            });
        const auto area = hn::Mul(height, hn::Set(df, run.width[p]));
        words[p] =
            PixelWords(AreaBytes(df, acc.c[0], area), AreaBytes(df, acc.c[1], area), AreaBytes(df, acc.c[2], area));
      }
      auto* o = reinterpret_cast<int32_t*>(out + 4L * (run.firstColumn + period * (kGroup * b + s)));
      switch (period) {
        case 1: hn::StoreU(words[0], di, o); break;
        case 2: hn::StoreInterleaved2(words[0], words[1], di, o); break;
        case 3: hn::StoreInterleaved3(words[0], words[1], words[2], di, o); break;
        default: hn::StoreInterleaved4(words[0], words[1], words[2], words[3], di, o); break;
      }
    }
  }
}

#if KX_BLOCK_VECTORS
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

#endif

void AreaRowImpl(const unsigned char* texture, const AreaTables& t, const AreaRow& row, unsigned char* out) {
  const AreaColumn* const cols = t.cols.data();
  const ByteTap* const taps = t.taps.data();
  const long* inner = t.innerRows.data() + row.innerStart;
#if KX_BLOCK_VECTORS
  const AreaShape& shape = t.pattern;
  if (shape.kind != AreaShapeKind::kNone && row.shapeDivide > 0) {
    area_shape_row(texture, row, shape, out);
    AreaShapeTail(texture, row, inner, cols, taps, shape, t.columns, out);
    return;
  }
#endif
  const int runs = static_cast<int>(t.runs.size());
  for (int r = 0; r < runs; ++r) {
    const AreaRun& run = t.runs[static_cast<size_t>(r)];
    WithConstant<1, 2, 3, 4>(
        run.stride, [&](auto stride) { AreaRunRow<decltype(stride)::value>(texture, row, inner, run, r, out); });
  }
  const int lanes = static_cast<int>(hn::Lanes(DG()));
  const int groups = static_cast<int>(t.groupStart.size());
  for (int g = 0; g < groups; ++g) {
    for (int lane = 0; lane < kGroup; lane += lanes) AreaLanes(texture, row, inner, t, g, lane, out);
  }
  const int singles = static_cast<int>(t.singles.size());
  for (int i = 0; i < singles; ++i) {
    const int x = t.singles[static_cast<size_t>(i)];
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
void AreaRowPairImpl(const unsigned char* texture, const AreaTables& t, const AreaRow& a, const AreaRow& b,
                     unsigned char* outA, unsigned char* outB) {
#if KX_BLOCK_VECTORS
  const AreaShape& shape = t.pattern;
  if (shape.kind != AreaShapeKind::kNone && area_shape_pair(texture, a, b, shape, outA, outB)) {
    const long* inner = t.innerRows.data();
    AreaShapeTail(texture, a, inner + a.innerStart, t.cols.data(), t.taps.data(), shape, t.columns, outA);
    AreaShapeTail(texture, b, inner + b.innerStart, t.cols.data(), t.taps.data(), shape, t.columns, outB);
    return;
  }
#endif
  AreaRowImpl(texture, t, a, outA);
  AreaRowImpl(texture, t, b, outB);
}

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

HWY_EXPORT(AreaRowImpl);
HWY_EXPORT(AreaRowPairImpl);

void area_row(const unsigned char* texture, const AreaTables& t, const AreaRow& row, unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(AreaRowImpl)(texture, t, row, out);
}

void area_row_pair(const unsigned char* texture, const AreaTables& t, const AreaRow& a, const AreaRow& b,
                   unsigned char* outA, unsigned char* outB) {
  HWY_DYNAMIC_DISPATCH(AreaRowPairImpl)(texture, t, a, b, outA, outB);
}

}  // namespace kestrix::runtime::fast
#endif
