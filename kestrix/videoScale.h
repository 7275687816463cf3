// The library's state behind the five exports: the one videoScale, its lock,
// and the frame function with a chosen resizing kernel. Internal: the
// installed header is kestrix.h alone.
#pragma once

#include "kestrix/kestrix.h"
#include "kestrix/scalers.h"

#include <cstddef>
#include <memory>
#include <mutex>

namespace kestrix {
namespace runtime {
struct Array;
class Runtime;
}  // namespace runtime

#if defined(_WIN32)
// The videoScale lock: a Windows critical section with the names
// std::lock_guard expects. The storage is the CRITICAL_SECTION itself, kept
// opaque so that this header does not pull in <windows.h>.
class CriticalSection {
 public:
  CriticalSection() noexcept;
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void lock() noexcept;
  void unlock() noexcept;

 private:
  alignas(void*) unsigned char section_[sizeof(void*) == 4 ? 24 : 40];
};
#else
using CriticalSection = std::mutex;
#endif

}  // namespace kestrix

// Everything the library keeps between calls. The exports use one instance on
// the library's runtime; each kestrix::Converter has its own, on a device of
// its own where it can. The methods expect `lock` to be held.
class videoScale {
 public:
  // On `runtime`, or on the library's current runtime when null.
  explicit videoScale(kestrix::runtime::Runtime* runtime = nullptr) noexcept;
  virtual ~videoScale();
  videoScale(const videoScale&) = delete;
  videoScale& operator=(const videoScale&) = delete;

  // The frame pipeline. `scaler` other than kAuto forces one resizing kernel.
  bool processFrame(int srcHasAlpha, int outFormat, const unsigned char* src, int srcW, int srcH, int srcStride,
                    unsigned char* dst, int dstW, int dstH, kestrix::Scaler scaler = kestrix::Scaler::kAuto);

  // The overlay store.
  bool setAlpha(const unsigned char* picture, int width, int height, int stride);
  void setAlphaFlag(int flag);

  // Frees every device resource and resets the device.
  void release();
  // Frees this object's buffers and leaves the device as it is, for an
  // instance that shares the device with others.
  void releaseBuffers();
  // Forgets the buffers without freeing them: the device they were on has
  // been reset under them.
  void forgetBuffers();
  // Frees the frame buffers and keeps the overlay.
  void releaseFrameBuffers();
  // How often processFrame made the frame buffers.
  long bufferBuilds() const { return builds; }

  // Index of the first usable device, or -1.
  static int cuda_check_device();
  // Selects and sets up the device, writing the debugger messages.
  static bool setUpDevice();

  unsigned char* imgDstRGB;
  unsigned char* imgDstYuv;
  int srcW;
  int srcH;
  int dstW;
  int dstH;
  kestrix::runtime::Array* srcArray;
  unsigned char* imgAlpha;
  int aW;
  int aH;
  int aStride;
  int alphaFlag;
  kestrix::CriticalSection lock;

 private:
  kestrix::runtime::Runtime& device();
  // Writes the source array's bytes past this frame's rows: each row's last
  // pixel, repeated to the array's width.
  bool fillRowEnds(const unsigned char* src, int srcStride, int rowBytes, int bpp);

  kestrix::runtime::Runtime* runtime_;
  long builds = 0;
  // Width in bytes srcArray was made with; 0 when there is none.
  int arrayWidth;
  // Host copy of the row ends, sized for the narrowest rows the array takes.
  std::unique_ptr<unsigned char[]> rowEnds;
};

namespace kestrix {

// The library's one videoScale.
videoScale& scaler_state();

// How often a videoScale has reset its device (cu_cleanup): buffers that
// other instances held on that device are gone.
unsigned long device_resets();

// True once the library is being unloaded (dlclose or exit): every entry
// point then fails without touching the device.
bool exports_closed();

// The repacked frame process_frame keeps; freed by the unload, lock held.
void release_repack_buffer();

// A 32-bit frame repacked to 3-byte pixels, kept between calls so that a
// steady stream allocates once.
class RepackBuffer {
 public:
  void release();
  // The buffer at `bytes`, or null when there is no memory for it.
  unsigned char* ensure(std::size_t bytes);

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t bytes_ = 0;
};

// process_frame's work on any videoScale with its repack buffer, `state.lock`
// held by the caller: 1, or -1 on failure.
int run_frame(videoScale& state, RepackBuffer& repack, Scaler scaler, int srcHasAlpha, int outFormat,
              const unsigned char* src, int srcW, int srcH, int srcStride, unsigned char* dst, int dstW, int dstH);

// cu_processing with a chosen resizing kernel, under the same lock and with
// the same result: 1, or -1 on failure (bad arguments included); kSpecified
// gives cu_processing's bytes. The kernels that read 3-byte pixels (see the
// catalogue) take a 32-bit source first repacked on the host to B, G, R rows
// packed 3 * srcW apart (memory order kept, so a negative srcH still flips);
// the repack buffer is kept and reused while the frame size stays. Such a
// source needs srcStride >= 4 * srcW. The cached source array keeps the row
// pitch of the call that made it, so at unchanged sizes a 32-bit stream
// cannot move from one of these kernels to the others (-1 until the sizes
// change or cu_cleanup runs), and moving the other way leaves the kernels'
// right edge reading the wider array's spare bytes (each row's last pixel,
// repeated). Available to programs that link kestrix statically.
int process_frame(Scaler scaler, int srcHasAlpha, int outFormat, const unsigned char* src, int srcW, int srcH,
                  int srcStride, unsigned char* dst, int dstW, int dstH);

}  // namespace kestrix
