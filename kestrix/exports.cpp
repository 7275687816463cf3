// The library's entry points and its load-time objects.
//
// Initialisation order at load, all in this unit: the texture settings of
// textSrc are constant-initialised before anything runs; then the one
// videoScale is constructed; then the device module is registered. Unload
// runs the reverse: unregister, then destroy the object.
#include <mutex>

#include "kestrix/module/device_module.h"
#include "kestrix/videoScale.h"

namespace {

videoScale theScaler;
kestrix::module::Registration theModule;

}  // namespace

namespace kestrix {
videoScale& scaler_state() { return theScaler; }
}  // namespace kestrix

// No exception may cross into the host, which may not even be C++: each entry
// point turns one into its failure result. The runtime layer reports through
// statuses, so this is only a backstop (a lock that cannot be taken, say).
extern "C" {

KESTRIX_API int KESTRIX_CALL cu_initialized(void) {
  try {
    return videoScale::setUpDevice() ? 1 : -1;
  } catch (...) {
    return -1;
  }
}

KESTRIX_API int KESTRIX_CALL cu_processing(int srcHasAlpha, int outFormat, const unsigned char* src, int srcW,
                                           int srcH, int srcStride, unsigned char* dst, int dstW, int dstH,
                                           int /*reserved*/) {
  try {
    std::lock_guard guard(theScaler.lock);
    return theScaler.processFrame(srcHasAlpha, outFormat, src, srcW, srcH, srcStride, dst, dstW, dstH) ? 1 : -1;
  } catch (...) {
    return -1;
  }
}

KESTRIX_API int KESTRIX_CALL cu_set_alpha(const unsigned char* imgAlpha, int aW, int aH, int aStride) {
  try {
    std::lock_guard guard(theScaler.lock);
    return theScaler.setAlpha(imgAlpha, aW, aH, aStride) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

KESTRIX_API void KESTRIX_CALL cu_set_alpha_flag(int alphaFlag) {
  try {
    std::lock_guard guard(theScaler.lock);
    theScaler.setAlphaFlag(alphaFlag);
  } catch (...) {
  }
}

KESTRIX_API void KESTRIX_CALL cu_cleanup(void) {
  try {
    std::lock_guard guard(theScaler.lock);
    theScaler.release();
  } catch (...) {
  }
}

}  // extern "C"
