/* kestrix: per-frame resize, logo overlay and BGR(A) to YUV 4:2:0 conversion.
 *
 * Usable from C and C++. The five functions below are the library's whole
 * binary interface; they may be called from any thread.
 *
 *   cu_initialized()   once, before the first frame: picks and sets up the device
 *   cu_set_alpha()     stores a 32-bit premultiplied overlay (logo), copied
 *   cu_set_alpha_flag  switches blending of the overlay on (nonzero) or off
 *   cu_processing()    converts one frame
 *   cu_cleanup()       releases every device resource
 */
#ifndef KESTRIX_KESTRIX_H_
#define KESTRIX_KESTRIX_H_

#if defined(_WIN32)
#if defined(KESTRIX_BUILDING_LIBRARY)
#define KESTRIX_API __declspec(dllexport)
#else
#define KESTRIX_API __declspec(dllimport)
#endif
#define KESTRIX_CALL __cdecl
#else
#define KESTRIX_API __attribute__((visibility("default")))
#define KESTRIX_CALL
#endif

/* Output format codes for cu_processing; any code other than NV12 gives I420. */
#define KESTRIX_FORMAT_I420 0
#define KESTRIX_FORMAT_NV12 11

#ifdef __cplusplus
extern "C" {
#endif

/* Selects the first usable device and sets it up. 1 on success, -1 otherwise. */
KESTRIX_API int KESTRIX_CALL cu_initialized(void);

/* Converts one frame.
 *   srcHasAlpha  nonzero: 4 bytes per source pixel (B, G, R, X); zero: 3 (B, G, R)
 *   outFormat    KESTRIX_FORMAT_NV12 (11) or anything else for I420
 *   src          first source row in memory; |srcH| rows, srcStride bytes apart
 *   srcH         row count; negative when the rows are stored bottom-up, which
 *                returns the output with its rows reversed (upright)
 *   dst          receives (dstW * dstH * 3) / 2 bytes of BT.709 limited-range YUV
 *   reserved     ignored
 * Returns 1 when dst was written, -1 on failure (bad arguments included). */
KESTRIX_API int KESTRIX_CALL cu_processing(int srcHasAlpha, int outFormat, const unsigned char* src, int srcW,
                                           int srcH, int srcStride, unsigned char* dst, int dstW, int dstH,
                                           int reserved);

/* Stores a copy of a 32-bit overlay: bytes B, G, R premultiplied by byte 3
 * (alpha). |aH| rows, aStride bytes apart; a positive aH means the rows are
 * stored bottom-up, a negative one top-down. The overlay is blended into the
 * lower right corner of every frame, ending one row above the last. Returns 1
 * on success and 0 on failure, when the previous overlay is kept if the
 * arguments were bad. */
KESTRIX_API int KESTRIX_CALL cu_set_alpha(const unsigned char* imgAlpha, int aW, int aH, int aStride);

/* Switches overlay blending on (nonzero) or off (0), from the next frame on. */
KESTRIX_API void KESTRIX_CALL cu_set_alpha_flag(int alphaFlag);

/* Frees every device buffer and the overlay, and resets the device. */
KESTRIX_API void KESTRIX_CALL cu_cleanup(void);

#ifdef __cplusplus
} /* extern "C" */

#include <mutex>

namespace kestrix {
namespace runtime {
struct Array;
}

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

// Resizing kernels for a frame. kAuto is cu_processing's own choice: bicubic
// when the frame shrinks in neither direction, area otherwise.
enum class Scaler { kAuto, kBicubic, kArea, kBilinear, kBicubic24, kBSpline };
}  // namespace kestrix

// Everything the library keeps between calls. There is one instance, used by
// the exports; the methods expect `lock` to be held.
class videoScale {
 public:
  videoScale() noexcept;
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
  void releaseFrameBuffers();
  // Clears the bytes of the source array that an earlier, wider upload wrote
  // past this frame's rows, so they read as zero like a fresh array's.
  bool clearStaleColumns(int rowBytes);

  // Bytes per row the last upload into srcArray wrote; 0 for a fresh array.
  int uploadedRowBytes;
};

namespace kestrix {

// The library's one videoScale.
videoScale& scaler_state();

// cu_processing with a chosen resizing kernel, under the same lock and with
// the same result: 1, or -1 on failure (bad arguments included). The bilinear,
// 24-bit bicubic and B-spline kernels read 3-byte pixels, so a 32-bit source
// meant for one of them is first repacked on the host to B, G, R rows packed
// 3 * srcW apart (memory order kept, so a negative srcH still flips); the
// repack buffer is kept and reused while the frame size stays. Such a source
// needs srcStride >= 4 * srcW. The cached source array keeps the row pitch of
// the call that made it, so at unchanged sizes a 32-bit stream cannot move
// from one of these kernels to the others (-1 until the sizes change or
// cu_cleanup runs), and moving the other way leaves the kernels' right edge
// reading the wider array's spare bytes. Available to programs that link
// kestrix statically.
int process_frame(Scaler scaler, int srcHasAlpha, int outFormat, const unsigned char* src, int srcW, int srcH,
                  int srcStride, unsigned char* dst, int dstW, int dstH);

}  // namespace kestrix

#endif /* __cplusplus */

#endif /* KESTRIX_KESTRIX_H_ */
