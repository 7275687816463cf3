// The area scaler's plan: per-size column and row tables, rebuilt only when a
// size, ratio or the texture's shape changes, and then all or nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrix/runtime/cpu/fast/area_rows.h"
#include "kestrix/runtime/cpu/fast/built_aside.h"
#include "kestrix/runtime/cpu/fast/scaler_bands.h"

namespace kestrix::runtime::fast {

// What the area tables are built for, and the tables.
struct AreaKey {
  uint32_t fxBits, fyBits;
  int columns, rows, bpp, texWidth, texHeight;
  long pitch, readable;
  bool operator==(const AreaKey&) const = default;
};

class AreaPlan final : public ScalerPlan<AreaTables, AreaKey> {
 public:
  using Tables = AreaTables;
  using Key = AreaKey;

  // Tables for this geometry; false when the rows do not cover it or the
  // tables cannot be built (the body runs then, and the plan is as before).
  // Loads stay below `readable` bytes of each texture row.
  bool prepare(const kernels::TextureView& tex, long readable, float fx, float fy, int columns, int rows, int bpp);

  std::size_t scratch_floats() const override { return 0; }
  // Rows carry nothing from one to the next, so bands can be many.
  int bands_per_thread() const override { return 4; }
  void band(const kernels::TextureView& tex, int y0, int y1, unsigned char* out, std::ptrdiff_t stride,
            float* scratch) const override;

  // The column shape the shape rows take, if any (for the checker).
  AreaShape shape() const { return tables().pattern; }
};

}  // namespace kestrix::runtime::fast
