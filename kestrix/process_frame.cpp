// cu_processing with a chosen resizing kernel.
//
// The kernels that know only 3-byte pixels (the catalogue's
// readsThreeBytePixels) take a 32-bit source repacked on the host to B, G, R
// rows packed 3 * srcW apart, in memory order, before it enters the pipeline.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "kestrix/videoScale.h"

namespace kestrix {
namespace {

// The exports' repacked frame. Used only with the scaler lock held. Never
// destroyed at exit, where another thread may still be inside a frame; the
// unload frees its bytes.
alignas(RepackBuffer) unsigned char repack_storage[sizeof(RepackBuffer)];
RepackBuffer& repacked = *new (repack_storage) RepackBuffer();

void repack_bgr(const unsigned char* src, int srcW, int rows, int srcStride, unsigned char* out) {
  for (int r = 0; r < rows; ++r) {
    const unsigned char* in = src + static_cast<std::ptrdiff_t>(r) * srcStride;
    for (int i = 0; i < srcW; ++i, in += 4, out += 3) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    }
  }
}

}  // namespace

void RepackBuffer::release() {
  data_.reset();
  bytes_ = 0;
}

unsigned char* RepackBuffer::ensure(std::size_t bytes) {
  if (bytes != bytes_) {
    release();
    data_.reset(new (std::nothrow) unsigned char[bytes]);
    if (data_ == nullptr) return nullptr;
    bytes_ = bytes;
  }
  return data_.get();
}

void release_repack_buffer() { repacked.release(); }

int run_frame(videoScale& state, RepackBuffer& repack, Scaler scaler, int srcHasAlpha, int outFormat,
              const unsigned char* src, int srcW, int srcH, int srcStride, unsigned char* dst, int dstW, int dstH) {
  if (srcHasAlpha == 0 || !reads_three_byte_pixels(scaler))
    return state.processFrame(srcHasAlpha, outFormat, src, srcW, srcH, srcStride, dst, dstW, dstH, scaler) ? 1 : -1;

  // Everything the repack reads or sizes is checked before it reads a byte;
  // the output arguments too, so a call bound to fail costs no copy.
  if (src == nullptr || dst == nullptr) return -1;
  if (srcW <= 0 || dstW <= 0 || dstH <= 0 || srcH == 0 || srcH == INT_MIN) return -1;
  const int rows = srcH < 0 ? -srcH : srcH;
  const int64_t packedRow = 3 * static_cast<int64_t>(srcW);
  if (static_cast<int64_t>(srcStride) < 4 * static_cast<int64_t>(srcW)) return -1;
  if (packedRow * rows > INT_MAX || static_cast<int64_t>(srcStride) * rows > INT_MAX) return -1;

  unsigned char* packed = repack.ensure(static_cast<std::size_t>(packedRow * rows));
  if (packed == nullptr) return -1;
  repack_bgr(src, srcW, rows, srcStride, packed);
  return state.processFrame(0, outFormat, packed, srcW, srcH, static_cast<int>(packedRow), dst, dstW, dstH, scaler)
             ? 1
             : -1;
}

int process_frame(Scaler scaler, int srcHasAlpha, int outFormat, const unsigned char* src, int srcW, int srcH,
                  int srcStride, unsigned char* dst, int dstW, int dstH) {
  if (exports_closed()) return -1;
  videoScale& state = scaler_state();
  std::lock_guard<kestrix::CriticalSection> guard(state.lock);
  if (exports_closed()) return -1;
  return run_frame(state, repacked, scaler, srcHasAlpha, outFormat, src, srcW, srcH, srcStride, dst, dstW, dstH);
}

}  // namespace kestrix
