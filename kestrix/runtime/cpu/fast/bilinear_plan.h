// The bilinear texture scaler's plan (cuda_img_scale_bilinear_texture):
// per-size column and row tables, rebuilt only when a size or the texture's
// shape changes, and then all or nothing.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kestrix/runtime/cpu/fast/bilinear_rows.h"
#include "kestrix/runtime/cpu/fast/built_aside.h"
#include "kestrix/runtime/cpu/fast/scaler_bands.h"

namespace kestrix::runtime::fast {

// What the bilinear tables (bilinear_rows.h) are built for.
struct BilinearKey {
  int srcW, srcH, dstW, dstH, columns, rows, texWidth, texHeight;
  long readable;
  bool operator==(const BilinearKey&) const = default;
};

class BilinearPlan final : public ScalerPlan<BilinearTables, BilinearKey> {
 public:
  using Tables = BilinearTables;
  using Key = BilinearKey;

  // Tables for this launch's sizes; false when they are out of the rows'
  // range or cannot be built (the body runs then, and the plan is as before).
  // Loads stay below `readable` bytes of each texture row.
  bool prepare(const kernels::TextureView& tex, long readable, int srcW, int srcH, int dstW, int dstH, int columns,
               int rows);

  std::size_t scratch_floats() const override;
  void fresh_scratch(float* scratch) const override;
  void band(const kernels::TextureView& tex, int y0, int y1, unsigned char* out, std::ptrdiff_t stride,
            float* scratch) const override;
};

}  // namespace kestrix::runtime::fast
