// A frame's work as the CUDA device holds it back until the copy back, and
// the test of whether it is the pattern the fused kernel runs: the source
// rows (and their row ends) uploaded into one array, a scaler, an optional
// blend and a conversion, each launched as the pipeline launches them, then
// the whole output frame copied back. Anything else runs in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "kestrix/kernels/fused_frame.h"
#include "kestrix/runtime/runtime.h"

namespace kestrix::runtime::gpu {

struct CapturedUpload {
  const Array* array;
  std::size_t wOffset, hOffset;
  const unsigned char* src;
  std::size_t spitch, width, height;
};

struct CapturedLaunch {
  const KernelEntry* entry;
  Index3 grid, block;
  const Array* texture;  // the array bound when it was launched, or null
  std::array<unsigned char, kMaxArgumentBytes> args;
  std::size_t argumentCount;
  std::array<std::size_t, 33> offsets;  // the argument block's layout, as the entry gave it
};

// The source array as the device made it.
struct ArrayShape {
  const Array* handle;
  std::size_t width;   // bytes per row the texture sees (the array's width)
  std::size_t height;  // rows
};

// The rows of a fused frame's upload: the caller's pixels, then the row ends.
struct FusedSource {
  const unsigned char* rows;
  std::size_t rowPitch, rowBytes;
  const unsigned char* ends;  // null when the rows fill the array's width
  std::size_t endsPitch, endsBytes;
  std::size_t height;
};

template <class T>
T captured_argument(const CapturedLaunch& l, std::size_t i) {
  T value;
  std::memcpy(&value, l.args.data() + l.offsets[i], sizeof(T));
  return value;
}

inline bool same_index(Index3 a, Index3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

inline bool is_kernel(const CapturedLaunch& l, const char* name) {
  return l.entry != nullptr && l.entry->name != nullptr && std::strcmp(l.entry->name, name) == 0;
}

// Fills `p` (all but the device pointers of the tables) and `source` when the
// work is the fused pattern over `array`, copying `bytes` of `output` back.
inline bool match_fused_frame(const std::vector<CapturedUpload>& uploads, const std::vector<CapturedLaunch>& launches,
                              const ArrayShape& array, const void* output, std::size_t bytes,
                              kernels::FusedFrameParams* p, FusedSource* source) {
  using namespace kernels;
  if (uploads.empty() || uploads.size() > 2 || launches.size() < 2 || launches.size() > 3) return false;
  const CapturedUpload& rows = uploads[0];
  if (rows.array != array.handle || rows.wOffset != 0 || rows.hOffset != 0 || rows.height != array.height) return false;
  FusedSource s{rows.src, rows.spitch, rows.width, nullptr, 0, 0, rows.height};
  if (uploads.size() == 2) {
    const CapturedUpload& ends = uploads[1];
    if (ends.array != array.handle || ends.wOffset != rows.width || ends.hOffset != 0 || ends.height != rows.height ||
        rows.width + ends.width != array.width) {
      return false;
    }
    s.ends = ends.src;
    s.endsPitch = ends.spitch;
    s.endsBytes = ends.width;
  } else if (rows.width != array.width) {
    return false;  // bytes the frame did not write would show through
  }

  const CapturedLaunch& scale = launches.front();
  const CapturedLaunch& convert = launches.back();
  const Index3 pixelBlock{16, 16, 1};
  FusedFrameParams q{};
  unsigned char* working = nullptr;
  int dstStride = 0;
  // The scalers take (srcW, srcH, imgDstRGB, dstW, dstH, dstStride, ..., bpp);
  // the area's ratios come between.
  if (is_kernel(scale, "cuda_img_scale_bicubic") && scale.argumentCount == 7) {
    q.scaler = kFusedBicubic;
  } else if (is_kernel(scale, "kestrix_scale_true_cubic") && scale.argumentCount == 7) {
    q.scaler = kFusedTrueCubic;
  } else if (is_kernel(scale, "cuda_img_scale_area") && scale.argumentCount == 9) {
    q.scaler = kFusedArea;
    q.fx = captured_argument<float>(scale, 6);
    q.fy = captured_argument<float>(scale, 7);
  } else {
    return false;
  }
  q.srcW = captured_argument<int>(scale, 0);
  q.srcH = captured_argument<int>(scale, 1);
  working = captured_argument<unsigned char*>(scale, 2);
  q.dstW = captured_argument<int>(scale, 3);
  q.dstH = captured_argument<int>(scale, 4);
  dstStride = captured_argument<int>(scale, 5);
  q.bpp = captured_argument<int>(scale, scale.argumentCount - 1);
  if (q.srcW <= 0 || q.srcH <= 0 || q.dstW <= 0 || q.dstH <= 0 || (q.bpp != 3 && q.bpp != 4)) return false;
  if (static_cast<std::size_t>(q.srcH) != array.height || dstStride != q.dstW * 4) return false;
  const Index3 pixelGrid{static_cast<unsigned>((q.dstW + 15) / 16), static_cast<unsigned>((q.dstH + 15) / 16), 1};
  if (!same_index(scale.grid, pixelGrid) || !same_index(scale.block, pixelBlock) || scale.texture != array.handle) {
    return false;
  }

  if (launches.size() == 3) {
    const CapturedLaunch& blend = launches[1];
    if (!is_kernel(blend, "cuda_img_alpha") || blend.argumentCount != 8) return false;
    if (captured_argument<unsigned char*>(blend, 0) != working || captured_argument<int>(blend, 1) != q.dstW ||
        captured_argument<int>(blend, 2) != q.dstH || captured_argument<int>(blend, 3) != dstStride) {
      return false;
    }
    q.alpha = captured_argument<unsigned char*>(blend, 4);
    q.aW = captured_argument<int>(blend, 5);
    q.aH = captured_argument<int>(blend, 6);
    q.aStride = captured_argument<int>(blend, 7);
    if (q.alpha == nullptr || q.aW <= 0 || q.aH == 0 || q.aH < -65535 || q.aH > 65535) return false;
    const Index3 overlayGrid{static_cast<unsigned>(q.aW), static_cast<unsigned>(q.aH < 0 ? -q.aH : q.aH), 1};
    if (!same_index(blend.grid, overlayGrid) || !same_index(blend.block, Index3{1, 1, 1})) return false;
  }

  if (is_kernel(convert, "cuda_img_to_yuv")) {
    q.format = kFusedI420;
  } else if (is_kernel(convert, "cuda_img_to_nv12")) {
    q.format = kFusedNv12;
  } else {
    return false;
  }
  if (convert.argumentCount != 5 || captured_argument<unsigned char*>(convert, 0) != working ||
      captured_argument<int>(convert, 1) != q.dstW || captured_argument<int>(convert, 2) != q.dstH ||
      captured_argument<int>(convert, 3) != dstStride || !same_index(convert.grid, pixelGrid) ||
      !same_index(convert.block, pixelBlock)) {
    return false;
  }
  q.out = captured_argument<unsigned char*>(convert, 4);
  const unsigned long long frameBytes = static_cast<unsigned long long>(q.dstW) * q.dstH * 3 / 2;
  if (q.out != output || frameBytes != bytes) return false;
  *p = q;
  *source = s;
  return true;
}

}  // namespace kestrix::runtime::gpu
