// A frame's scale, optional overlay blend and conversion to I420 or NV12 as
// one kernel: each thread owns one 2x2 chroma block, computes its working
// pixels in registers with the scaler bodies' own per-pixel helpers, blends
// them as cuda_img_alpha would, and writes the bytes cuda_img_to_yuv or
// cuda_img_to_nv12 would write for them. The working image is never written.
//
// Positions come from per-column and per-row tables the host builds with the
// bodies' helpers, so the device does no double arithmetic; what remains per
// pixel is the bodies' own float work in their order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cstddef>
#include <cstring>

#include "kestrix/kernels/blend.h"
#include "kestrix/kernels/convert.h"
#include "kestrix/kernels/scale_area.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/kernels/scale_true_cubic.h"
#include "kestrix/kernels/thread.h"

namespace kestrix::kernels {

// The two cubics share their tables; only their ends differ.
enum : int { kFusedBicubic = 0, kFusedArea = 1, kFusedTrueCubic = 2 };
enum : int { kFusedI420 = 0, kFusedNv12 = 1 };

struct FusedFrameParams {
  int srcW, srcH;                // source pixels and rows (the row count, positive), read through ctx.fetch
  int bpp;                       // 3 or 4
  int scaler;                    // kFusedBicubic, kFusedArea or kFusedTrueCubic
  float fx, fy;                  // the area scaler's ratios (the bicubic forms its own from the sizes)
  int dstW, dstH;                // output size
  int format;                    // kFusedI420 or kFusedNv12
  unsigned char* out;            // the output frame, laid out as the convert kernels lay it out
  const unsigned char* columns;  // per-output-column table (build_fused_tables)
  const unsigned char* rows;     // per-output-row table
  const unsigned char* alpha;    // overlay as cuda_img_alpha takes it, or null: no blend
  int aW, aH, aStride;           // as cuda_img_alpha takes them (aH keeps its sign)
};

// Bicubic table entries: a column's position with the fraction's powers the
// body forms once per column, and a row's position (its vertical form needs
// the fraction alone). The area tables hold one AreaSpan per column and row.
struct FusedCubicColumn {
  int whole;
  float t, t2, t3;
};
struct FusedCubicRow {
  int whole;
  float t;
};

template <class T>
KX_HD KX_FORCEINLINE T fused_entry(const unsigned char* table, int index) {
#if defined(__CUDA_ARCH__)
  return reinterpret_cast<const T*>(table)[index];
#else
  T entry;
  std::memcpy(&entry, table + sizeof(T) * static_cast<std::size_t>(index), sizeof(T));  // bytes of any origin
  return entry;
#endif
}

// Where cuda_img_alpha's threads land: the overlay's top-left target and its
// row count, as that body forms them (aH's magnitude, even for INT_MIN).
struct FusedOverlay {
  long long left, top, rows;
};

KX_HD KX_FORCEINLINE FusedOverlay fused_overlay(const FusedFrameParams& p) {
  const unsigned rows = p.aH < 0 ? 0u - static_cast<unsigned>(p.aH) : static_cast<unsigned>(p.aH);
  return FusedOverlay{static_cast<long long>(p.dstW) - p.aW, static_cast<long long>(p.dstH) - 1 - rows, rows};
}

// The working word after the blend: the overlay pixel whose thread targets
// (x, y) applied to it, or the word as it was where none does.
KX_HD KX_FORCEINLINE uint32_t fused_blend(const FusedFrameParams& p, const FusedOverlay& o, int x, int y,
                                          uint32_t word) {
  const long long ox = x - o.left;
  const long long oy = y - o.top;
  if (ox < 0 || oy < 0 || ox >= p.aW || oy >= o.rows) return word;
  const long long overlayRow = p.aH > 0 ? static_cast<long long>(p.aH) - 1 - oy : oy;
  const uint32_t pixel =
      load_u32_unaligned(p.alpha + static_cast<ptrdiff_t>(overlayRow * p.aStride) + static_cast<ptrdiff_t>(ox) * 4);
  return blend_pixel(pixel, word);
}

// One working pixel after the blend: its luma byte written, its word returned
// for the block's chroma.
template <class Scaled, class Column, class Row>
KX_HD KX_FORCEINLINE uint32_t fused_pixel(const FusedFrameParams& p, const FusedOverlay& overlay, bool blend, int x,
                                          int y, const Scaled& scaled, const Column& column, const Row& row) {
  uint32_t word = scaled(column, row);
  if (blend) word = fused_blend(p, overlay, x, y, word);
  p.out[static_cast<ptrdiff_t>(y) * p.dstW + x] = static_cast<unsigned char>(luma_of(word));
  return word;
}

// The block at block column bx and row by: each pixel that exists scaled by
// `scaled(column entry, row entry)`, blended and converted. The four pixels
// are spelled out, so nothing is indexed at run time and all stays in registers.
template <class Scaled, class Column, class Row>
KX_HD KX_FORCEINLINE void fused_block(const FusedFrameParams& p, int bx, int by, const Scaled& scaled, const Column& c0,
                                      const Column& c1, const Row& r0, const Row& r1) {
  const int w = p.dstW, h = p.dstH;
  const int x0 = 2 * bx, y0 = 2 * by;
  const bool right = x0 + 1 < w, below = y0 + 1 < h;
  const bool blend = p.alpha != nullptr && p.aW > 0 && p.aH != 0;
  const FusedOverlay overlay = fused_overlay(p);
  const uint32_t topLeft = fused_pixel(p, overlay, blend, x0, y0, scaled, c0, r0);
  const uint32_t topRight = right ? fused_pixel(p, overlay, blend, x0 + 1, y0, scaled, c1, r0) : 0u;
  const uint32_t bottomLeft = below ? fused_pixel(p, overlay, blend, x0, y0 + 1, scaled, c0, r1) : 0u;
  // As in the convert bodies, a block has chroma only where all four pixels exist.
  if (!right || !below) return;
  const uint32_t words[4] = {topLeft, topRight, bottomLeft,
                             fused_pixel(p, overlay, blend, x0 + 1, y0 + 1, scaled, c1, r1)};
  const Chroma c = chroma_of(words);
  const ptrdiff_t wh = static_cast<ptrdiff_t>(w) * h;
  if (p.format == kFusedNv12) {
    const ptrdiff_t at = wh + static_cast<ptrdiff_t>(y0 / 2) * w + x0;
    p.out[at] = static_cast<unsigned char>(c.u);
    p.out[at + 1] = static_cast<unsigned char>(c.v);
  } else {
    const ptrdiff_t at = static_cast<ptrdiff_t>(y0 / 2) * (w / 2) + x0 / 2;
    p.out[wh + at] = static_cast<unsigned char>(c.u);
    p.out[wh + wh / 4 + at] = static_cast<unsigned char>(c.v);
  }
}

// One thread per 2x2 chroma block, blocks of 16 x 16 threads over block
// columns and the band's block rows [blockRowBegin, blockRowEnd).
template <class Ctx>
KX_HD void kestrix_fused_frame(const Ctx& ctx, const FusedFrameParams* params, int blockRowBegin, int blockRowEnd) {
  // A copy, so the output's stores cannot make the device read the fields again.
  const FusedFrameParams p = *params;
  const int bx = pixel_x(ctx);
  const int by = static_cast<int>(static_cast<unsigned>(blockRowBegin) + static_cast<unsigned>(pixel_y(ctx)));
  if (bx < 0 || bx >= (p.dstW + 1) / 2 || by < blockRowBegin || by >= blockRowEnd || by >= (p.dstH + 1) / 2) return;
  const int x0 = 2 * bx, y0 = 2 * by;
  // A last odd column or row has no second entry; its twin is never used.
  const int x1 = x0 + 1 < p.dstW ? x0 + 1 : x0;
  const int y1 = y0 + 1 < p.dstH ? y0 + 1 : y0;
  if (p.scaler == kFusedArea) {
    const auto scaled = [&](const AreaSpan& sx, const AreaSpan& sy) { return area_pixel(ctx, sx, sy, p.bpp); };
    fused_block(p, bx, by, scaled, fused_entry<AreaSpan>(p.columns, x0), fused_entry<AreaSpan>(p.columns, x1),
                fused_entry<AreaSpan>(p.rows, y0), fused_entry<AreaSpan>(p.rows, y1));
  } else if (p.scaler == kFusedTrueCubic) {
    const auto scaled = [&](const FusedCubicColumn& cx, const FusedCubicRow& cy) {
      return true_cubic_pixel(ctx, CubicPosition{cx.whole, cx.t}, CubicPosition{cy.whole, cy.t}, cx.t, cx.t2, cx.t3,
                              p.srcW, p.srcH, p.bpp);
    };
    fused_block(p, bx, by, scaled, fused_entry<FusedCubicColumn>(p.columns, x0),
                fused_entry<FusedCubicColumn>(p.columns, x1), fused_entry<FusedCubicRow>(p.rows, y0),
                fused_entry<FusedCubicRow>(p.rows, y1));
  } else {
    const auto scaled = [&](const FusedCubicColumn& cx, const FusedCubicRow& cy) {
      return bicubic_pixel(ctx, CubicPosition{cx.whole, cx.t}, CubicPosition{cy.whole, cy.t}, cx.t, cx.t2, cx.t3,
                           p.bpp);
    };
    fused_block(p, bx, by, scaled, fused_entry<FusedCubicColumn>(p.columns, x0),
                fused_entry<FusedCubicColumn>(p.columns, x1), fused_entry<FusedCubicRow>(p.rows, y0),
                fused_entry<FusedCubicRow>(p.rows, y1));
  }
}

#if !defined(__CUDA_ARCH__)
// Host side: table sizes and contents, a band's source rows, output bytes and grid.

inline std::size_t fused_column_table_bytes(const FusedFrameParams& p) {
  const std::size_t n = p.dstW > 0 ? static_cast<std::size_t>(p.dstW) : 0;
  return n * (p.scaler == kFusedArea ? sizeof(AreaSpan) : sizeof(FusedCubicColumn));
}

inline std::size_t fused_row_table_bytes(const FusedFrameParams& p) {
  const std::size_t n = p.dstH > 0 ? static_cast<std::size_t>(p.dstH) : 0;
  return n * (p.scaler == kFusedArea ? sizeof(AreaSpan) : sizeof(FusedCubicRow));
}

// The bicubic body's ratios, formed as it forms them.
inline float fused_cubic_ratio(int src, int dst) { return fdiv(i2f(src), i2f(dst)); }

inline void build_fused_tables(const FusedFrameParams& p, unsigned char* columns, unsigned char* rows) {
  if (p.scaler == kFusedArea) {
    for (int x = 0; x < p.dstW; ++x) {
      const AreaSpan s = area_span(p.fx, x);
      std::memcpy(columns + sizeof(s) * static_cast<std::size_t>(x), &s, sizeof(s));
    }
    for (int y = 0; y < p.dstH; ++y) {
      const AreaSpan s = area_span(p.fy, y);
      std::memcpy(rows + sizeof(s) * static_cast<std::size_t>(y), &s, sizeof(s));
    }
    return;
  }
  const float fx = fused_cubic_ratio(p.srcW, p.dstW);
  const float fy = fused_cubic_ratio(p.srcH, p.dstH);
  for (int x = 0; x < p.dstW; ++x) {
    const CubicPosition c = cubic_position(fx, x);
    const float t2 = fmul(c.fraction, c.fraction);
    const FusedCubicColumn e{c.whole, c.fraction, t2, fmul(t2, c.fraction)};
    std::memcpy(columns + sizeof(e) * static_cast<std::size_t>(x), &e, sizeof(e));
  }
  for (int y = 0; y < p.dstH; ++y) {
    const CubicPosition c = cubic_position(fy, y);
    const FusedCubicRow e{c.whole, c.fraction};
    std::memcpy(rows + sizeof(e) * static_cast<std::size_t>(y), &e, sizeof(e));
  }
}

// Output rows [*y0, *y1) of block rows [blockRowBegin, blockRowEnd), clipped to the frame.
inline void fused_band_rows(const FusedFrameParams& p, int blockRowBegin, int blockRowEnd, long long* y0,
                            long long* y1) {
  *y0 = 2 * static_cast<long long>(blockRowBegin < 0 ? 0 : blockRowBegin);
  *y1 = 2 * static_cast<long long>(blockRowEnd);
  if (*y1 > p.dstH) *y1 = p.dstH;
  if (*y1 < *y0) *y1 = *y0;
}

inline void fused_source_rows(const FusedFrameParams& p, int blockRowBegin, int blockRowEnd, int* first, int* end) {
  long long y0, y1;
  fused_band_rows(p, blockRowBegin, blockRowEnd, &y0, &y1);
  *first = *end = 0;
  if (y0 >= y1 || p.srcH <= 0) return;
  // The rows each output row's taps name, before the texture's clamp.
  long long lo = 0, hi = 0;
  const float fy = fused_cubic_ratio(p.srcH, p.dstH);
  for (long long y = y0; y < y1; ++y) {
    long long a, b;
    if (p.scaler == kFusedArea) {
      const AreaSpan s = area_span(p.fy, static_cast<int>(y));
      a = s.first;
      b = s.last > s.first ? s.last : s.first;
    } else {
      const CubicPosition c = cubic_position(fy, static_cast<int>(y));
      a = static_cast<long long>(c.whole) - 1;
      b = static_cast<long long>(c.whole) + 2;
    }
    lo = y == y0 || a < lo ? a : lo;
    hi = y == y0 || b > hi ? b : hi;
  }
  const auto clamp = [&](long long r) { return static_cast<int>(r < 0 ? 0 : r >= p.srcH ? p.srcH - 1 : r); };
  *first = clamp(lo);
  *end = clamp(hi) + 1;
}

struct ByteRange {
  std::size_t offset, bytes;
};

// Only ranges that hold bytes are returned.
inline int fused_output_ranges(const FusedFrameParams& p, int blockRowBegin, int blockRowEnd, ByteRange ranges[3]) {
  long long y0, y1;
  fused_band_rows(p, blockRowBegin, blockRowEnd, &y0, &y1);
  if (y0 >= y1 || p.dstW <= 0) return 0;
  const std::size_t w = static_cast<std::size_t>(p.dstW);
  const std::size_t wh = w * static_cast<std::size_t>(p.dstH);
  int n = 0;
  ranges[n++] = ByteRange{static_cast<std::size_t>(y0) * w, static_cast<std::size_t>(y1 - y0) * w};
  // Block rows with chroma: both of their rows exist, and at least one block column.
  const long long c0 = y0 / 2;
  const long long c1 = y1 / 2 < p.dstH / 2 ? y1 / 2 : p.dstH / 2;
  if (c1 <= c0 || p.dstW < 2) return n;
  const std::size_t blockRows = static_cast<std::size_t>(c1 - c0);
  if (p.format == kFusedNv12) {
    ranges[n++] = ByteRange{wh + static_cast<std::size_t>(c0) * w, blockRows * w};
  } else {
    const std::size_t half = w / 2;
    ranges[n++] = ByteRange{wh + static_cast<std::size_t>(c0) * half, blockRows * half};
    ranges[n++] = ByteRange{wh + wh / 4 + static_cast<std::size_t>(c0) * half, blockRows * half};
  }
  return n;
}

inline Index3 fused_grid(const FusedFrameParams& p, int blockRowBegin, int blockRowEnd) {
  const int blockRows = (p.dstH + 1) / 2;
  const int end = blockRowEnd < blockRows ? blockRowEnd : blockRows;
  const int rows = end > blockRowBegin ? end - blockRowBegin : 0;
  return Index3{static_cast<unsigned>(blocks_for((p.dstW + 1) / 2)), static_cast<unsigned>(blocks_for(rows)), 1};
}
#endif

}  // namespace kestrix::kernels
