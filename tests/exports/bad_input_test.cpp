// Argument values a host may pass by mistake, one row each, with the result the
// exports give and a check that nothing outside the caller's buffers is
// touched. Buffers are exactly as large as the caller contract asks, with
// guard bytes around them; where the contract asks for more than a test can
// reasonably allocate, a small buffer stands in, and such a row must be one the
// library refuses without touching it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "kestrix/videoScale.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/test_device.h"

namespace {

using kestrix::testing::GuardedBuffer;
using kestrix::testing::ScopedTestDevice;

constexpr int64_t kMaxContractBytes = int64_t{64} << 20;
constexpr std::size_t kStandInBytes = 4096;

// The defaults describe a call the library accepts: 32 pixels of 4 bytes fill the 128-byte stride
// exactly. A row therefore only has to state what it changes, and a refusal can be traced to that
// change.
struct FrameArgs {
  int srcHasAlpha = 1;
  int outFormat = 0;
  int srcW = 32, srcH = 24, srcStride = 128;
  int dstW = 16, dstH = 12;
  // A null flag replaces only the pointer handed to the library. The buffer is still allocated and
  // its guards are still checked.
  bool nullSrc = false, nullDst = false;
  int reserved = 0;
};

// Also a valid call by default: 8 pixels of 4 bytes make the 32-byte stride.
struct OverlayArgs {
  int aW = 8, aH = 6, aStride = 32;
  bool nullPicture = false;
};

// kOverlayThenFrame exists because storing a picture does not show that it can be blended; the
// frame call after it has to use the stored picture.
enum class Calls { kFrame, kOverlay, kOverlayThenFrame };

struct Row {
  const char* name;
  Calls calls;
  FrameArgs frame;
  OverlayArgs overlay;
  // For kOverlayThenFrame this is the frame's result, since the overlay's own success is asserted
  // separately. Frames are refused with -1 and overlays with 0; both succeed with 1.
  int expected;  // of the last call
};

// Widens before negating, because -INT_MIN does not fit in an int. For INT_MIN this gives
// 2147483648.
int64_t magnitude(int v) { return v < 0 ? -int64_t{v} : int64_t{v}; }

// Bytes the caller contract asks for, or -1 when no sensible buffer exists.
int64_t source_bytes(const FrameArgs& f) {
  // Any nonzero srcHasAlpha counts as 4 bytes per pixel, so -1 and 255 size the buffer as 1 does.
  // The multiplication is done in 64 bits because some rows choose srcW so that the product leaves
  // 32 bits.
  const int64_t rowBytes = int64_t{f.srcHasAlpha != 0 ? 4 : 3} * f.srcW;
  const int64_t rows = magnitude(f.srcH);
  // Zero or negative widths and zero heights give an empty buffer, so the size never turns
  // negative before the cast to size_t.
  if (rowBytes <= 0 || rows == 0) return 0;
  // The last row needs only its pixels, not its padding. With stride 131 the default source takes
  // 23 * 131 + 128 = 3141 bytes, so a read of the padding after the last row would leave the
  // buffer. A negative stride counts as 0, which leaves room for one row.
  return (rows - 1) * (f.srcStride > 0 ? f.srcStride : 0) + rowBytes;
}
int64_t output_bytes(const FrameArgs& f) {
  if (f.dstW <= 0 || f.dstH <= 0) return 0;
  const int64_t pixels = int64_t{f.dstW} * f.dstH;
  // Halving first matters for INT_MAX x INT_MAX, where pixels is near 2^62 and three times that
  // would overflow. The remainder restores the rounding for odd counts: 17 x 1 gives 8 * 3 + 1 =
  // 25, the same as 51 / 2.
  return pixels / 2 * 3 + pixels % 2;  // (dstW * dstH * 3) / 2 without leaving 64 bits
}
int64_t overlay_bytes(const OverlayArgs& o) {
  if (o.aStride <= 0) return 0;
  // aW plays no part here. The row with aW 0x40000000 and stride 16 gets just 6 * 16 = 96 bytes,
  // so its refusal has to come from the library's own check of width against stride.
  return magnitude(o.aH) * o.aStride;
}

// A buffer of the contract size, or a small stand-in when that is too large.
std::unique_ptr<GuardedBuffer> contract_buffer(int64_t bytes, bool* standIn, unsigned char fill) {
  *standIn = bytes > kMaxContractBytes;
  // The cast is reached only for sizes from 0 to the limit, as the size helpers return no negative
  // value.
  const std::size_t size = *standIn ? kStandInBytes : static_cast<std::size_t>(bytes);
  auto buffer = std::make_unique<GuardedBuffer>(size, fill);
  // Writes a varying pattern that wraps modulo 256, so neighbouring bytes differ. With fill 40,
  // index 31 gives 257, stored as 1.
  for (std::size_t i = 0; i < size; ++i) buffer->data()[i] = static_cast<unsigned char>(fill + i * 7);
  return buffer;
}

// Overwrites standIn but appends to damage, so one string can gather the findings of several calls
// in a row of the table.
int call_frame(const FrameArgs& f, bool* standIn, std::string* damage) {
  bool srcStandIn = false, dstStandIn = false;
  auto src = contract_buffer(source_bytes(f), &srcStandIn, 40);
  auto dst = contract_buffer(output_bytes(f), &dstStandIn, 0);
  *standIn = srcStandIn || dstStandIn;
  // Both buffers outlive the call, so their guards can be examined afterwards whatever the result
  // was.
  const int result = cu_processing(f.srcHasAlpha, f.outFormat, f.nullSrc ? nullptr : src->data(), f.srcW, f.srcH,
                                   f.srcStride, f.nullDst ? nullptr : dst->data(), f.dstW, f.dstH, f.reserved);
  if (!src->guards_intact()) *damage += " source guards";
  if (!dst->guards_intact()) *damage += " output guards";
  return result;
}

int call_overlay(const OverlayArgs& o, bool* standIn, std::string* damage) {
  // The helper writes the caller's flag directly, since an overlay call has a single buffer.
  auto picture = contract_buffer(overlay_bytes(o), standIn, 200);
  const int result = cu_set_alpha(o.nullPicture ? nullptr : picture->data(), o.aW, o.aH, o.aStride);
  if (!picture->guards_intact()) *damage += " overlay guards";
  return result;
}

// Takes a plain function pointer, which a lambda without captures converts to. This lets a table
// row edit a default FrameArgs inside its initializer.
FrameArgs frame(void (*change)(FrameArgs&)) {
  FrameArgs f;
  change(f);
  return f;
}
OverlayArgs overlay(void (*change)(OverlayArgs&)) {
  OverlayArgs o;
  change(o);
  return o;
}

// Empty braces mean default arguments, and a row ignores the half its call kind does not use.
// Several values sit right at a limit: 46341 squared is 2147488281, just past 2^31, while 46340
// squared is still below it; 3 * 0x2AAAAAAB is 2^31 + 1. Keep such values exact when editing, or
// the row stops testing its boundary.
const Row kRows[] = {
    {"valid frame, area scaler", Calls::kFrame, {}, {}, 1},
    {"valid frame, bicubic scaler", Calls::kFrame, frame([](FrameArgs& f) { f.dstW = 64, f.dstH = 48; }), {}, 1},
    {"null src", Calls::kFrame, frame([](FrameArgs& f) { f.nullSrc = true; }), {}, -1},
    {"null dst", Calls::kFrame, frame([](FrameArgs& f) { f.nullDst = true; }), {}, -1},
    {"srcW 0", Calls::kFrame, frame([](FrameArgs& f) { f.srcW = 0; }), {}, -1},
    {"srcW -1", Calls::kFrame, frame([](FrameArgs& f) { f.srcW = -1; }), {}, -1},
    {"srcW INT_MIN", Calls::kFrame, frame([](FrameArgs& f) { f.srcW = INT_MIN; }), {}, -1},
    {"srcH 0", Calls::kFrame, frame([](FrameArgs& f) { f.srcH = 0; }), {}, -1},
    {"srcH negative: bottom-up source", Calls::kFrame, frame([](FrameArgs& f) { f.srcH = -24; }), {}, 1},
    {"srcH INT_MIN", Calls::kFrame, frame([](FrameArgs& f) { f.srcH = INT_MIN; }), {}, -1},
    {"dstW 0", Calls::kFrame, frame([](FrameArgs& f) { f.dstW = 0; }), {}, -1},
    {"dstW -16", Calls::kFrame, frame([](FrameArgs& f) { f.dstW = -16; }), {}, -1},
    {"dstH 0", Calls::kFrame, frame([](FrameArgs& f) { f.dstH = 0; }), {}, -1},
    {"dstH -12", Calls::kFrame, frame([](FrameArgs& f) { f.dstH = -12; }), {}, -1},
    {"dstW and dstH negative", Calls::kFrame, frame([](FrameArgs& f) { f.dstW = -16, f.dstH = -12; }), {}, -1},
    {"65536 x 65536 output", Calls::kFrame, frame([](FrameArgs& f) { f.dstW = 65536, f.dstH = 65536; }), {}, -1},
    {"46341 x 46341 output: pixels past 2^31",
     Calls::kFrame,
     frame([](FrameArgs& f) { f.dstW = 46341, f.dstH = 46341; }),
     {},
     -1},
    {"INT_MAX x INT_MAX output: pixels near 2^62",
     Calls::kFrame,
     frame([](FrameArgs& f) { f.dstW = INT_MAX, f.dstH = INT_MAX; }),
     {},
     -1},
    {"INT_MAX x INT_MAX source",
     Calls::kFrame,
     frame([](FrameArgs& f) { f.srcW = INT_MAX, f.srcH = INT_MAX, f.srcStride = INT_MAX; }),
     {},
     -1},
    {"32768 x 16384 output: working image of 2^31 bytes",
     Calls::kFrame,
     frame([](FrameArgs& f) { f.dstW = 32768, f.dstH = 16384; }),
     {},
     -1},
    {"4 * srcW past 2^31",
     Calls::kFrame,
     frame([](FrameArgs& f) { f.srcW = 0x20000000, f.srcStride = INT_MAX; }),
     {},
     -1},
    {"3 * srcW past 2^31",
     Calls::kFrame,
     frame([](FrameArgs& f) { f.srcHasAlpha = 0, f.srcW = 0x2AAAAAAB, f.srcStride = INT_MAX; }),
     {},
     -1},
    {"srcStride * srcH past 2^31",
     Calls::kFrame,
     frame([](FrameArgs& f) { f.srcW = 16, f.srcH = 65536, f.srcStride = 65536; }),
     {},
     -1},
    {"srcStride * -srcH past 2^31",
     Calls::kFrame,
     frame([](FrameArgs& f) { f.srcW = 16, f.srcH = -65536, f.srcStride = 65536; }),
     {},
     -1},
    {"srcStride one below 4 * srcW", Calls::kFrame, frame([](FrameArgs& f) { f.srcStride = 127; }), {}, -1},
    {"srcStride of a 24-bit row for a 32-bit source",
     Calls::kFrame,
     frame([](FrameArgs& f) { f.srcStride = 96; }),
     {},
     -1},
    {"srcStride one below 3 * srcW",
     Calls::kFrame,
     frame([](FrameArgs& f) { f.srcHasAlpha = 0, f.srcStride = 95; }),
     {},
     -1},
    {"srcStride 0", Calls::kFrame, frame([](FrameArgs& f) { f.srcStride = 0; }), {}, -1},
    {"srcStride negative", Calls::kFrame, frame([](FrameArgs& f) { f.srcStride = -128; }), {}, -1},
    {"srcStride above 4 * srcW", Calls::kFrame, frame([](FrameArgs& f) { f.srcStride = 131; }), {}, 1},
    {"srcStride exactly 3 * srcW",
     Calls::kFrame,
     frame([](FrameArgs& f) { f.srcHasAlpha = 0, f.srcStride = 96; }),
     {},
     1},
    {"odd sizes, enlarged",
     Calls::kFrame,
     frame(
         [](FrameArgs& f) { f.srcHasAlpha = 0, f.srcW = 31, f.srcH = 15, f.srcStride = 93, f.dstW = 33, f.dstH = 17; }),
     {},
     1},
    {"odd sizes, shrunk, bottom-up, NV12",
     Calls::kFrame,
     frame(
         [](FrameArgs& f) { f.srcW = 33, f.srcH = -17, f.srcStride = 132, f.dstW = 15, f.dstH = 9, f.outFormat = 11; }),
     {},
     1},
    {"1 x 1 output", Calls::kFrame, frame([](FrameArgs& f) { f.dstW = 1, f.dstH = 1; }), {}, 1},
    {"1 x 1 output, bottom-up, NV12",
     Calls::kFrame,
     frame([](FrameArgs& f) { f.dstW = 1, f.dstH = 1, f.srcH = -24, f.outFormat = 11; }),
     {},
     1},
    {"17 x 1 output", Calls::kFrame, frame([](FrameArgs& f) { f.dstW = 17, f.dstH = 1; }), {}, 1},
    {"1 x 1 source", Calls::kFrame, frame([](FrameArgs& f) { f.srcW = 1, f.srcH = 1, f.srcStride = 4; }), {}, 1},
    {"format -1", Calls::kFrame, frame([](FrameArgs& f) { f.outFormat = -1; }), {}, 1},
    {"format 0", Calls::kFrame, frame([](FrameArgs& f) { f.outFormat = 0; }), {}, 1},
    {"format 10", Calls::kFrame, frame([](FrameArgs& f) { f.outFormat = 10; }), {}, 1},
    {"format 11", Calls::kFrame, frame([](FrameArgs& f) { f.outFormat = 11; }), {}, 1},
    {"format 12", Calls::kFrame, frame([](FrameArgs& f) { f.outFormat = 12; }), {}, 1},
    {"format INT_MAX", Calls::kFrame, frame([](FrameArgs& f) { f.outFormat = INT_MAX; }), {}, 1},
    {"format INT_MIN, bottom-up",
     Calls::kFrame,
     frame([](FrameArgs& f) { f.outFormat = INT_MIN, f.srcH = -24; }),
     {},
     1},
    {"srcHasAlpha -1", Calls::kFrame, frame([](FrameArgs& f) { f.srcHasAlpha = -1; }), {}, 1},
    {"srcHasAlpha 255", Calls::kFrame, frame([](FrameArgs& f) { f.srcHasAlpha = 255; }), {}, 1},
    {"reserved INT_MIN", Calls::kFrame, frame([](FrameArgs& f) { f.reserved = INT_MIN; }), {}, 1},

    {"valid overlay", Calls::kOverlay, {}, {}, 1},
    {"null imgAlpha", Calls::kOverlay, {}, overlay([](OverlayArgs& o) { o.nullPicture = true; }), 0},
    {"aW 0", Calls::kOverlay, {}, overlay([](OverlayArgs& o) { o.aW = 0; }), 0},
    {"aW -1", Calls::kOverlay, {}, overlay([](OverlayArgs& o) { o.aW = -1; }), 0},
    {"aH 0", Calls::kOverlay, {}, overlay([](OverlayArgs& o) { o.aH = 0; }), 0},
    {"aH INT_MIN", Calls::kOverlay, {}, overlay([](OverlayArgs& o) { o.aH = INT_MIN; }), 0},
    {"aStride one below 4 * aW", Calls::kOverlay, {}, overlay([](OverlayArgs& o) { o.aStride = 31; }), 0},
    {"aStride 0", Calls::kOverlay, {}, overlay([](OverlayArgs& o) { o.aStride = 0; }), 0},
    {"aStride negative", Calls::kOverlay, {}, overlay([](OverlayArgs& o) { o.aStride = -32; }), 0},
    {"4 * aW wraps to 0", Calls::kOverlay, {}, overlay([](OverlayArgs& o) { o.aW = 0x40000000, o.aStride = 16; }), 0},
    {"4 * aW wraps negative",
     Calls::kOverlay,
     {},
     overlay([](OverlayArgs& o) { o.aW = 0x20000000, o.aStride = INT_MAX; }),
     0},
    {"4 * aW past 2^31, aStride INT_MAX",
     Calls::kOverlay,
     {},
     overlay([](OverlayArgs& o) { o.aW = 0x3FFFFFFF, o.aStride = INT_MAX; }),
     0},
    {"INT_MAX x INT_MAX overlay",
     Calls::kOverlay,
     {},
     overlay([](OverlayArgs& o) { o.aW = INT_MAX, o.aH = INT_MAX, o.aStride = INT_MAX; }),
     0},
    {"aH * aStride past 2^31",
     Calls::kOverlay,
     {},
     overlay([](OverlayArgs& o) { o.aW = 16, o.aH = 65536, o.aStride = 65536; }),
     0},
    {"-aH * aStride past 2^31",
     Calls::kOverlay,
     {},
     overlay([](OverlayArgs& o) { o.aW = 16, o.aH = -65536, o.aStride = 65536; }),
     0},
    {"aStride not a multiple of 4, blended",
     Calls::kOverlayThenFrame,
     {},
     overlay([](OverlayArgs& o) { o.aStride = 33; }),
     1},
    {"aH negative: top-down overlay, blended",
     Calls::kOverlayThenFrame,
     {},
     overlay([](OverlayArgs& o) { o.aH = -6; }),
     1},
    {"overlay as large as the frame",
     Calls::kOverlayThenFrame,
     {},
     overlay([](OverlayArgs& o) { o.aW = 16, o.aH = 12, o.aStride = 64; }),
     1},
    {"overlay larger than the frame",
     Calls::kOverlayThenFrame,
     {},
     overlay([](OverlayArgs& o) { o.aW = 40, o.aH = 30, o.aStride = 161; }),
     1},
    {"overlay larger than the frame, top-down",
     Calls::kOverlayThenFrame,
     {},
     overlay([](OverlayArgs& o) { o.aW = 17, o.aH = -300, o.aStride = 70; }),
     1},
    {"overlay larger than an odd bottom-up NV12 frame", Calls::kOverlayThenFrame, frame([](FrameArgs& f) {
       // Combines the awkward cases: 33 * 4 = 132 leaves no row padding, the height is negative,
       // and the 15 x 9 output is odd both ways and smaller than the 20 x 20 overlay. The output
       // buffer is 67 * 3 + 1 = 202 bytes.
       f.srcW = 33, f.srcH = -17, f.srcStride = 132, f.dstW = 15, f.dstH = 9, f.outFormat = 11;
     }),
     overlay([](OverlayArgs& o) { o.aW = 20, o.aH = 20, o.aStride = 80; }), 1},
};

// All rows share one device and the library's global state, so each iteration has to clean up
// before and after itself. SCOPED_TRACE puts the row's name into any failure message.
TEST(BadInput, EveryRowGivesItsResultAndTouchesNothingOutsideTheBuffers) {
  ScopedTestDevice device;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Drops whatever an earlier test left behind, so a kFrame row runs with no stored picture.
    cu_cleanup();
    // Blending must be on, or the kOverlayThenFrame rows would never use their picture.
    cu_set_alpha_flag(1);
    std::string damage;
    bool standIn = false;
    int result = 0;

    if (row.calls == Calls::kFrame) {
      result = call_frame(row.frame, &standIn, &damage);
    } else {
      // A stored picture that a refused call must leave in place.
      OverlayArgs previous{2, 2, 8, false};
      // Takes the flags of the helper calls, so that standIn keeps describing the buffer of the
      // overlay under test.
      bool unused = false;
      ASSERT_EQ(call_overlay(previous, &unused, &damage), 1);
      // This is a reference to the live state, so the reads after the next call see its effect.
      // The pointer below is a copy taken before that call.
      const videoScale& state = kestrix::scaler_state();
      const unsigned char* storedBefore = state.imgAlpha;

      result = call_overlay(row.overlay, &standIn, &damage);
      // An accepted overlay replaces the previous picture, so these comparisons hold only for a
      // refusal.
      if (result == 0) {
        EXPECT_EQ(state.imgAlpha, storedBefore) << "a refused overlay must keep the previous one";
        EXPECT_EQ(state.aW, previous.aW);
        EXPECT_EQ(state.aH, previous.aH);
        EXPECT_EQ(state.aStride, previous.aStride);
      }
      if (row.calls == Calls::kOverlayThenFrame) {
        // The final check sees only the frame's result. Without this assertion a refused overlay
        // would go unnoticed, because the frame could still succeed with the 2 x 2 picture.
        ASSERT_EQ(result, 1);
        result = call_frame(row.frame, &unused, &damage);
      }
    }

    EXPECT_EQ(result, row.expected);
    EXPECT_EQ(damage, "");
    if (standIn) {
      EXPECT_NE(result, 1) << "only a refused call may be given a stand-in buffer";
    }
    cu_cleanup();
    // Checked per row, so a leak is reported under the name of the row that caused it.
    EXPECT_EQ(device->liveAllocations(), 0u);
  }
}

// The tenth argument is reserved: any value gives the same frame.
TEST(BadInput, ReservedArgumentChangesNothing) {
  ScopedTestDevice device;
  FrameArgs f;
  // The default arguments give 23 * 128 + 128 = 3072 source bytes and 288 output bytes.
  GuardedBuffer src(static_cast<std::size_t>(source_bytes(f)));
  for (std::size_t i = 0; i < src.size(); ++i) src.data()[i] = static_cast<unsigned char>(i * 37 + 11);
  GuardedBuffer first(static_cast<std::size_t>(output_bytes(f)));
  GuardedBuffer second(static_cast<std::size_t>(output_bytes(f)));
  // The reference frame, with reserved 0. The literal 1 and 0 repeat the defaults of srcHasAlpha
  // and outFormat, from which the buffers were sized; change them together.
  ASSERT_EQ(cu_processing(1, 0, src.data(), f.srcW, f.srcH, f.srcStride, first.data(), f.dstW, f.dstH, 0), 1);
  for (int reserved : {1, -1, INT_MAX, INT_MIN, 0x5A5A5A5A}) {
    ASSERT_EQ(cu_processing(1, 0, src.data(), f.srcW, f.srcH, f.srcStride, second.data(), f.dstW, f.dstH, reserved), 1);
    EXPECT_EQ(0, std::memcmp(first.data(), second.data(), first.size())) << "reserved " << reserved;
  }
  // One check at the end covers all the calls, since the same three buffers serve throughout.
  EXPECT_TRUE(first.guards_intact() && second.guards_intact() && src.guards_intact());
}

}  // namespace
