// kestrix::Converter: the frame pipeline of the exports with state of its own.
//
// The five exports share one state, so a process converts one frame at a
// time through them and two streams of different sizes rebuild each other's
// buffers. A Converter holds its own frame buffers, overlay, repack buffer and
// lock, and on the CPU device its own device (memory records, worker threads
// and fast-path plans), so converters in different threads run side by side
// and none rebuilds because another has another size. Each frame runs the
// exports' pipeline with the same kernels and gives process_frame's bytes.
// Where the library's device is not the CPU device (a GPU, or a runtime a
// test installed), converters keep their own buffers but take turns on that
// device with the exports.
//
// A converter may be used from any thread; its calls are serialised on its
// lock. Available to programs that link kestrix statically.
#pragma once

#include <memory>

#include "kestrix/scalers.h"

namespace kestrix {

class Converter {
 public:
  // `threads`: worker threads of the converter's own CPU device, the calling
  // thread included; 0 takes the library's count (KESTRIX_THREADS, or the
  // CPUs the process may run on). Makes no thread: they start with the first
  // frame and end with the converter.
  // What a frame of the previous sizes and pixel size gets when its row
  // stride differs from the stride the source array was made with.
  enum class StrideChange {
    // Buffers of its own: every frame gives the bytes of the same call made
    // alone.
    kFreshBuffers,
    // The array as it is while the frame's rows fit in it, as the exports
    // keep it: the frame gives the bytes of a call at the array's stride
    // (the array's bytes past each row repeat the row's last pixel).
    kKeepWiderArray,
  };

  explicit Converter(int threads = 0, StrideChange onStrideChange = StrideChange::kFreshBuffers);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Sets the device up, as cu_initialized does; the first frame does it too.
  // False when no device is usable (the set-up's messages went to the debug
  // sink).
  bool open();

  // cu_set_alpha and cu_set_alpha_flag for this converter: a premultiplied
  // B, G, R, A overlay, rows bottom-up for a positive height.
  bool set_overlay(const unsigned char* pixels, int width, int height, int stride);
  void set_overlay_enabled(bool on);

  // One frame: the arguments, checks and bytes of process_frame, for this
  // converter's state. A frame with the sizes of the previous one but another
  // pixel size starts with fresh buffers, and one with another row stride as
  // the StrideChange says.
  bool convert(Scaler scaler, int srcHasAlpha, int outFormat, const unsigned char* src, int srcW, int srcH,
               int srcStride, unsigned char* dst, int dstW, int dstH);

  // Frees the frame buffers and the overlay; the next frame makes them again.
  void release();

  // Whether frames run on a device of this converter's own.
  bool ownsDevice() const;
  // Worker threads of that device; 0 when frames run on the library's device.
  int workerThreads() const;
  // How often the frame buffers were made, for tests and tools.
  long bufferBuilds() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrix
