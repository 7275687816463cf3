// The library's entry points and its load-time objects.
//
// Initialisation order at load, all in this unit: the texture settings of
// textSrc are constant-initialised before anything runs; then the one
// videoScale is constructed; then the device module is registered. Unload
// (dlclose, or exit) runs one step, the last object here: it shuts the
// exports, unregisters the module and lets the default runtime go.
#include <atomic>
#include <mutex>
#include <new>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/unload.h"
#include "kestrix/videoScale.h"

namespace {

// Neither is destroyed by a destructor of its own: a host thread may still be
// inside cu_processing while another calls exit(), and must find both intact.
alignas(videoScale) unsigned char scaler_storage[sizeof(videoScale)];
videoScale& theScaler = *new (scaler_storage) videoScale();
alignas(kestrix::module::Registration) unsigned char module_storage[sizeof(kestrix::module::Registration)];
kestrix::module::Registration* const theModule = new (module_storage) kestrix::module::Registration();

// Set at unload: from then on every export returns its failure result without
// touching the device. Read before the lock too, so that threads streaming
// frames stop taking it and the teardown gets it after the frame in progress.
std::atomic<bool> closed{false};

#if !defined(_WIN32)
// fork() waits for the frame in progress, so the child inherits the lock free
// and the device between frames (the worker pool remakes its threads there).
void lock_for_fork() { theScaler.lock.lock(); }
void unlock_after_fork() { theScaler.lock.unlock(); }
[[maybe_unused]] const int fork_handlers = pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
#endif

struct Unload {
  ~Unload() {
    closed = true;
#if !defined(_WIN32)
    // Waits for the frame in progress. A host that did not call cu_cleanup
    // gets its buffers back here, the device calls it would have made, and
    // none where it holds nothing: the device may not even be chosen. (Windows
    // unloads under the loader lock, where the host calls cu_cleanup first;
    // and at process exit it has already ended the other threads, perhaps one
    // holding the lock.)
    {
      std::lock_guard guard(theScaler.lock);
      if (theScaler.srcArray != nullptr || theScaler.imgDstRGB != nullptr || theScaler.imgDstYuv != nullptr ||
          theScaler.imgAlpha != nullptr)
        theScaler.release();
      kestrix::release_repack_buffer();
    }
#endif
    theModule->~Registration();
    kestrix::runtime::release_default_runtime();
  }
} unload;

}  // namespace

namespace kestrix {
videoScale& scaler_state() { return theScaler; }
bool exports_closed() { return closed; }
}  // namespace kestrix

// No exception may cross into the host, which may not even be C++: each entry
// point turns one into its failure result. The runtime layer reports through
// statuses, so this is only a backstop (a lock that cannot be taken, say).
extern "C" {

KESTRIX_API int KESTRIX_CALL cu_initialized(void) {
  try {
    if (closed) return -1;
    return videoScale::setUpDevice() ? 1 : -1;
  } catch (...) {
    return -1;
  }
}

KESTRIX_API int KESTRIX_CALL cu_processing(int srcHasAlpha, int outFormat, const unsigned char* src, int srcW, int srcH,
                                           int srcStride, unsigned char* dst, int dstW, int dstH, int /*reserved*/) {
  try {
    if (closed) return -1;
    std::lock_guard guard(theScaler.lock);
    if (closed) return -1;
    return theScaler.processFrame(srcHasAlpha, outFormat, src, srcW, srcH, srcStride, dst, dstW, dstH) ? 1 : -1;
  } catch (...) {
    return -1;
  }
}

KESTRIX_API int KESTRIX_CALL cu_set_alpha(const unsigned char* imgAlpha, int aW, int aH, int aStride) {
  try {
    if (closed) return 0;
    std::lock_guard guard(theScaler.lock);
    if (closed) return 0;
    return theScaler.setAlpha(imgAlpha, aW, aH, aStride) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

KESTRIX_API void KESTRIX_CALL cu_set_alpha_flag(int alphaFlag) {
  try {
    if (closed) return;
    std::lock_guard guard(theScaler.lock);
    if (!closed) theScaler.setAlphaFlag(alphaFlag);
  } catch (...) {
  }
}

KESTRIX_API void KESTRIX_CALL cu_cleanup(void) {
  try {
    if (closed) return;
    std::lock_guard guard(theScaler.lock);
    if (!closed) theScaler.release();
  } catch (...) {
  }
}

}  // extern "C"
