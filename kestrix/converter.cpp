#include "kestrix/converter.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/videoScale.h"

namespace kestrix {

// A CPU device of the converter's own with the device module registered on
// it: launches, plans and the frame's held-back work are then the converter's
// alone, and need none of the exports' lock.
struct OwnDevice {
  explicit OwnDevice(int threads) : cpu(threads), module(cpu) {}
  runtime::CpuDevice cpu;
  module::Registration module;
};

struct Converter::State {
  State(int threads, StrideChange onStrideChange) : threads(threads), onStrideChange(onStrideChange) {}

  // Where the library's device is the CPU device, this converter gets one of
  // its own; elsewhere (or without memory for it) it shares the library's.
  // Decided at the first call, which is when the library picks its device.
  void decide() {
    if (decided) return;
    decided = true;
    if (dynamic_cast<runtime::CpuDevice*>(&runtime::current().chosen()) != nullptr)
      own.reset(new (std::nothrow) OwnDevice(threads > 0 ? threads : runtime::configured_worker_threads()));
    frames.emplace(own != nullptr ? &own->cpu : nullptr);
  }

  // On the shared device, buffers a cu_cleanup reset under this converter are
  // gone: forget them before touching any. `lock` and the exports' lock held.
  void check_shared_device() {
    if (own != nullptr) return;
    const unsigned long resets = device_resets();
    if (resets != resets_seen) {
      frames->forgetBuffers();
      have_key = false;
      resets_seen = resets;
      if (!overlay.empty()) frames->setAlpha(overlay.data(), overlayW, overlayH, overlayStride);
    }
  }

  // Where a frame runs: the converter's own device needs only `lock`; the
  // shared one also the exports' lock, which every call there takes second.
  template <class Work>
  auto on_device(Work&& work) -> decltype(work()) {
    std::lock_guard<std::mutex> guard(lock);
    decide();
    if (own != nullptr) return work();
    if (exports_closed()) return decltype(work()){};
    std::lock_guard<CriticalSection> shared(scaler_state().lock);
    if (exports_closed()) return decltype(work()){};
    check_shared_device();
    return work();
  }

  const int threads;
  const StrideChange onStrideChange;
  bool decided = false;
  std::unique_ptr<OwnDevice> own;
  // Made on the device once it is decided; its buffers go before the device.
  std::optional<videoScale> frames;
  RepackBuffer repack;
  std::mutex lock;
  bool opened = false;
  // On the shared device, a copy of the overlay to store again after a reset.
  std::vector<unsigned char> overlay;
  int overlayW = 0, overlayH = 0, overlayStride = 0;
  unsigned long resets_seen = device_resets();

  // The previous frame's sizes and pixel layout, and the stride the source
  // array was made with.
  bool have_key = false;
  int srcW = 0, rows = 0, dstW = 0, dstH = 0, bpp = 0, stride = 0;
  bool repacked = false;
  std::atomic<long> builds{0};
};

Converter::Converter(int threads, StrideChange onStrideChange) : state_(new State(threads, onStrideChange)) {}

Converter::~Converter() {
  // The converter's own device frees what it holds as it goes; the shared
  // device gets back this converter's buffers alone.
  if (state_->decided && state_->own == nullptr) release();
}

bool Converter::open() {
  return state_->on_device([&] {
    if (!state_->opened) state_->opened = state_->own != nullptr || videoScale::setUpDevice();
    return state_->opened;
  });
}

bool Converter::set_overlay(const unsigned char* pixels, int width, int height, int stride) {
  State& s = *state_;
  return s.on_device([&] {
    std::vector<unsigned char>().swap(s.overlay);
    if (!s.frames->setAlpha(pixels, width, height, stride)) return false;
    if (s.own == nullptr) {
      // setAlpha has checked the sizes; the copy is what it copied.
      const std::size_t bytes = static_cast<std::size_t>(height < 0 ? -height : height) * stride;
      try {
        s.overlay.assign(pixels, pixels + bytes);
      } catch (const std::bad_alloc&) {
        return false;
      }
      s.overlayW = width;
      s.overlayH = height;
      s.overlayStride = stride;
    }
    return true;
  });
}

void Converter::set_overlay_enabled(bool on) {
  state_->on_device([&] {
    state_->frames->setAlphaFlag(on ? 1 : 0);
    return true;
  });
}

bool Converter::convert(Scaler scaler, int srcHasAlpha, int outFormat, const unsigned char* src, int srcW, int srcH,
                        int srcStride, unsigned char* dst, int dstW, int dstH) {
  State& s = *state_;
  return s.on_device([&] {
    if (!s.opened) s.opened = s.own != nullptr || videoScale::setUpDevice();
    if (!s.opened) return false;
    // INT_MIN has no magnitude; the pipeline refuses it.
    const int rows = srcH == INT_MIN ? 0 : srcH < 0 ? -srcH : srcH;
    const int bpp = srcHasAlpha != 0 ? 4 : 3;
    const bool repacked = bpp == 4 && reads_three_byte_pixels(scaler);
    const bool sameSizes = s.have_key && s.srcW == srcW && s.rows == rows && s.dstW == dstW && s.dstH == dstH;
    // The cached source array keeps the pitch it was made with (a repacked
    // frame's is always its packed rows'); another pixel layout at the same
    // sizes gets buffers of its own, and another stride as asked.
    const bool keepsArray = repacked || srcStride == s.stride ||
                            (s.onStrideChange == StrideChange::kKeepWiderArray && srcStride < s.stride);
    if (sameSizes && (s.bpp != bpp || s.repacked != repacked || !keepsArray)) s.frames->releaseFrameBuffers();
    const long before = s.frames->bufferBuilds();
    const bool done = run_frame(*s.frames, s.repack, scaler, srcHasAlpha, outFormat, src, srcW, srcH, srcStride, dst,
                                dstW, dstH) == 1;
    const bool built = s.frames->bufferBuilds() != before;
    // After a failure nothing is known of what is cached.
    if (!done) s.frames->releaseFrameBuffers();
    s.builds.store(s.frames->bufferBuilds(), std::memory_order_relaxed);
    s.have_key = done;
    s.srcW = srcW;
    s.rows = rows;
    s.dstW = dstW;
    s.dstH = dstH;
    s.bpp = bpp;
    if (built) s.stride = srcStride;
    s.repacked = repacked;
    return done;
  });
}

void Converter::release() {
  state_->on_device([&] {
    state_->frames->releaseBuffers();
    state_->repack.release();
    std::vector<unsigned char>().swap(state_->overlay);
    state_->have_key = false;
    return true;
  });
}

bool Converter::ownsDevice() const { return state_->own != nullptr; }

int Converter::workerThreads() const { return state_->own != nullptr ? state_->own->cpu.workerThreads() : 0; }

long Converter::bufferBuilds() const { return state_->builds.load(std::memory_order_relaxed); }

}  // namespace kestrix
