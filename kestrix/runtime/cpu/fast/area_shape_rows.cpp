// The area scaler's shape rows (AreaShape), compiled once per SIMD target and
// picked at run time: rows of one of the column shapes that matter whose
// weights are all whole quarters, summed exactly in 16-bit lanes. Only their
// whole blocks of columns; area_rows.cpp finishes each row.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/area_shape_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include <array>
#include <cstddef>
#include <cstdint>

#include "hwy/cache_control.h"
#include "hwy/highway.h"
#include "kestrix/runtime/cpu/fast/area_rows.h"
#include "kestrix/runtime/cpu/fast/simd.h"

HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {

#if KX_BLOCK_VECTORS
// A pixel's channels in four 16-bit lanes, a pixel in one 64-bit lane, of
// vectors as wide as DI.
template <class DI>
using D16Of = hn::Repartition<uint16_t, DI>;
template <class DI>
using D64Of = hn::Repartition<uint64_t, DI>;
// The widest vectors the shape rows take: 16 lanes on AVX-512.
using DSI = hn::CappedTag<int32_t, 2 * kGroup>;

// The bytes of a and b (each lane at most 255) packed within each 128-bit
// block: a's half of a block, then b's.
template <class DI>
HWY_INLINE hn::Vec<DI> PackBlocks(DI di, hn::Vec<D16Of<DI>> a, hn::Vec<D16Of<DI>> b) {
  constexpr size_t kLanes = hn::MaxLanes(di);
  (void)kLanes;
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  if constexpr (kLanes == 16) return hn::BitCast(di, hn::Vec512<uint8_t>{_mm512_packus_epi16(a.raw, b.raw)});
#endif
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
  if constexpr (kLanes == 8) return hn::BitCast(di, hn::Vec256<uint8_t>{_mm256_packus_epi16(a.raw, b.raw)});
#endif
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
  if constexpr (kLanes == 4) return hn::BitCast(di, hn::Vec128<uint8_t>{_mm_packus_epi16(a.raw, b.raw)});
#endif
  const D16Of<DI> d16;
  constexpr size_t kShorts = hn::MaxLanes(d16), kBlock = 8;
  HWY_ALIGN uint16_t la[kShorts], lb[kShorts];
  HWY_ALIGN uint8_t bytes[2 * kShorts];
  hn::Store(a, d16, la);
  hn::Store(b, d16, lb);
  for (size_t i = 0; i < kShorts; ++i) {
    const size_t block = i / kBlock, lane = i % kBlock;
    bytes[2 * kBlock * block + lane] = static_cast<uint8_t>(la[i]);
    bytes[2 * kBlock * block + kBlock + lane] = static_cast<uint8_t>(lb[i]);
  }
  return hn::BitCast(di, hn::Load(hn::Repartition<uint8_t, DI>(), bytes));
}

// Where PackBlocks leaves each output column, as lane indices that put the
// columns in order (kLanes words, kLanes / 4 blocks). For 2:1 columns a
// block b holds columns b, B + b, 2B + b, 3B + b (B blocks); for 1:1 and 3:1
// columns it holds 2b, 2b + 1, and the same half a vector on.
template <size_t kLanes, bool kHalfColumns>
constexpr std::array<int32_t, kLanes> ShapeOrder() {
  std::array<int32_t, kLanes> order{};
  constexpr int kBlocks = static_cast<int>(kLanes / 4), kPixels = static_cast<int>(kLanes / 2);
  for (int c = 0; c < static_cast<int>(kLanes); ++c) {
    if (kHalfColumns) {
      order[static_cast<size_t>(c)] = 4 * (c % kBlocks) + c / kBlocks;
    } else {
      const int from = c < kPixels ? c : c - kPixels;
      order[static_cast<size_t>(c)] = 4 * (from / 2) + (c < kPixels ? 0 : 2) + from % 2;
    }
  }
  return order;
}

// The shape rows (AreaShape) over columns [0, columns): each block's source
// rows summed byte by byte in 16-bit lanes, a pixel's four channels side by
// side; then the pixel phases apart, weighted by shifts to sixteen times the
// exact sum, and the row's verified multiply for the division.
// Columns [x, columns) of Outs output rows at once, in vectors of DI while
// whole passes fit; returns where they stop. sum(d16, at, v) gives each
// row's 16-bit sums of the pixels at byte `at` of the source rows, so rows
// that share a source row load it once.
template <AreaShapeKind Kind, int Outs, class DI, class Sum>
HWY_INLINE int AreaShapeColumns(DI di, int x, int columns, Sum&& sum, const int* divide, unsigned char* const* out) {
  using D16 = D16Of<DI>;
  using D64 = D64Of<DI>;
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
    for (; x + step <= columns; x += step) {
      const std::ptrdiff_t at = 8 * static_cast<std::ptrdiff_t>(x);
      hn::Vec<D16> half[Outs][2];
      for (int k = 0; k < 2; ++k) {
        hn::Vec<D16> w[Outs];
        sum(d16, at + 4 * n * (2 * k), w);
        sum(d16, at + 4 * n * (2 * k + 1), v);
        for (int j = 0; j < Outs; ++j) {
          const auto v0 = hn::BitCast(d64, w[j]), v1 = hn::BitCast(d64, v[j]);
          const auto pairs = hn::Add(hn::BitCast(d16, hn::InterleaveLower(d64, v0, v1)),
                                     hn::BitCast(d16, hn::InterleaveUpper(d64, v0, v1)));
          half[j][k] = quotient(hn::ShiftLeft<2>(pairs), j);
        }
      }
      for (int j = 0; j < Outs; ++j) {
        auto words = hn::Or(PackBlocks(di, half[j][0], half[j][1]), alpha);
        if constexpr (hn::MaxLanes(di) >= 8) {
          HWY_ALIGN static constexpr std::array<int32_t, hn::MaxLanes(di)> kOrder =
              ShapeOrder<hn::MaxLanes(di), true>();
          words = hn::TableLookupLanes(words, hn::SetTableIndices(di, kOrder.data()));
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
    for (; x + step <= columns; x += step) {
      const std::ptrdiff_t at = 4 * kPixels * static_cast<std::ptrdiff_t>(x);
      hn::Vec<D16> half[Outs][2];
      for (int k = 0; k < 2; ++k) {
        const std::ptrdiff_t from = at + 4 * kPixels * n * k;
        if constexpr (kPixels == 1) {
          sum(d16, from, v);
          for (int j = 0; j < Outs; ++j) half[j][k] = quotient(hn::ShiftLeft<2>(v[j]), j);
        } else {
          for (int i = 0; i < 3; ++i) {
            sum(d16, from + 4 * n * i, v);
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
        auto words = hn::Or(PackBlocks(di, half[j][0], half[j][1]), alpha);
        if constexpr (hn::MaxLanes(di) >= 8) {
          HWY_ALIGN static constexpr std::array<int32_t, hn::MaxLanes(di)> kOrder =
              ShapeOrder<hn::MaxLanes(di), false>();
          words = hn::TableLookupLanes(words, hn::SetTableIndices(di, kOrder.data()));
        }
        hn::StoreU(words, di, o[j] + x);
      }
    }
  } else {
    // Three vectors of pixels give the phases 3k, 3k + 1, 3k + 2; column 2k
    // weighs them 1 and 1/2, column 2k + 1 1/2 and 1.
    HWY_ALIGN uint16_t sums[Outs][3 * hn::MaxLanes(d16)];
    const int step = 2 * n;
    for (; x + step <= columns; x += step) {
      const std::ptrdiff_t at = 4 * static_cast<std::ptrdiff_t>(x / 2) * 3;
      for (int i = 0; i < 3; ++i) {
        sum(d16, at + 4 * n * i, v);
        for (int j = 0; j < Outs; ++j) hn::Store(v[j], d16, sums[j] + 4 * n * i);
      }
      for (int j = 0; j < Outs; ++j) {
        hn::Vec<D64> p0, p1, p2;
        hn::LoadInterleaved3(d64, reinterpret_cast<const uint64_t*>(sums[j]), p0, p1, p2);
        const auto mid = hn::ShiftLeft<1>(hn::BitCast(d16, p1));
        const auto left = hn::BitCast(d64, quotient(hn::Add(hn::ShiftLeft<2>(hn::BitCast(d16, p0)), mid), j));
        const auto right = hn::BitCast(d64, quotient(hn::Add(hn::ShiftLeft<2>(hn::BitCast(d16, p2)), mid), j));
        // [L0 R0 | L2 R2] and [L1 R1 | L3 R3] pack to the columns in order.
        const auto words = PackBlocks(di, hn::BitCast(d16, hn::InterleaveLower(d64, left, right)),
                                      hn::BitCast(d16, hn::InterleaveUpper(d64, left, right)));
        hn::StoreU(hn::Or(words, alpha), di, o[j] + x);
      }
    }
  }
  return x;
}

// Fetches the line at `offset` bytes from `row` into cache. Rows ahead of the
// frame's last lie past its buffer, so the address is formed as an integer:
// a fetch never faults, but a pointer past the buffer would not be valid.
HWY_INLINE void FetchAhead(const unsigned char* row, std::ptrdiff_t offset) {
  hwy::Prefetch(reinterpret_cast<const unsigned char*>(reinterpret_cast<std::uintptr_t>(row) +
                                                       static_cast<std::uintptr_t>(offset)));
}

template <AreaShapeKind Kind, int Rows>
HWY_INLINE void AreaShapeRow(const unsigned char* texture, const AreaRow& row, int columns, unsigned char* out) {
  const unsigned char* source[Rows];
  for (int r = 0; r < Rows; ++r) source[r] = texture + row.shapeOffset[r];
  // Rows of a shrink lie at one spacing, and the next output row's follow
  // the last of these; fetching them along the way keeps the memory busy
  // while this row is summed. A row of one source row has no spacing to go by.
  const std::ptrdiff_t spacing = Rows > 1 ? source[1] - source[0] : 0;
  auto sum = [&](auto d16, std::ptrdiff_t at, auto* v) {
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    if constexpr (Rows > 1) {
      for (int r = 0; r < Rows; ++r) FetchAhead(source[Rows - 1], (r + 1) * spacing + at);
    }
    auto weight = [&](int r) { return hn::Set(d16, static_cast<uint16_t>(row.shapeQuarters[r])); };
    auto s = hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, source[0] + at)), weight(0));
    for (int r = 1; r < Rows; ++r)
      s = hn::Add(s, hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, source[r] + at)), weight(r)));
    v[0] = s;
  };
  unsigned char* const outs[1] = {out};
  const int x = AreaShapeColumns<Kind, 1>(DSI(), 0, columns, sum, &row.shapeDivide, outs);
  AreaShapeColumns<Kind, 1>(DGI(), x, columns, sum, &row.shapeDivide, outs);
}

// Two output rows of two source rows each, one of them shared (3:2 rows):
// the shared row is loaded once for both.
template <AreaShapeKind Kind>
HWY_INLINE void AreaShapePair(const unsigned char* texture, const AreaRow& a, const AreaRow& b, int sharedA,
                              int sharedB, int columns, unsigned char* outA, unsigned char* outB) {
  const unsigned char* onlyA = texture + a.shapeOffset[1 - sharedA];
  const unsigned char* shared = texture + a.shapeOffset[sharedA];
  const unsigned char* onlyB = texture + b.shapeOffset[1 - sharedB];
  const auto qA = static_cast<uint16_t>(a.shapeQuarters[1 - sharedA]);
  const auto qSharedA = static_cast<uint16_t>(a.shapeQuarters[sharedA]);
  const auto qSharedB = static_cast<uint16_t>(b.shapeQuarters[sharedB]);
  const auto qB = static_cast<uint16_t>(b.shapeQuarters[1 - sharedB]);
  // The next pair's three rows follow onlyB at the same spacing; fetching
  // them along the way keeps the memory busy while this pair is summed.
  const std::ptrdiff_t spacing = onlyB - shared;
  auto sum = [&](auto d16, std::ptrdiff_t at, auto* v) {
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    for (int r = 1; r <= 3; ++r) FetchAhead(onlyB, r * spacing + at);
    const auto s = hn::PromoteTo(d16, hn::LoadU(d8, shared + at));
    v[0] = hn::Add(hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, onlyA + at)), hn::Set(d16, qA)),
                   hn::Mul(s, hn::Set(d16, qSharedA)));
    v[1] = hn::Add(hn::Mul(s, hn::Set(d16, qSharedB)),
                   hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, onlyB + at)), hn::Set(d16, qB)));
  };
  const int divide[2] = {a.shapeDivide, b.shapeDivide};
  unsigned char* const outs[2] = {outA, outB};
  const int x = AreaShapeColumns<Kind, 2>(DSI(), 0, columns, sum, divide, outs);
  AreaShapeColumns<Kind, 2>(DGI(), x, columns, sum, divide, outs);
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

void AreaShapeRowImpl(const unsigned char* texture, const AreaRow& row, const AreaShape& shape, unsigned char* out) {
#if KX_BLOCK_VECTORS
  WithConstant<AreaShapeKind::kWhole, AreaShapeKind::kHalf, AreaShapeKind::kThird, AreaShapeKind::kTwoThirds>(
      shape.kind, [&](auto kind) {
        WithConstant<1, 2, 3, 4>(row.shapeRows, [&](auto rows) {
          AreaShapeRow<decltype(kind)::value, decltype(rows)::value>(texture, row, shape.vectorColumns, out);
        });
      });
#else
  (void)texture, (void)row, (void)shape, (void)out;
#endif
}

bool AreaShapePairImpl(const unsigned char* texture, const AreaRow& a, const AreaRow& b, const AreaShape& shape,
                       unsigned char* outA, unsigned char* outB) {
#if KX_BLOCK_VECTORS
  int sharedA = 0, sharedB = 0;
  if (!SharedRow(a, b, sharedA, sharedB)) return false;
  WithConstant<AreaShapeKind::kWhole, AreaShapeKind::kHalf, AreaShapeKind::kThird, AreaShapeKind::kTwoThirds>(
      shape.kind, [&](auto kind) {
        AreaShapePair<decltype(kind)::value>(texture, a, b, sharedA, sharedB, shape.vectorColumns, outA, outB);
      });
  return true;
#else
  (void)texture, (void)a, (void)b, (void)shape, (void)outA, (void)outB;
  return false;
#endif
}

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

HWY_EXPORT(AreaShapeRowImpl);
HWY_EXPORT(AreaShapePairImpl);

void area_shape_row(const unsigned char* texture, const AreaRow& row, const AreaShape& shape, unsigned char* out) {
  HWY_DYNAMIC_DISPATCH(AreaShapeRowImpl)(texture, row, shape, out);
}

bool area_shape_pair(const unsigned char* texture, const AreaRow& a, const AreaRow& b, const AreaShape& shape,
                     unsigned char* outA, unsigned char* outB) {
  return HWY_DYNAMIC_DISPATCH(AreaShapePairImpl)(texture, a, b, shape, outA, outB);
}

}  // namespace kestrix::runtime::fast
#endif
