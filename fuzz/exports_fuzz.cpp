// libFuzzer target over the five exports.
//
// The input is a little program: a header byte, then calls with their
// arguments, each argument drawn from a few bytes (layout below). The source
// and overlay pixels are the input's own bytes. Every buffer is exactly as
// large as the caller contract asks and has guard bytes on both sides,
// poisoned for AddressSanitizer. The target aborts, so that libFuzzer reports
// the input, when
//   - a call returns a value outside its results (1 / -1, 1 / 0), or another
//     result than the argument rules and a model of the buffer cache give,
//   - a guard byte changes,
//   - the library's state breaks its invariants,
//   - device memory is left after cu_cleanup.
//
// Layout, all multi-byte values little-endian; a read past the end gives 0:
//   header   u8; header % 4 == 3 selects fault mode, followed by u16 n: the
//            n % 512 + 1-th runtime operation of the input fails (the result
//            checks then only ask for a specified value)
//   call     u8 op; 0xFF ends the calls (the bytes after it only feed the
//            pixels), otherwise op % 10:
//            0-4  cu_processing   u8 pointers, u8 srcHasAlpha, u8 outFormat,
//                                 size srcW, size srcH, u8 flip, stride,
//                                 size dstW, size dstH, u8 reserved
//            5-6  cu_set_alpha    u8 pointers, size aW, size aH, u8 flip,
//                                 stride (relative to 4 * aW)
//            7    cu_set_alpha_flag u8
//            8    cu_cleanup
//            9    cu_processing with the previous frame's sizes: u8 pointers,
//                 u8 srcHasAlpha, u8 outFormat, u8 flip, stride
//   size     u8 k: k < 128 a small edge value (-2, -1, 0, 1, 2, 3, ... 15, 16,
//            17, ... 64, 65); k < 224 the value k - 128; k < 248 a u16 read
//            as -2 + u16 % 4099; otherwise a large value (46341, 65535, 65536,
//            2^20, 2^29, 0x2AAAAAAB, INT_MAX, INT_MIN)
//   stride   u8 k, k % 12 picks: row, row - 1, row + 1, row + u8, 0, -row,
//            3/4 row, 4/3 row, 2^20, INT_MAX, an i32, row + 16 * u8
//            (row = bpp * srcW, or 4 * aW for an overlay)
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/device_limits.h"
#include "kestrix/videoScale.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/test_device.h"

namespace {

using kestrix::testing::GuardedBuffer;

// Bounds that keep one execution in the milliseconds.
constexpr int64_t kMaxBufferBytes = int64_t{2} << 20;
constexpr int64_t kMaxDstPixels = int64_t{1} << 16;
// Per input: source pixels uploaded plus source texels the scalers read.
constexpr double kWorkBudget = double{1 << 21};
constexpr int kMaxCalls = 24;
constexpr std::size_t kStandInBytes = 256;

[[noreturn]] void fail(const char* what, int64_t a = 0, int64_t b = 0) {
  std::fprintf(stderr, "kestrix fuzz: %s (%" PRId64 ", %" PRId64 ")\n", what, a, b);
  std::abort();
}

// KESTRIX_FUZZ_TRACE=1 prints every call an input makes, for reading a crash.
const bool kTrace = std::getenv("KESTRIX_FUZZ_TRACE") != nullptr;

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  int32_t i32() {
    const uint32_t v = static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16;
    return static_cast<int32_t>(v);
  }
  bool done() const { return pos_ >= size_; }
  // Fills a buffer with the input's bytes, from the current position on, round and round.
  void fill(unsigned char* out, std::size_t n) const {
    if (size_ == 0) {
      std::memset(out, 0x5A, n);
      return;
    }
    std::size_t from = pos_ % size_;
    for (std::size_t done = 0; done < n;) {
      const std::size_t piece = std::min(n - done, size_ - from);
      std::memcpy(out + done, data_ + from, piece);
      done += piece;
      from = 0;
    }
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

int clamp_int(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v); }
int64_t magnitude(int v) { return v < 0 ? -int64_t{v} : int64_t{v}; }

int size_value(Reader& r) {
  static constexpr int kSmall[] = {-2, -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                   15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65};
  static constexpr int kLarge[] = {46341, 65535, 65536, 1 << 20, 1 << 29, 0x2AAAAAAB, INT_MAX, INT_MIN};
  const uint8_t k = r.u8();
  if (k < 128) return kSmall[k % (sizeof(kSmall) / sizeof(kSmall[0]))];
  if (k < 224) return k - 128;
  if (k < 248) return -2 + r.u16() % 4099;
  return kLarge[k - 248];
}

int stride_value(Reader& r, int64_t row) {
  switch (r.u8() % 12) {
    case 0: return clamp_int(row);
    case 1: return clamp_int(row - 1);
    case 2: return clamp_int(row + 1);
    case 3: return clamp_int(row + r.u8());
    case 4: return 0;
    case 5: return clamp_int(-row);
    case 6: return clamp_int(row * 3 / 4);
    case 7: return clamp_int(row * 4 / 3);
    case 8: return 1 << 20;
    case 9: return INT_MAX;
    case 10: return r.i32();
    default: return clamp_int(row + 16 * r.u8());
  }
}

int has_alpha_value(Reader& r) {
  static constexpr int kValues[] = {0, 1, -1, 2, 255, INT_MIN};
  return kValues[r.u8() % 6];
}

int format_value(Reader& r) {
  static constexpr int kValues[] = {0, 11, -1, 10, 12, INT_MAX, INT_MIN};
  const uint8_t k = r.u8();
  return k < 7 * 32 ? kValues[k % 7] : static_cast<int8_t>(k);
}

// What the cache holds, as far as the results depend on it: the four sizes
// and the width the source array was made with.
struct CacheModel {
  bool held = false;
  int srcW = 0, rows = 0, dstW = 0, dstH = 0;
  int64_t arrayWidth = 0;
};

// The devices' limits: the array sizes, and the grid rows, which bound the
// overlay's rows (one block per overlay pixel).
constexpr int64_t kMaxArrayWidth = kestrix::runtime::limits::kMaxArray2DWidth;
constexpr int64_t kMaxArrayHeight = kestrix::runtime::limits::kMaxArray2DHeight;
constexpr int64_t kMaxGridRows = kestrix::runtime::limits::kMaxGridY;

struct FrameCall {
  int srcHasAlpha, outFormat, srcW, srcH, srcStride, dstW, dstH, reserved;
  bool nullSrc, nullDst;
};

int bpp_of(const FrameCall& c) { return c.srcHasAlpha != 0 ? 4 : 3; }

// Refused before any device work: missing buffers, sizes of 0 or below, a
// pitch below the row's bytes, and byte counts beyond the 32-bit counts of the
// device interface.
bool refused_up_front(const FrameCall& c) {
  if (c.nullSrc || c.nullDst || c.srcW <= 0 || c.dstW <= 0 || c.dstH <= 0 || c.srcH == 0 || c.srcH == INT_MIN) {
    return true;
  }
  const int64_t rowBytes = int64_t{bpp_of(c)} * c.srcW;
  const int64_t pixels = int64_t{c.dstW} * c.dstH;
  return rowBytes > INT_MAX || pixels > INT_MAX / 4 || c.srcStride < rowBytes ||
         c.srcStride * magnitude(c.srcH) > INT_MAX;
}

// The result a frame call must give, updating the model as the call does.
int expected_frame_result(const FrameCall& c, CacheModel& m) {
  if (refused_up_front(c)) return -1;
  const int64_t rows = magnitude(c.srcH);
  const int64_t rowBytes = int64_t{bpp_of(c)} * c.srcW;
  const bool hit = m.held && m.srcW == c.srcW && m.rows == rows && m.dstW == c.dstW && m.dstH == c.dstH;
  if (!hit) {
    m = CacheModel{};
    if (c.srcStride > kMaxArrayWidth || rows > kMaxArrayHeight) return -1;
    m = CacheModel{true, c.srcW, static_cast<int>(rows), c.dstW, c.dstH, c.srcStride};
  }
  if (rowBytes > m.arrayWidth) return -1;
  // A launch the device refuses fails the frame.
  const videoScale& v = kestrix::scaler_state();
  if (v.alphaFlag == 1 && v.imgAlpha != nullptr && v.aW > 0 && magnitude(v.aH) > kMaxGridRows) return -1;
  return 1;
}

struct OverlayCall {
  int aW, aH, aStride;
  bool nullPicture;
};

int expected_overlay_result(const OverlayCall& c) {
  if (c.nullPicture || c.aW <= 0 || c.aH == 0 || c.aH == INT_MIN) return 0;
  const int64_t rowBytes = int64_t{c.aW} * 4;
  if (rowBytes > INT_MAX || c.aStride < rowBytes || magnitude(c.aH) * c.aStride > INT_MAX) return 0;
  return 1;
}

// The invariants of the library's state between calls.
void check_state() {
  const videoScale& s = kestrix::scaler_state();
  if (s.srcArray == nullptr) {
    if (s.srcW != 0 || s.srcH != 0 || s.dstW != 0 || s.dstH != 0) fail("cached sizes without a source array");
  } else {
    if (s.imgDstRGB == nullptr || s.imgDstYuv == nullptr) fail("source array without frame buffers");
    if (s.srcW <= 0 || s.srcH <= 0 || s.dstW <= 0 || s.dstH <= 0) fail("source array without sizes");
  }
  if (s.alphaFlag != 0 && s.alphaFlag != 1) fail("alpha flag neither 0 nor 1", s.alphaFlag);
  if (s.imgAlpha != nullptr && (s.aW <= 0 || s.aH == 0 || s.aStride < int64_t{s.aW} * 4)) {
    fail("stored overlay with sizes it could not have", s.aW, s.aStride);
  }
}

void check_model(const CacheModel& m) {
  const videoScale& s = kestrix::scaler_state();
  if (m.held != (s.srcArray != nullptr)) fail("cache model and library disagree on holding buffers", m.held);
  if (m.held && (s.srcW != m.srcW || s.srcH != m.rows || s.dstW != m.dstW || s.dstH != m.dstH)) {
    fail("cache model and library disagree on the sizes", s.srcW, s.dstW);
  }
}

std::unique_ptr<GuardedBuffer> buffer_for(int64_t contractBytes, bool refused, const Reader& r) {
  const int64_t bytes = refused && contractBytes > int64_t{kStandInBytes} ? int64_t{kStandInBytes} : contractBytes;
  auto buffer = std::make_unique<GuardedBuffer>(static_cast<std::size_t>(bytes < 0 ? 0 : bytes));
  r.fill(buffer->data(), buffer->size());
  return buffer;
}

struct Session {
  bool faultMode = false;
  CacheModel model;
  double workLeft = kWorkBudget;
  FrameCall previous{1, 0, 16, 16, 64, 16, 16, 0, false, false};
};

void frame_call(Session& s, Reader& r, bool samePrevious) {
  FrameCall c = s.previous;
  const uint8_t pointers = r.u8();
  c.nullSrc = (pointers & 0x0F) == 0x01;
  c.nullDst = (pointers & 0x0F) == 0x02;
  c.srcHasAlpha = has_alpha_value(r);
  c.outFormat = format_value(r);
  if (!samePrevious) c.srcW = size_value(r), c.srcH = size_value(r);
  if (r.u8() & 1) c.srcH = c.srcH == INT_MIN ? INT_MIN : -c.srcH;
  c.srcStride = stride_value(r, int64_t{bpp_of(c)} * c.srcW);
  if (!samePrevious) {
    c.dstW = size_value(r), c.dstH = size_value(r);
    c.reserved = static_cast<int>(r.u8() * 0x01010101u);
  }

  const bool refused = refused_up_front(c);
  const int64_t rows = magnitude(c.srcH);
  const int64_t rowBytes = int64_t{bpp_of(c)} * c.srcW;
  const int64_t srcBytes = rows > 0 && rowBytes > 0 ? (rows - 1) * (c.srcStride > 0 ? c.srcStride : 0) + rowBytes : 0;
  const int64_t dstPixels = c.dstW > 0 && c.dstH > 0 ? int64_t{c.dstW} * c.dstH : 0;
  if (!refused) {
    // Too large for a quick execution, or past this input's budget: skipped.
    if (srcBytes > kMaxBufferBytes || dstPixels > kMaxDstPixels) return;
    // The area scaler reads every source texel under an output pixel, so a
    // frame that shrinks a lot in one direction costs far more than its pixels.
    const double fx = static_cast<double>(c.srcW) / c.dstW, fy = static_cast<double>(rows) / c.dstH;
    const double taps = fx <= 1 && fy <= 1 ? 16.0 : (fx + 2) * (fy + 2);
    const double work = static_cast<double>(c.srcW) * static_cast<double>(rows) + static_cast<double>(dstPixels) * taps;
    if (work > s.workLeft) return;
    s.workLeft -= work;
  }
  s.previous = c;

  auto src = buffer_for(srcBytes, refused, r);
  auto dst = buffer_for(dstPixels / 2 * 3 + dstPixels % 2, refused, r);  // (dstW * dstH * 3) / 2
  const int expected = s.faultMode ? 0 : expected_frame_result(c, s.model);
  const int result = cu_processing(c.srcHasAlpha, c.outFormat, c.nullSrc ? nullptr : src->data(), c.srcW, c.srcH,
                                   c.srcStride, c.nullDst ? nullptr : dst->data(), c.dstW, c.dstH, c.reserved);
  if (kTrace) {
    std::fprintf(stderr, "cu_processing(%d, %d, %s, %d, %d, %d, %s, %d, %d, %d) = %d, model %d\n", c.srcHasAlpha,
                 c.outFormat, c.nullSrc ? "null" : "src", c.srcW, c.srcH, c.srcStride, c.nullDst ? "null" : "dst",
                 c.dstW, c.dstH, c.reserved, result, expected);
  }
  if (result != 1 && result != -1) fail("cu_processing gave neither 1 nor -1", result);
  if (refused && result != -1) fail("cu_processing accepted arguments it must refuse", c.srcW, c.dstW);
  if (!s.faultMode && result != expected) fail("cu_processing result differs from the model", result, expected);
  if (!src->guards_intact()) fail("cu_processing touched the source's guard bytes", c.srcW, c.srcStride);
  if (!dst->guards_intact()) fail("cu_processing touched the output's guard bytes", c.dstW, c.dstH);
}

void overlay_call(Session& s, Reader& r) {
  OverlayCall c{};
  c.nullPicture = (r.u8() & 0x0F) == 0x01;
  c.aW = size_value(r);
  c.aH = size_value(r);
  if (r.u8() & 1) c.aH = c.aH == INT_MIN ? INT_MIN : -c.aH;
  c.aStride = stride_value(r, int64_t{c.aW} * 4);

  const int expected = expected_overlay_result(c);
  const int64_t bytes = c.aStride > 0 ? magnitude(c.aH) * c.aStride : 0;
  if (expected == 1 && bytes > kMaxBufferBytes) return;
  const videoScale& state = kestrix::scaler_state();
  const int before[3] = {state.aW, state.aH, state.aStride};
  const unsigned char* storedBefore = state.imgAlpha;

  auto picture = buffer_for(bytes, expected == 0, r);
  const int result = cu_set_alpha(c.nullPicture ? nullptr : picture->data(), c.aW, c.aH, c.aStride);
  if (kTrace) {
    std::fprintf(stderr, "cu_set_alpha(%s, %d, %d, %d) = %d, expected %d\n", c.nullPicture ? "null" : "picture", c.aW,
                 c.aH, c.aStride, result, expected);
  }
  if (result != 1 && result != 0) fail("cu_set_alpha gave neither 1 nor 0", result);
  if (expected == 0 && result != 0) fail("cu_set_alpha accepted arguments it must refuse", c.aW, c.aStride);
  if (!s.faultMode && result != expected) fail("cu_set_alpha refused good arguments", c.aW, c.aStride);
  if (expected == 0 && (state.imgAlpha != storedBefore || state.aW != before[0] || state.aH != before[1] ||
                        state.aStride != before[2])) {
    fail("a refused cu_set_alpha changed the stored overlay");
  }
  if (result == 1 && (state.aW != c.aW || state.aH != c.aH || state.aStride != c.aStride)) {
    fail("cu_set_alpha recorded other sizes than it was given");
  }
  if (!picture->guards_intact()) fail("cu_set_alpha touched the picture's guard bytes", c.aW, c.aStride);
}

// Live for the whole process, like the library's own device.
kestrix::runtime::CpuDevice* theDevice = nullptr;
kestrix::module::Registration* theRegistration = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A device of its own with two workers: the default one would start a
  // worker per core for frames of a few pixels.
  theDevice = new kestrix::runtime::CpuDevice(2);
  theRegistration = new kestrix::module::Registration(*theDevice);
  kestrix::runtime::install(theDevice);
  if (cu_initialized() != 1) fail("cu_initialized failed on the CPU device");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Reader r(data, size);
  Session s;
  const uint8_t header = r.u8();
  s.faultMode = header % 4 == 3;

  std::unique_ptr<kestrix::testing::TestDevice> faulty;
  if (s.faultMode) {
    faulty = std::make_unique<kestrix::testing::TestDevice>(std::vector<int>{2}, 1);
    faulty->failNthCall(r.u16() % 512 + 1);
    kestrix::runtime::install(faulty.get());  // no device resource is held between inputs
  }
  cu_set_alpha_flag(0);

  for (int calls = 0; calls < kMaxCalls && !r.done(); ++calls) {
    const uint8_t op = r.u8();
    if (op == 0xFF) break;
    switch (op % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: frame_call(s, r, false); break;
      case 5:
      case 6: overlay_call(s, r); break;
      case 7: {
        static constexpr int kFlags[] = {0, 1, -1, 5, INT_MIN, 2};
        const int flag = kFlags[r.u8() % 6];
        cu_set_alpha_flag(flag);
        if (kestrix::scaler_state().alphaFlag != (flag != 0 ? 1 : 0)) fail("alpha flag stored wrongly", flag);
        break;
      }
      case 8:
        cu_cleanup();
        s.model = CacheModel{};
        break;
      default: frame_call(s, r, true); break;
    }
    check_state();
    if (!s.faultMode) check_model(s.model);
  }

  cu_cleanup();
  check_state();
  const std::size_t left = faulty ? faulty->liveAllocations() : theDevice->liveAllocations();
  if (left != 0) fail("device memory left after cu_cleanup", static_cast<int64_t>(left));
  if (faulty) kestrix::runtime::install(theDevice);
  return 0;
}
