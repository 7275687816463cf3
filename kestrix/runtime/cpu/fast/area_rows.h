// Rows of the area scaler (cuda_img_scale_area), one per SIMD target behind
// a run-time dispatch. The tables are built with the body's own helpers
// (area_plan.cpp).
#pragma once

#include <vector>

#include "kestrix/runtime/cpu/fast/built_aside.h"
#include "kestrix/runtime/cpu/fast/common.h"

namespace kestrix::runtime::fast {

// An output column of the area scaler: its first tap (index into the tap
// array), then its last (when twoColumns) and the fully covered inner ones.
struct AreaColumn {
  int firstTap;
  int innerTaps;
  int twoColumns;
  float firstWeight, lastWeight;
  float width;  // hi - lo of the box
  // A tap of weight exactly 0 adds a signed zero to a finite sum, which no
  // later step can tell from the sum without it, so those taps are skipped.
  int skipFirst, skipLast;
  int quarterFirst, quarterLast;  // as for rows
};

inline constexpr int kMaxRunPeriod = 4;
inline constexpr int kMaxShapeRows = 4;

// An output row of the area scaler, rows given as byte offsets into the texture.
struct AreaRow {
  long first, last;  // last only when twoRows
  int innerStart;    // index into the inner row offsets
  int innerRows;
  int twoRows;
  float firstWeight, lastWeight;
  float height;             // hi - lo of the box
  int skipFirst, skipLast;  // as for columns
  // Weights as whole quarters (-1 when they are not), and per run and phase
  // the multiplier that divides a whole sum by the box's area exactly as the
  // body's float division and truncation do (0: no such multiplier).
  int quarterFirst, quarterLast;
  const int* runDivide;     // [run * kMaxRunPeriod + phase]
  const int* singleDivide;  // per column left to the pixel path, likewise
  // For the shape rows (AreaShape): the row's distinct source rows with their
  // weights in quarters, and the multiplier of its sums (0: the row is not
  // one the shape rows take).
  int shapeRows;
  long shapeOffset[kMaxShapeRows];
  int shapeQuarters[kMaxShapeRows];
  int shapeDivide;
  int pairsWithNext;  // the next row shares one of its two source rows (3:2)
};

// Where every weight is a whole number of quarters, each product and sum of
// the body's float steps is exact, so the sum is the same in any order and
// sixteen times it is an integer; the division is then a multiply and shift.
inline constexpr int kRunDivideShift = 16;

// Area columns that repeat every `period` columns, `stride` source pixels
// further each time, with one shape and the same weights per phase. A block
// of the run is kGroup columns of each phase; its taps come from strided
// (deinterleaving) loads, and its output words are contiguous.
inline constexpr int kMaxRunStride = 4;
inline constexpr int kMaxRunInner = 6;
inline constexpr int kMaxRunComponents = 2 * kMaxRunStride;

struct AreaRun {
  int firstColumn;
  int blocks;
  int period, stride;
  int base;                                        // byte offset of the lowest tap any phase uses, for block 0 lane 0
  int loads;                                       // strided loads per source row and block
  unsigned used;                                   // components (load * stride + lane phase) some tap reads
  int shape[kMaxRunPeriod][4];                     // inner taps, two columns, skip first, skip last
  int component[kMaxRunPeriod][2 + kMaxRunInner];  // per tap slot
  float firstWeight[kMaxRunPeriod], lastWeight[kMaxRunPeriod], width[kMaxRunPeriod];
  int quarterFirst[kMaxRunPeriod], quarterLast[kMaxRunPeriod];  // as for rows
};

// Columns of one of the shapes that matter, each output column's taps whole
// 4-byte pixels with weights in quarters: 1:1, 2:1 or 3:1 (pixels x, 2x and
// 2x + 1, or 3x to 3x + 2, weight 1 each) or 3:2 (pixels 3k, 3k + 1 at 1 and
// 1/2 for column 2k, 3k + 1, 3k + 2 at 1/2 and 1 for column 2k + 1). Rows whose weights are whole quarters too
// sum each channel exactly in 16-bit lanes: their source rows first, byte by
// byte, then pixel phases apart by deinterleaving loads. Columns [0,
// vectorColumns) go in whole blocks, the rest of [0, patternColumns) pixel by
// pixel in integers, and the columns after that, where the shape breaks at
// the edge, by the float pixel path.
enum class AreaShapeKind : int { kNone = 0, kWhole, kHalf, kThird, kTwoThirds };

struct AreaShape {
  AreaShapeKind kind;
  int vectorColumns, patternColumns;
};

// The area scaler's tables, as its plan builds them and its rows read them.
struct AreaTables : TableExtent {
  std::vector<AreaColumn> cols;
  std::vector<ByteTap> taps;
  std::vector<AreaRow> rowTable;
  std::vector<long> innerRows;
  std::vector<AreaRun> runs;
  // The columns again, gathered kGroup at a time. A group's lanes are
  // columns of one shape (tap count, two columns or one, skipped taps) with
  // every tap contiguous, so all its lanes take the same steps; columns that
  // fill no group go pixel by pixel (`singles`).
  std::vector<int> groupStart;    // per group: its first entry in groupOffsets
  std::vector<int> groupShape;    // per group: inner taps, two columns, skip first, skip last
  std::vector<int> groupColumns;  // per group: the output column of each lane
  std::vector<int> groupOffsets;  // per group: first, last and inner taps, kGroup lanes each
  std::vector<float> groupFirstWeight, groupLastWeight, groupWidth;  // per group and lane
  // Where every tap of a group lies within kWindow words after one base (each
  // slot's base at its lane 0), the group's words come from three plain loads
  // and lane permutes instead of a gather.
  std::vector<int> groupWindowed;  // per group: 0, 1, or 2 when every word lies in the first vector
  std::vector<int> windowBase;     // like groupOffsets: byte offset of the slot's window
  std::vector<int> windowIndex;    // like groupOffsets: word of each lane in its window
  std::vector<int> singles;        // the columns left to the pixel path
  std::vector<int> runDivides, singleDivides;
  AreaShape pattern{AreaShapeKind::kNone, 0, 0};
};

// The whole blocks of a shape row, columns [0, shape.vectorColumns), for a
// row whose shapeDivide is set (area_shape_rows.cpp).
void area_shape_row(const unsigned char* texture, const AreaRow& row, const AreaShape& shape, unsigned char* out);
// The same for two neighbouring shape rows that share one of their two
// source rows, which is loaded once for both; false, having written nothing,
// when they share none.
bool area_shape_pair(const unsigned char* texture, const AreaRow& a, const AreaRow& b, const AreaShape& shape,
                     unsigned char* outA, unsigned char* outB);

// Output rows a and b, the next one, as area_row makes each (rows whose
// source rows overlap share their loads).
void area_row_pair(const unsigned char* texture, const AreaTables& t, const AreaRow& a, const AreaRow& b,
                   unsigned char* outA, unsigned char* outB);

// One output row of cuda_img_scale_area over `columns` pixels.
void area_row(const unsigned char* texture, const AreaTables& t, const AreaRow& row, unsigned char* out);

}  // namespace kestrix::runtime::fast
