// The area scaler's shape rows (AreaShape), compiled once per SIMD target and
// picked at run time: rows of one of the column shapes that matter whose
// weights are all whole quarters, summed exactly in 16-bit lanes. Only their
// whole blocks of columns; area_rows.cpp finishes each row.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/area_shape_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kestrix/runtime/cpu/fast/area_rows.h"
#include "kestrix/runtime/cpu/fast/simd.h"

HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {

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
