// The named scalers' plans: per-size column and row tables, rebuilt only when
// a size, ratio or the texture's shape changes, and then all or nothing.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kestrix/runtime/cpu/fast/built_aside.h"
#include "kestrix/runtime/cpu/fast/named_scalers_rows.h"
#include "kestrix/runtime/cpu/fast/scaler_bands.h"

namespace kestrix::runtime::fast {

class BilinearPlan final : public ScalerBands {
 public:
  // Tables for this launch's sizes; false when they are out of the rows'
  // range or cannot be built (the body runs then, and the plan is as before).
  // Loads stay below `readable` bytes of each texture row.
  bool prepare(const kernels::TextureView& tex, long readable, int srcW, int srcH, int dstW, int dstH, int columns,
               int rows);

  std::size_t scratch_floats() const override;
  void fresh_scratch(float* scratch) const override;
  long last_byte() const override { return tables().lastByte; }
  long reach() const override { return tables().reach; }
  int pixel_bytes() const override { return 3; }
  void band(const kernels::TextureView& tex, int y0, int y1, unsigned char* out, std::ptrdiff_t stride,
            float* scratch) const override;

  // What the tables are built for.
  struct Key {
    int srcW, srcH, dstW, dstH, columns, rows, texWidth, texHeight;
    long readable;
    bool operator==(const Key&) const = default;
  };

  struct Tables {
    int columns = -1, rows = -1;
    long readable = -1;
    long lastByte = 0;
    long reach = 0;  // highest column any tap reads before folding
    std::vector<BilinearColumn> cols;
    std::vector<int> gathered, left, right;
    std::vector<float> t, rest;
    BilinearGroups groups{};
    std::vector<int> top, bottom;  // per output row: clamped source rows
    std::vector<float> ty, restY;
  };

 private:
  const Tables& tables() const { return tables_.current(); }
  BuiltAside<Tables, Key> tables_;
};

class BSplinePlan final : public ScalerBands {
 public:
  // As for the bilinear plan; fx and fy are the launch's own ratios.
  bool prepare(const kernels::TextureView& tex, long readable, float fx, float fy, int columns, int rows);

  std::size_t scratch_floats() const override;
  void fresh_scratch(float* scratch) const override;
  long last_byte() const override { return tables().lastByte; }
  long reach() const override { return tables().reach; }
  int pixel_bytes() const override { return 3; }
  void band(const kernels::TextureView& tex, int y0, int y1, unsigned char* out, std::ptrdiff_t stride,
            float* scratch) const override;

  // What the tables are built for.
  struct Key {
    uint32_t fxBits, fyBits;
    int columns, rows, texWidth, texHeight;
    long readable;
    bool operator==(const Key&) const = default;
  };

  struct Tables {
    int columns = -1, rows = -1;
    long readable = -1;
    long lastByte = 0;
    long reach = 0;  // highest column any tap reads before folding
    std::vector<BSplineColumn> cols;
    std::vector<int> gathered, offsets;
    std::vector<float> w;
    BSplineGroups groups{};
    std::vector<std::array<int, 4>> rowKeys;  // clamped source rows of the four taps
    std::vector<std::array<float, 4>> rowWeights;
  };

 private:
  const Tables& tables() const { return tables_.current(); }
  BuiltAside<Tables, Key> tables_;
};

}  // namespace kestrix::runtime::fast
