// The plan of the bicubic scaler and of the level-true cubic: per-size column
// and row tables, rebuilt only when a size, ratio, the texture's shape or the
// kernel's ends change, and then all or nothing.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kestrix/runtime/cpu/fast/bicubic_rows.h"
#include "kestrix/runtime/cpu/fast/built_aside.h"
#include "kestrix/runtime/cpu/fast/scaler_bands.h"

namespace kestrix::runtime::fast {

// What the bicubic tables are built for, and the tables.
struct BicubicKey {
  uint32_t fxBits, fyBits;
  int columns, rows, bpp, texWidth, texHeight;
  long readable;
  CubicEnds ends;
  int srcW, srcH;
  bool operator==(const BicubicKey&) const = default;
};

struct BicubicTables : TableExtent {
  CubicEnds ends = CubicEnds::kBicubic;
  int srcW = 0, srcH = 0;  // the level-true cubic's pixels
  std::vector<BicubicColumn> cols;
  std::vector<std::array<int, 4>> rowKeys;  // clamped source rows of the four taps
  std::vector<float> rowFraction;
  BicubicSets sets;       // the column tables the rows read
  int identityBase = -1;  // byte offset of column 0's pixel when every column is its source pixel in order
};

class BicubicPlan final : public ScalerPlan<BicubicTables, BicubicKey> {
 public:
  using Tables = BicubicTables;
  using Key = BicubicKey;

  // Tables for this geometry; false when the rows do not cover it or the
  // tables cannot be built (the body runs then, and the plan is as before).
  // Loads stay below `readable` bytes of each texture row. `srcW` x `srcH`
  // are the pixels the level-true cubic clamps its taps to; the bicubic
  // leaves its taps to the texture.
  bool prepare(const kernels::TextureView& tex, long readable, float fx, float fy, int columns, int rows, int bpp,
               CubicEnds ends = CubicEnds::kBicubic, int srcW = 0, int srcH = 0);

  std::size_t scratch_floats() const override;
  void fresh_scratch(float* scratch) const override;
  void band(const kernels::TextureView& tex, int y0, int y1, unsigned char* out, std::ptrdiff_t stride,
            float* scratch) const override;
  // Rows at a whole source position when every column is one too.
  CopiedRow copied_row(const kernels::TextureView& tex, int y) const override;
};

}  // namespace kestrix::runtime::fast
