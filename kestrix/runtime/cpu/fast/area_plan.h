// The area scaler's plan: per-size column and row tables, rebuilt only when a
// size, ratio or the texture's shape changes, and then all or nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrix/runtime/cpu/fast/area_rows.h"
#include "kestrix/runtime/cpu/fast/built_aside.h"
#include "kestrix/runtime/cpu/fast/scaler_bands.h"

namespace kestrix::runtime::fast {

class AreaPlan final : public ScalerBands {
 public:
  // Tables for this geometry; false when the rows do not cover it or the
  // tables cannot be built (the body runs then, and the plan is as before).
  // Loads stay below `readable` bytes of each texture row.
  bool prepare(const kernels::TextureView& tex, long readable, float fx, float fy, int columns, int rows, int bpp);

  std::size_t scratch_floats() const override { return 0; }
  // Rows carry nothing from one to the next, so bands can be many.
  int bands_per_thread() const override { return 4; }
  long last_byte() const override { return tables().lastByte; }
  long reach() const override { return tables().reach; }
  int pixel_bytes() const override { return tables().bpp; }
  void band(const kernels::TextureView& tex, int y0, int y1, unsigned char* out, std::ptrdiff_t stride,
            float* scratch) const override;

  // The column shape the shape rows take, if any (for the checker).
  AreaShape shape() const { return tables().groups.pattern; }

  // What the tables are built for.
  struct Key {
    uint32_t fxBits, fyBits;
    int columns, rows, bpp, texWidth, texHeight;
    long pitch, readable;
    bool operator==(const Key&) const = default;
  };

  struct Tables {
    int columns = -1, rows = -1, bpp = 0;
    long readable = -1;
    long lastByte = 0;  // highest byte a used tap reads
    long reach = 0;     // highest column any tap reads before folding
    std::vector<AreaColumn> cols;
    std::vector<ByteTap> taps;
    std::vector<AreaRow> rowTable;
    std::vector<long> innerRows;
    // The columns again, in lane-major groups for the gathering rows.
    std::vector<int> groupStart, groupShape, groupColumns, groupOffsets, singles, groupWindowed, windowBase,
        windowIndex;
    std::vector<float> groupFirstWeight, groupLastWeight, groupWidth;
    std::vector<AreaRun> runs;
    std::vector<int> runDivides, singleDivides;
    AreaGroups groups{};
  };

 private:
  const Tables& tables() const { return tables_.current(); }
  BuiltAside<Tables, Key> tables_;
};

}  // namespace kestrix::runtime::fast
