// How a scaler family hands the fused frame pass a band of working-image rows.
//
// A scaler's plan is prepared once per launch geometry (`prepare` in each
// family's plan); once prepared, `band` writes output rows [y0, y1) of the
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

#include "kestrix/kernels/thread.h"

namespace kestrix::runtime::fast {

class ScalerBands {
 public:
  virtual std::size_t scratch_floats() const = 0;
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

}  // namespace kestrix::runtime::fast
