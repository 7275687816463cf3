// How a scaler family hands out bands of working-image rows, to its own
// launches and to the fused frame pass.
//
// A scaler's plan is prepared once per launch geometry (each family's one
// `prepare_*`, named in the kernel list); once prepared, `band` writes output rows [y0, y1) of the
// launch, row y at out + (y - y0) * stride, reading the source through `tex`,
// whose rows may be the caller's own frame rather than the device array. A
// band needs `scratch_floats()` floats of scratch of its own and nothing else:
// bands run concurrently on the worker pool. Scratch may carry work from one
// band to the next of the same frame (the bicubic's horizontal rows); it is
// made fresh with `fresh_scratch` before a frame's first band on it. `last_byte()` is the highest byte
// of a source row any load of a band touches, so the frame pass can tell
// whether a band would read past the bytes a row really has. Columns past
// the rows' readable bytes fold onto the row's last `pixel_bytes()` bytes
// (fold_column in common.h); `reach()` is the highest column any tap reads
// before folding, so the pass can tell whether a band relies on the row ends.
#pragma once

#include <cstddef>
#include <vector>

#include "kestrix/kernels/thread.h"
#include "kestrix/runtime/cpu/fast/common.h"

namespace kestrix::runtime::fast {

// A scaler launch as its family's `prepare` reads it: the launch as queued
// (its texture is the device array the launch names) and the source the
// plan's rows will read, which in the fused frame pass is the caller's frame
// with `readable` bytes a row.
struct ScalerLaunch {
  Index3 grid, block;
  const kernels::TextureView& texture;
  const unsigned char* args;
  const kernels::TextureView& source;
  long readable;
};

class ScalerBands {
 public:
  virtual std::size_t scratch_floats() const = 0;
  // Bands per worker when a launch runs alone: a band that carries rows in
  // its scratch starts afresh, so those are few.
  virtual int bands_per_thread() const { return 2; }
  virtual void fresh_scratch(float* scratch) const { (void)scratch; }
  virtual long last_byte() const = 0;
  virtual long reach() const = 0;
  virtual int pixel_bytes() const = 0;
  virtual void band(const kernels::TextureView& tex, int y0, int y1, unsigned char* out, std::ptrdiff_t stride,
                    float* scratch) const = 0;
  // When output row y is a run of source pixels in order, each channel
  // lifted by `lift` levels and clamped at 255 (byte 3 aside), those pixels;
  // else null. The frame pass converts such rows where they lie instead of
  // writing them out first.
  struct CopiedRow {
    const unsigned char* pixels;
    int lift;
  };
  virtual CopiedRow copied_row(const kernels::TextureView& tex, int y) const {
    (void)tex;
    (void)y;
    return CopiedRow{nullptr, 0};
  }

 protected:
  ~ScalerBands() = default;
};

// Runs a prepared scaler's whole launch over the pool: output rows [0,
// shape.rows) in bands, each with scratch of its own from `scratch`, which
// grows only when a launch needs more. False, having written nothing, when
// the scratch cannot grow.
bool run_scaler_bands(const ScalerBands& bands, const kernels::TextureView& tex, const ScaleShape& shape,
                      WorkerPool& pool, std::vector<float>& scratch);

}  // namespace kestrix::runtime::fast
