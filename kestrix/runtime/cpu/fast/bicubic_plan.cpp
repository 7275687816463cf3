#include "kestrix/runtime/cpu/fast/bicubic_plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/runtime/cpu/fast/plans.h"

namespace kestrix::runtime::fast {
namespace {

using kernels::TextureView;

void build_bicubic_groups(BicubicPlan::Tables& t, int columns, long long texWidth) {
  const int groups = columns / kGroup;
  const std::size_t n = static_cast<std::size_t>(columns);
  t.tapOffsets.resize(4 * n);
  t.t.resize(n);
  t.t2.resize(n);
  t.t3.resize(n);
  t.groupGathered.assign(static_cast<std::size_t>(groups), 1);
  t.groupWhole.assign(static_cast<std::size_t>(groups), 1);
  for (std::size_t x = 0; x < n; ++x) {
    const BicubicColumn& c = t.cols[x];
    for (std::size_t k = 0; k < 4; ++k) {
      t.tapOffsets[k * n + x] = c.taps[k].offset[0];
      if (!c.taps[k].contiguous && x / kGroup < static_cast<std::size_t>(groups)) t.groupGathered[x / kGroup] = 0;
    }
    if (c.t != 0.0f && x / kGroup < static_cast<std::size_t>(groups)) t.groupWhole[x / kGroup] = 0;
    t.t[x] = c.t;
    t.t2[x] = c.t2;
    t.t3[x] = c.t3;
  }
  t.groupWindowed.assign(static_cast<std::size_t>(groups), 1);
  t.windowBase.assign(4 * static_cast<std::size_t>(groups), 0);
  t.windowIndex.assign(4 * n, 0);
  for (int g = 0; g < groups; ++g) {
    bool narrow = true;
    for (std::size_t k = 0; k < 4; ++k) {
      const int* offsets = t.tapOffsets.data() + k * n + static_cast<std::size_t>(g * kGroup);
      const int base = *std::min_element(offsets, offsets + kGroup);
      bool fits = static_cast<long long>(base) + 4 * kWindow <= texWidth;
      for (int l = 0; l < kGroup; ++l) {
        const int rel = offsets[l] - base;
        fits = fits && rel % 4 == 0 && rel / 4 < kWindow;
        narrow = narrow && rel / 4 < kGroup;
        t.windowIndex[k * n + static_cast<std::size_t>(g * kGroup + l)] = rel / 4;
      }
      t.windowBase[k * static_cast<std::size_t>(groups) + static_cast<std::size_t>(g)] = base;
      if (!fits) t.groupWindowed[static_cast<std::size_t>(g)] = 0;
    }
    // A window whose words all lie in its first vector needs one load.
    if (narrow && t.groupWindowed[static_cast<std::size_t>(g)] == 1) t.groupWindowed[static_cast<std::size_t>(g)] = 2;
  }
  t.groups = BicubicGroups{groups,  t.groupGathered.data(), t.groupWhole.data(),   t.tapOffsets.data(),
                         columns, t.groupWindowed.data(), t.windowBase.data(),   t.windowIndex.data(),
                         t.t.data(), t.t2.data(),         t.t3.data()};
}

bool build_bicubic_columns(BicubicPlan::Tables& t, const TextureView& tex, float fx, int columns, int bpp) {
  t.cols.resize(static_cast<std::size_t>(columns));
  for (int x = 0; x < columns; ++x) {
    const kernels::CubicPosition p = kernels::cubic_position(fx, x);
    // Fractions outside (-1, 1) come only from saturated positions; leave those to the body.
    if (!(std::fabs(p.fraction) < 1.0f)) return false;
    BicubicColumn& c = t.cols[static_cast<std::size_t>(x)];
    for (int i = 0; i < 4; ++i) {
      const int column = static_cast<int>(static_cast<unsigned>(p.whole) - 1u + static_cast<unsigned>(i));
      c.taps[i] = byte_tap(tex, t.readable, kernels::wrapping_madd(column, bpp, 0),
                           kernels::wrapping_madd(column, bpp, 1), kernels::wrapping_madd(column, bpp, 2));
      t.lastByte = std::max<long>(t.lastByte, last_byte_of(c.taps[i]));
    }
    c.t = p.fraction;
    c.t2 = kernels::fmul(c.t, c.t);
    c.t3 = kernels::fmul(c.t2, c.t);
  }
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
      const int row = static_cast<int>(static_cast<unsigned>(p.whole) - 1u + static_cast<unsigned>(r));
      t.rowKeys[static_cast<std::size_t>(y)][static_cast<std::size_t>(r)] =
          TextureView::clamp_coordinate(kernels::i2f(row), tex.height);
    }
    t.rowFraction[static_cast<std::size_t>(y)] = p.fraction;
  }
  return true;
}

// A band's working rows: four horizontal rows and three coefficient rows,
// carved from storage the tables keep, so a steady stream allocates nothing.
struct BicubicScratch {
  float* values[4];
  int keys[4];
  float *a1, *a2, *a3;

  // Three channel planes per row, each padded to whole vectors.
  static int plane(int columns) { return (columns + kGroup - 1) / kGroup * kGroup + kGroup; }
  static std::size_t row_floats(int columns) { return static_cast<std::size_t>(plane(columns)) * 3; }
  static std::size_t floats(int columns) { return row_floats(columns) * 7; }

  explicit BicubicScratch(float* storage, int columns) {
    const std::size_t row = row_floats(columns);
    for (int i = 0; i < 4; ++i) {
      values[i] = storage + row * static_cast<std::size_t>(i);
      keys[i] = -1;
    }
    a1 = storage + row * 4;
    a2 = storage + row * 5;
    a3 = storage + row * 6;
  }
};

// Output rows [y0, y1), row y at out + (y - y0) * stride.
void bicubic_band(const BicubicPlan::Tables& t, const TextureView& tex, int columns, int y0, int y1, float* storage,
                  unsigned char* out, std::ptrdiff_t stride) {
  BicubicScratch s(storage, columns);
  const int plane = BicubicScratch::plane(columns);
  std::array<int, 4> coefficientKeys{-1, -1, -1, -1};
  for (int y = y0; y < y1; ++y) {
    const std::array<int, 4>& keys = t.rowKeys[static_cast<std::size_t>(y)];
    if (t.identityBase >= 0 && t.rowFraction[static_cast<std::size_t>(y)] == 0.0f) {
      // Both cubics give their second sample: the source row's bytes.
      bicubic_identity_row(tex.data + static_cast<long>(keys[1]) * tex.pitch + t.identityBase, columns,
                         out + static_cast<std::ptrdiff_t>(y - y0) * stride);
      continue;
    }
    const float* rows[4];
    for (int r = 0; r < 4; ++r) {
      int slot = -1;
      for (int i = 0; i < 4; ++i) {
        if (s.keys[i] == keys[static_cast<std::size_t>(r)]) slot = i;
      }
      if (slot < 0) {
        // Evict a slot this row does not need.
        for (int i = 0; i < 4 && slot < 0; ++i) {
          if (std::find(keys.begin(), keys.end(), s.keys[i]) == keys.end()) slot = i;
        }
        s.keys[slot] = keys[static_cast<std::size_t>(r)];
        bicubic_horizontal_row(tex.data + static_cast<long>(s.keys[slot]) * tex.pitch, t.cols.data(), t.groups,
                             columns, plane, s.values[slot]);
      }
      rows[r] = s.values[slot];
    }
    const float fraction = t.rowFraction[static_cast<std::size_t>(y)];
    unsigned char* outRow = out + static_cast<std::ptrdiff_t>(y - y0) * stride;
    if (fraction == 0.0f) {
      // The vertical cubic gives its second sample, as the columns' does.
      bicubic_whole_row(rows[1], columns, plane, outRow);
      continue;
    }
    if (keys != coefficientKeys) {
      bicubic_vertical_coefficients(rows[0], rows[1], rows[2], rows[3], 3 * plane, s.a1, s.a2, s.a3);
      coefficientKeys = keys;
    }
    bicubic_vertical_row(rows[1], s.a1, s.a2, s.a3, columns, plane, fraction, outRow);
  }
}

}  // namespace

bool BicubicPlan::prepare(const TextureView& tex, long readable, float fx, float fy, int columns, int rows, int bpp) {
  const Tables& c = current_;
  if (c.columns == columns && c.rows == rows && c.fxBits == bits_of(fx) && c.fyBits == bits_of(fy) && c.bpp == bpp &&
      c.texWidth == tex.width && c.texHeight == tex.height && c.readable == readable) {
    return true;
  }
  // Built aside and swapped in whole: a build that fails part way, out of
  // memory or out of range, leaves the plan as it was.
  try {
    Tables& t = staging_;
    t.columns = -1;
    t.readable = readable;
    t.lastByte = 0;
    if (!build_bicubic_columns(t, tex, fx, columns, bpp)) return false;
    build_bicubic_groups(t, columns, readable);
    if (!build_bicubic_rows(t, tex, fy, rows)) return false;
    t.fxBits = bits_of(fx);
    t.fyBits = bits_of(fy);
    t.columns = columns;
    t.rows = rows;
    t.bpp = bpp;
    t.texWidth = tex.width;
    t.texHeight = tex.height;
  } catch (...) {
    staging_.columns = -1;
    return false;
  }
  std::swap(current_, staging_);
  return true;
}

std::size_t BicubicPlan::scratch_floats() const { return BicubicScratch::floats(current_.columns); }

float* BicubicPlan::launch_scratch(int bands) {
  const std::size_t floats = scratch_floats() * static_cast<std::size_t>(bands);
  try {
    if (scratch_.size() < floats) scratch_.resize(floats);
  } catch (...) {
    return nullptr;
  }
  return scratch_.data();
}

void BicubicPlan::band(const TextureView& tex, int y0, int y1, unsigned char* out, std::ptrdiff_t stride,
                       float* scratch) const {
  bicubic_band(current_, tex, current_.columns, y0, y1, scratch, out, stride);
}

bool scale_bicubic_grid(Index3 grid, Index3 block, const TextureView* texture, const unsigned char* args,
                        WorkerPool& pool, Plans& plans) {
  auto [srcW, srcH, out, dstW, dstH, dstStride, bpp] = unpack<int, int, unsigned char*, int, int, int, int>(args);
  ScaleShape shape;
  if (!scaler_launch(grid, block, *texture, out, dstW, dstH, dstStride, shape)) return false;
  const float fx = kernels::fdiv(kernels::i2f(srcW), kernels::i2f(dstW));
  const float fy = kernels::fdiv(kernels::i2f(srcH), kernels::i2f(dstH));
  BicubicPlan& plan = plans.bicubic;
  const TextureView& tex = *texture;
  if (!plan.prepare(tex, tex.width, fx, fy, shape.columns, shape.rows, bpp)) return false;
  // Each band starts with four horizontal rows of its own, so bands are few.
  const int rows = shape.rows;
  const int bands = pool.threads() == 1 ? 1 : std::min(rows, pool.threads() * 2);
  float* scratch = plan.launch_scratch(bands);
  if (scratch == nullptr) return false;
  const std::size_t bandFloats = plan.scratch_floats();
  auto job = [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      const int y0 = static_cast<int>(static_cast<long long>(rows) * static_cast<long long>(b) / bands);
      const int y1 = static_cast<int>(static_cast<long long>(rows) * static_cast<long long>(b + 1) / bands);
      plan.band(tex, y0, y1, shape.out + static_cast<std::ptrdiff_t>(y0) * shape.dstStride, shape.dstStride,
                scratch + bandFloats * b);
    }
  };
  run_on_pool(pool, static_cast<std::size_t>(bands), 1, job);
  return true;
}

}  // namespace kestrix::runtime::fast
