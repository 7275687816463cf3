// Rows of the separable bicubic scaler (cuda_img_scale_bicubic) and of the
// level-true cubic (kestrix_scale_true_cubic), one per SIMD target behind a
// run-time dispatch. The column tables are built with the body's own helpers
// (bicubic_plan.cpp).
//
// The horizontal cubic's coefficients depend only on its four samples, so all
// output columns on one source column share them: per source row the rows
// form one coefficient set per source column, and each output column then
// takes its set's four coefficients and its own fraction through the three
// fused steps. The vertical coefficients depend only on the four source rows,
// so the output rows on the same four rows form them once.
#pragma once

#include <vector>

#include "kestrix/runtime/cpu/fast/common.h"

namespace kestrix::runtime::fast {

// The two kernels share positions, coefficients and both evaluation forms;
// only their ends differ. The bicubic leaves taps to the texture's clamp on
// byte columns and truncates each value, six levels up; the level-true cubic
// clamps taps on pixels and rounds each value to the nearest level.
enum class CubicEnds { kBicubic, kTrueCubic };

struct BicubicColumn {
  ByteTap taps[4];
  float t, t2, t3;
};

// Slot s of the coefficient planes holds, per channel, the set of source
// column s. Slots in [regularBegin, regularEnd) take their taps from pixels
// s - 1 .. s + 2 of the row with no clamp, so they are formed from planes of
// samples a vector at a time; the other slots that columns use (the edges,
// where the texture's clamp may hand a channel another channel's byte) are
// formed from their clamped taps.
struct BicubicSets {
  int slots = 0;   // every output column's slot is below this
  int plane = 0;   // floats from one channel's plane to the next
  int bpp = 0;     // 3 or 4 where there are regular slots
  int pixels = 0;  // pixels converted to sample planes (all their bytes readable)
  int regularBegin = 0, regularEnd = 0;
  int edges = 0;
  std::vector<int> edgeSlot;      // per edge
  std::vector<ByteTap> edgeTaps;  // four per edge
  std::vector<int> columnSlot;    // per output column: its source column
  std::vector<float> t, t2, t3;   // per output column
  // Split columns: a fraction of exactly 0 makes the horizontal cubic its
  // second sample (the coefficients are finite and a0 is never -0, so each
  // fused step adds a zero to it), so those columns copy their a0; the
  // others are evaluated in order of their columns, where consecutive ones
  // mostly take consecutive slots and need no lane picks, then both are
  // merged into the output columns. Set when few groups need the lanes
  // one by one; the regular slots' a1..a3 are then never stored.
  int split = 0;
  int nonzero = 0;               // columns with a nonzero fraction
  int nonzeroPlane = 0;          // floats between their channel planes
  std::vector<int> nonzeroSlot;  // per nonzero column, in order, and its t, t2, t3
  std::vector<float> nonzeroT, nonzeroT2, nonzeroT3;
  std::vector<unsigned char> direct;  // per kGroup nonzero columns: slots consecutive and regular
  std::vector<int> groupZero;         // per kGroup output columns: first a0 slot of its window
  std::vector<int> groupNonzero;      // and the first nonzero column of its window
  std::vector<int> columnLane;        // per output column: its lane in its group's window
  std::vector<int> columnZero;        // -1 when its fraction is 0, else 0
  std::vector<int> columnSource;      // its slot when its fraction is 0, else its nonzero index
  // groupZero, groupNonzero and columnLane again for windows of 2 * kGroup,
  // when every such group's columns fit them.
  int wideMerge = 0;
  std::vector<int> wideZero, wideNonzero, wideLane;
  // Enlargement by 2: columns 2i and 2i + 1 are on slot i, the first at
  // fraction 0, so a direct group's values go straight to their columns,
  // interleaved with the samples, with no merge.
  int pairs = 0;
};

// The coefficient sets of one source row (a0 is the samples themselves),
// then the horizontal values of an output row from them, three channel planes
// `plane` floats apart. `next` (a row of the same bytes, or `row` itself) is
// fetched into cache along the way: the row likely formed next.
void bicubic_sets_row(const unsigned char* row, const unsigned char* next, const BicubicSets& sets, float* a0,
                      float* a1, float* a2, float* a3);
// `nonzero` holds 3 * sets.nonzeroPlane floats of scratch for split columns.
void bicubic_horizontal_row(const float* a0, const float* a1, const float* a2, const float* a3, const BicubicSets& sets,
                            int columns, int plane, float* nonzero, float* values);

// Output rows on the same four rows of horizontal values, with the vertical
// fraction of each.
inline constexpr int kMaxSharedRows = 8;
void bicubic_vertical_rows(const float* r0, const float* r1, const float* r2, const float* r3, int columns, int plane,
                           const float* fractions, int count, unsigned char* const* out, CubicEnds ends);
// An output row whose fractions are all 0 and whose columns read source
// pixels 0, 1, 2, ... in order: each channel byte is its source byte lifted
// by `identity_lift(ends)` and clamped, which is what the float steps give
// for whole values.
void bicubic_identity_row(const unsigned char* source, int columns, unsigned char* out, CubicEnds ends);
// An output row whose vertical fraction is 0: the bytes of the values alone.
void bicubic_whole_row(const float* a0, int columns, int plane, unsigned char* out, CubicEnds ends);

// The levels a whole value gains on its way to a byte: six for the bicubic,
// none when rounded to the nearest level.
inline int identity_lift(CubicEnds ends) { return ends == CubicEnds::kBicubic ? 6 : 0; }

}  // namespace kestrix::runtime::fast
