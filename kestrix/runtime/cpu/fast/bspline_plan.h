// The B-spline scaler's plan (cuda_img_scale_cubic): per-size column and row
// tables, rebuilt only when a size, ratio or the texture's shape changes, and
// then all or nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrix/runtime/cpu/fast/bspline_rows.h"
#include "kestrix/runtime/cpu/fast/built_aside.h"
#include "kestrix/runtime/cpu/fast/scaler_bands.h"

namespace kestrix::runtime::fast {

// What the B-spline tables (bspline_rows.h) are built for.
struct BSplineKey {
  uint32_t fxBits, fyBits;
  int columns, rows, texWidth, texHeight;
  long readable;
  bool operator==(const BSplineKey&) const = default;
};

class BSplinePlan final : public ScalerPlan<BSplineTables, BSplineKey> {
 public:
  using Tables = BSplineTables;
  using Key = BSplineKey;

  // Tables for this launch's ratios; false when they are out of the rows'
  // range or cannot be built (the body runs then, and the plan is as before).
  // Loads stay below `readable` bytes of each texture row.
  bool prepare(const kernels::TextureView& tex, long readable, float fx, float fy, int columns, int rows);

  std::size_t scratch_floats() const override;
  void fresh_scratch(float* scratch) const override;
  void band(const kernels::TextureView& tex, int y0, int y1, unsigned char* out, std::ptrdiff_t stride,
            float* scratch) const override;
};

}  // namespace kestrix::runtime::fast
