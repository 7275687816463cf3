#include "kestrix/runtime/cpu/fast/bicubic_plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/kernels/scale_bicubic_rgb24.h"
#include "kestrix/kernels/scale_true_cubic.h"
#include "kestrix/runtime/cpu/fast/plans.h"

namespace kestrix::runtime::fast {
namespace {

using kernels::TextureView;

// Slots by source column, and the output columns' fractions. A column whose
// whole part is negative, or so far beyond the row that the slots would
// outgrow the row and the output, is left to the body.
bool build_bicubic_sets(BicubicPlan::Tables& t, const TextureView& tex, int columns, int bpp) {
  const std::size_t n = static_cast<std::size_t>(columns);
  t.sets.columnSlot.resize(n);
  t.sets.t.resize(n);
  t.sets.t2.resize(n);
  t.sets.t3.resize(n);
  int slots = 0;
  for (std::size_t x = 0; x < n; ++x) {
    const BicubicColumn& c = t.cols[x];
    const int slot = t.sets.columnSlot[x];
    if (slot < 0 || slot >= static_cast<long long>(columns) + tex.width + 64) return false;
    if (x > 0 && slot < t.sets.columnSlot[x - 1]) return false;  // windows need them in order
    slots = std::max(slots, slot + 1);
    t.sets.t[x] = c.t;
    t.sets.t2[x] = c.t2;
    t.sets.t3[x] = c.t3;
  }
  // Pixels whose three bytes lie in the row and can be read, and the slots
  // whose four taps are such pixels, s - 1 to s + 2.
  const long limit = std::min<long>(tex.width, t.readable);
  const int pixels = (bpp == 3 || bpp == 4) && limit >= 3 ? static_cast<int>((limit - 3) / bpp + 1) : 0;
  const int regularBegin = 1;
  // The level-true cubic's taps also stay unclamped only up to its last pixel.
  const int lastRegular = t.ends == CubicEnds::kTrueCubic ? std::min(pixels, t.srcW) - 2 : pixels - 2;
  const int regularEnd = std::max(regularBegin, std::min(slots, lastRegular));
  t.sets.edgeSlot.clear();
  t.sets.edgeTaps.clear();
  for (std::size_t x = 0; x < n; ++x) {
    const int slot = t.sets.columnSlot[x];
    if (slot >= regularBegin && slot < regularEnd) continue;
    if (std::find(t.sets.edgeSlot.begin(), t.sets.edgeSlot.end(), slot) != t.sets.edgeSlot.end()) continue;
    t.sets.edgeSlot.push_back(slot);
    const BicubicColumn& c = t.cols[x];
    t.sets.edgeTaps.insert(t.sets.edgeTaps.end(), c.taps, c.taps + 4);
  }
  BicubicSets& s = t.sets;
  s.slots = slots;
  s.plane = slots + 2 * kGroup;  // a window of lanes from any slot stays inside
  s.bpp = bpp;
  s.pixels = regularEnd > regularBegin ? std::min(pixels, regularEnd + 2) : 0;
  s.regularBegin = regularBegin;
  s.regularEnd = regularEnd;
  s.edges = static_cast<int>(t.sets.edgeSlot.size());
  if (s.pixels > 0) t.lastByte = std::max<long>(t.lastByte, static_cast<long>(s.pixels - 1) * bpp + 2);
  return true;
}

// Per `width` output columns, the first a0 slot and the first nonzero column
// of its windows, and each column's lane in its window; false when a group's
// columns lie further apart than one window.
bool merge_windows(BicubicPlan::Tables& t, std::size_t n, int width, std::vector<int>& zeroWindow,
                   std::vector<int>& nonzeroWindow, std::vector<int>& lanes) {
  const std::size_t groups = n / static_cast<std::size_t>(width);
  zeroWindow.assign(groups, 0);
  nonzeroWindow.assign(groups, 0);
  lanes.resize(n);
  for (std::size_t g = 0; g < groups; ++g) {
    int zeroBase = -1, nonzeroBase = -1;
    for (std::size_t x = g * width; x < (g + 1) * width; ++x) {
      int& base = t.sets.columnZero[x] != 0 ? zeroBase : nonzeroBase;
      if (base < 0) base = t.sets.columnSource[x];
      const int lane = t.sets.columnSource[x] - base;
      if (lane >= width) return false;
      lanes[x] = lane;
    }
    zeroWindow[g] = std::max(zeroBase, 0);
    nonzeroWindow[g] = std::max(nonzeroBase, 0);
  }
  return true;
}

// Whether to split the columns by their fraction (BicubicSets::split), and
// its tables. Every group of output columns must find its zero columns' slots
// in one window of kGroup; its nonzero columns are consecutive in their order,
// so they always lie in one.
void build_bicubic_split(BicubicPlan::Tables& t, int columns) {
  BicubicSets& s = t.sets;
  s.split = 0;
  s.pairs = 0;
  s.nonzero = 0;
  s.nonzeroPlane = 0;
  s.wideMerge = 0;
  const std::size_t n = static_cast<std::size_t>(columns);
  t.sets.nonzeroSlot.clear();
  t.sets.nonzeroT.clear();
  t.sets.nonzeroT2.clear();
  t.sets.nonzeroT3.clear();
  t.sets.columnSource.resize(n);
  t.sets.columnZero.resize(n);
  for (std::size_t x = 0; x < n; ++x) {
    const bool zero = t.sets.t[x] == 0.0f;
    t.sets.columnZero[x] = zero ? -1 : 0;
    t.sets.columnSource[x] = zero ? t.sets.columnSlot[x] : static_cast<int>(t.sets.nonzeroSlot.size());
    if (zero) continue;
    t.sets.nonzeroSlot.push_back(t.sets.columnSlot[x]);
    t.sets.nonzeroT.push_back(t.sets.t[x]);
    t.sets.nonzeroT2.push_back(t.sets.t2[x]);
    t.sets.nonzeroT3.push_back(t.sets.t3[x]);
  }
  const int nonzero = static_cast<int>(t.sets.nonzeroSlot.size());
  t.sets.direct.assign(static_cast<std::size_t>(nonzero / kGroup), 0);
  int byLane = nonzero % kGroup;  // the last columns go one by one
  for (std::size_t g = 0; g < t.sets.direct.size(); ++g) {
    const int* slot = t.sets.nonzeroSlot.data() + g * kGroup;
    bool direct = slot[0] >= s.regularBegin && slot[kGroup - 1] < s.regularEnd;
    for (int i = 1; i < kGroup && direct; ++i) direct = slot[i] == slot[0] + i;
    t.sets.direct[g] = direct ? 1 : 0;
    if (!direct) byLane += kGroup;
  }
  if (!merge_windows(t, n, kGroup, t.sets.groupZero, t.sets.groupNonzero, t.sets.columnLane)) return;
  // Lane by lane work beyond the edges' costs more than the picks it saves.
  if (byLane > 4 * kGroup) return;
  s.split = 1;
  s.nonzero = nonzero;
  // A window of either width from any nonzero column stays inside its plane.
  s.nonzeroPlane = (nonzero + kGroup - 1) / kGroup * kGroup + 2 * kGroup;
  // The same windows two groups wide, for targets whose vectors hold them.
  s.wideMerge = merge_windows(t, n, 2 * kGroup, t.sets.wideZero, t.sets.wideNonzero, t.sets.wideLane) ? 1 : 0;
  bool pairs = columns >= 2;
  for (std::size_t x = 0; x < n && pairs; ++x) {
    pairs = t.sets.columnSlot[x] == static_cast<int>(x / 2) && (x % 2 == 0) == (t.sets.t[x] == 0.0f);
  }
  s.pairs = pairs ? 1 : 0;
}

bool build_bicubic_columns(BicubicPlan::Tables& t, const TextureView& tex, float fx, int columns, int bpp) {
  t.cols.resize(static_cast<std::size_t>(columns));
  t.sets.columnSlot.resize(static_cast<std::size_t>(columns));
  for (int x = 0; x < columns; ++x) {
    const kernels::CubicPosition p = kernels::cubic_position(fx, x);
    // Fractions outside (-1, 1) come only from saturated positions; leave those to the body.
    if (!(std::fabs(p.fraction) < 1.0f)) return false;
    t.sets.columnSlot[static_cast<std::size_t>(x)] = p.whole;
    BicubicColumn& c = t.cols[static_cast<std::size_t>(x)];
    for (int i = 0; i < 4; ++i) {
      int column = static_cast<int>(static_cast<unsigned>(p.whole) - 1u + static_cast<unsigned>(i));
      if (t.ends == CubicEnds::kTrueCubic) column = kernels::clamp_tap(column, t.srcW);
      c.taps[i] = byte_tap(tex, t.readable, bpp, kernels::wrapping_madd(column, bpp, 0),
                           kernels::wrapping_madd(column, bpp, 1), kernels::wrapping_madd(column, bpp, 2), t.reach);
      t.lastByte = std::max<long>(t.lastByte, last_byte_of(c.taps[i]));
    }
    c.t = p.fraction;
    c.t2 = kernels::fmul(c.t, c.t);
    c.t3 = kernels::fmul(c.t2, c.t);
  }
  if (!build_bicubic_sets(t, tex, columns, bpp)) return false;
  build_bicubic_split(t, columns);
  t.identityBase = bpp == 4 && columns > 0 ? t.cols[0].taps[1].offset[0] : -1;
  for (int x = 0; x < columns && t.identityBase >= 0; ++x) {
    const BicubicColumn& c = t.cols[static_cast<std::size_t>(x)];
    const bool identity = c.t == 0.0f && c.taps[1].contiguous && c.taps[1].offset[0] == t.identityBase + 4 * x;
    if (!identity) t.identityBase = -1;
  }
  return true;
}

bool build_bicubic_rows(BicubicPlan::Tables& t, const TextureView& tex, float fy, int rows) {
  t.rowKeys.resize(static_cast<std::size_t>(rows));
  t.rowFraction.resize(static_cast<std::size_t>(rows));
  for (int y = 0; y < rows; ++y) {
    const kernels::CubicPosition p = kernels::cubic_position(fy, y);
    if (!(std::fabs(p.fraction) < 1.0f)) return false;
    for (int r = 0; r < 4; ++r) {
      int row = static_cast<int>(static_cast<unsigned>(p.whole) - 1u + static_cast<unsigned>(r));
      if (t.ends == CubicEnds::kTrueCubic) row = kernels::clamp_tap(row, t.srcH);
      t.rowKeys[static_cast<std::size_t>(y)][static_cast<std::size_t>(r)] =
          TextureView::clamp_coordinate(kernels::i2f(row), tex.height);
    }
    t.rowFraction[static_cast<std::size_t>(y)] = p.fraction;
  }
  return true;
}

// A band's working rows: four rows of horizontal values and a source row's
// coefficient sets, carved from storage the plan keeps, so a steady stream
// allocates nothing.
struct BicubicScratch {
  float* values[4];
  float* keys;  // the source row each holds, -1 for none; kept between bands of a frame
  float* sets[4];
  float* nonzero;  // the split columns' nonzero values

  // Three channel planes per row, each padded to whole vectors.
  static int plane(int columns) { return (columns + kGroup - 1) / kGroup * kGroup + kGroup; }
  static std::size_t row_floats(int columns) { return static_cast<std::size_t>(plane(columns)) * 3; }
  static std::size_t set_floats(const BicubicSets& s) { return static_cast<std::size_t>(s.plane) * 3; }
  static std::size_t nonzero_floats(const BicubicSets& s) { return static_cast<std::size_t>(s.nonzeroPlane) * 3; }
  static std::size_t floats(int columns, const BicubicSets& s) {
    return (row_floats(columns) + set_floats(s)) * 4 + 4 + nonzero_floats(s);
  }

  BicubicScratch(float* storage, int columns, const BicubicSets& s) {
    const std::size_t row = row_floats(columns);
    for (int i = 0; i < 4; ++i) {
      values[i] = storage + row * static_cast<std::size_t>(i);
      sets[i] = storage + row * 4 + set_floats(s) * static_cast<std::size_t>(i);
    }
    keys = storage + (row + set_floats(s)) * 4;
    nonzero = keys + 4;
  }
};

// Output rows [y0, y1), row y at out + (y - y0) * stride.
void bicubic_band(const BicubicPlan::Tables& t, const TextureView& tex, int columns, int y0, int y1, float* storage,
                  unsigned char* out, std::ptrdiff_t stride) {
  BicubicScratch s(storage, columns, t.sets);
  const int plane = BicubicScratch::plane(columns);
  for (int y = y0; y < y1; ++y) {
    const std::array<int, 4>& keys = t.rowKeys[static_cast<std::size_t>(y)];
    if (t.identityBase >= 0 && t.rowFraction[static_cast<std::size_t>(y)] == 0.0f) {
      // Both cubics give their second sample: the source row's bytes.
      bicubic_identity_row(tex.data + static_cast<long>(keys[1]) * tex.pitch + t.identityBase, columns,
                           out + static_cast<std::ptrdiff_t>(y - y0) * stride, t.ends);
      continue;
    }
    const float* rows[4];
    for (int r = 0; r < 4; ++r) {
      int slot = -1;
      for (int i = 0; i < 4; ++i) {
        if (s.keys[i] == static_cast<float>(keys[static_cast<std::size_t>(r)])) slot = i;
      }
      if (slot < 0) {
        // Evict a slot this row does not need.
        for (int i = 0; i < 4 && slot < 0; ++i) {
          if (std::find(keys.begin(), keys.end(), static_cast<int>(s.keys[i])) == keys.end()) slot = i;
        }
        const int key = keys[static_cast<std::size_t>(r)];
        s.keys[slot] = static_cast<float>(key);
        // Source rows are taken in order, so the one below is likely next.
        const int next = key + 1 < tex.height ? key + 1 : key;
        bicubic_sets_row(tex.data + static_cast<long>(key) * tex.pitch, tex.data + static_cast<long>(next) * tex.pitch,
                         t.sets, s.sets[0], s.sets[1], s.sets[2], s.sets[3]);
        bicubic_horizontal_row(s.sets[0], s.sets[1], s.sets[2], s.sets[3], t.sets, columns, plane, s.nonzero,
                               s.values[slot]);
      }
      rows[r] = s.values[slot];
    }
    unsigned char* outRow = out + static_cast<std::ptrdiff_t>(y - y0) * stride;
    if (t.rowFraction[static_cast<std::size_t>(y)] == 0.0f) {
      // The vertical cubic gives its second sample, as the columns' does.
      bicubic_whole_row(rows[1], columns, plane, outRow, t.ends);
      continue;
    }
    // The following rows on the same four source rows share the coefficients.
    float fractions[kMaxSharedRows];
    unsigned char* outs[kMaxSharedRows];
    int count = 0;
    while (count < kMaxSharedRows && y + count < y1 && t.rowKeys[static_cast<std::size_t>(y + count)] == keys &&
           t.rowFraction[static_cast<std::size_t>(y + count)] != 0.0f) {
      fractions[count] = t.rowFraction[static_cast<std::size_t>(y + count)];
      outs[count] = outRow + static_cast<std::ptrdiff_t>(count) * stride;
      ++count;
    }
    bicubic_vertical_rows(rows[0], rows[1], rows[2], rows[3], columns, plane, fractions, count, outs, t.ends);
    y += count - 1;
  }
}

}  // namespace

bool BicubicPlan::prepare(const TextureView& tex, long readable, float fx, float fy, int columns, int rows, int bpp,
                          CubicEnds ends, int srcW, int srcH) {
  if (ends == CubicEnds::kBicubic) srcW = srcH = 0;
  const Key key{bits_of(fx), bits_of(fy), columns, rows, bpp, tex.width, tex.height, readable, ends, srcW, srcH};
  return rebuild(key, readable, columns, rows, bpp, [&](Tables& t) {
    t.ends = ends;
    t.srcW = srcW;
    t.srcH = srcH;
    if (!build_bicubic_columns(t, tex, fx, columns, bpp)) return false;
    return build_bicubic_rows(t, tex, fy, rows);
  });
}

std::size_t BicubicPlan::scratch_floats() const { return BicubicScratch::floats(tables().columns, tables().sets); }

void BicubicPlan::fresh_scratch(float* scratch) const {
  BicubicScratch s(scratch, tables().columns, tables().sets);
  for (int i = 0; i < 4; ++i) s.keys[i] = -1.0f;
}

void BicubicPlan::band(const TextureView& tex, int y0, int y1, unsigned char* out, std::ptrdiff_t stride,
                       float* scratch) const {
  bicubic_band(tables(), tex, tables().columns, y0, y1, scratch, out, stride);
}

ScalerBands::CopiedRow BicubicPlan::copied_row(const TextureView& tex, int y) const {
  const Tables& t = tables();
  if (t.identityBase < 0 || y < 0 || y >= t.rows || t.rowFraction[static_cast<std::size_t>(y)] != 0.0f) {
    return CopiedRow{nullptr, 0};
  }
  // The rows bicubic_identity_row writes.
  return CopiedRow{tex.data + static_cast<long>(t.rowKeys[static_cast<std::size_t>(y)][1]) * tex.pitch + t.identityBase,
                   identity_lift(t.ends)};
}

namespace {

// The set-up the three kernels over these rows share, once each has unpacked
// its own arguments.
const ScalerBands* prepare_cubic(const ScalerLaunch& l, int srcW, int srcH, unsigned char* out, int dstW, int dstH,
                                 int dstStride, int bpp, BicubicPlan& plan, ScaleShape& shape, CubicEnds ends) {
  if (!scaler_launch(l.grid, l.block, l.texture, out, dstW, dstH, dstStride, shape)) return nullptr;
  // The level-true cubic writes nothing for a frame without pixels.
  if (ends == CubicEnds::kTrueCubic && (srcW <= 0 || srcH <= 0)) return nullptr;
  const float fx = kernels::fdiv(kernels::i2f(srcW), kernels::i2f(dstW));
  const float fy = kernels::fdiv(kernels::i2f(srcH), kernels::i2f(dstH));
  if (!plan.prepare(l.source, l.readable, fx, fy, shape.columns, shape.rows, bpp, ends, srcW, srcH)) return nullptr;
  return &plan;
}

}  // namespace

const ScalerBands* prepare_bicubic(const ScalerLaunch& l, Plans& plans, ScaleShape& shape) {
  auto [srcW, srcH, out, dstW, dstH, dstStride, bpp] =
      unpack<&kernels::cuda_img_scale_bicubic<kernels::HostThread>>(l.args);
  return prepare_cubic(l, srcW, srcH, out, dstW, dstH, dstStride, bpp, plans.bicubic[Plans::slot(bpp)], shape,
                       CubicEnds::kBicubic);
}

// The 24-bit scaler runs the bicubic body with 3 bytes per pixel, so it takes
// the same rows; its plan is its own, so a stream alternating the two keeps both.
const ScalerBands* prepare_bicubic_rgb24(const ScalerLaunch& l, Plans& plans, ScaleShape& shape) {
  auto [srcW, srcH, srcStride, out, dstW, dstH, dstStride] =
      unpack<&kernels::cuda_img_scale_bicubic_rgb24<kernels::HostThread>>(l.args);
  (void)srcStride;
  return prepare_cubic(l, srcW, srcH, out, dstW, dstH, dstStride, 3, plans.bicubicRgb24, shape, CubicEnds::kBicubic);
}

// The level-true cubic takes the bicubic's rows with its own ends.
const ScalerBands* prepare_true_cubic(const ScalerLaunch& l, Plans& plans, ScaleShape& shape) {
  auto [srcW, srcH, out, dstW, dstH, dstStride, bpp] =
      unpack<&kernels::kestrix_scale_true_cubic<kernels::HostThread>>(l.args);
  return prepare_cubic(l, srcW, srcH, out, dstW, dstH, dstStride, bpp, plans.trueCubic[Plans::slot(bpp)], shape,
                       CubicEnds::kTrueCubic);
}

}  // namespace kestrix::runtime::fast
