// What a frame leaves behind when a runtime operation fails at each step that
// can fail; refused launches and kernel faults, which fail the frame but keep
// its other steps; and the calls that are refused before any device work.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kestrix/output_frame.h"
#include "kestrix/videoScale.h"
#include "tests/support/frame.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/test_device.h"

namespace {

using kestrix::runtime::Status;
using kestrix::testing::Call;
using kestrix::testing::Frame;
using kestrix::testing::GuardedBuffer;
using kestrix::testing::LaunchRecord;
using kestrix::testing::Op;
using kestrix::testing::op_name;
using kestrix::testing::scaler_fields;
using kestrix::testing::ScopedTestDevice;
using kestrix::testing::TestDevice;

// No device returns this by itself, so the injected failure is easy to spot.
constexpr Status kInjected = static_cast<Status>(4242);

// A shrinking bottom-up frame, so that a frame that got as far as the copy
// would also be flipped; and an older frame of other sizes, cached before it.
constexpr Frame kFrame{1, 0, 48, -33, 48 * 4 + 16, 31, 17};
constexpr Frame kOlder{0, 11, 20, 16, 60, 16, 16};

// A host frame of exactly the rows the caller owns, and an output buffer
// holding a pattern that shows whether anything, a flip included, wrote it.
struct Buffers {
  explicit Buffers(const Frame& f) : src(f.source_bytes()), dst(f.output_bytes()) {
    for (std::size_t i = 0; i < src.size(); ++i) src.data()[i] = static_cast<unsigned char>(i * 13 + 1);
    for (std::size_t i = 0; i < dst.size(); ++i) dst.data()[i] = pattern(i);
  }
  static unsigned char pattern(std::size_t i) { return static_cast<unsigned char>(i * 7 + i / 13); }
  bool dst_untouched() const {
    for (std::size_t i = 0; i < dst.size(); ++i)
      if (dst.data()[i] != pattern(i)) return false;
    return true;
  }
  GuardedBuffer src;
  GuardedBuffer dst;
};

int process(const Frame& f, Buffers& b) {
  const int result = kestrix::testing::run_frame(f, b.src.data(), b.dst.data());
  EXPECT_TRUE(b.src.guards_intact() && b.dst.guards_intact());
  return result;
}

int process(const Frame& f) {
  Buffers b(f);
  return process(f, b);
}

void set_overlay() {
  const std::vector<unsigned char> picture(6 * 32, 0x80);
  ASSERT_EQ(cu_set_alpha(picture.data(), 7, 6, 32), 1);
  cu_set_alpha_flag(1);
}

std::vector<const void*> returned(const TestDevice& d, Op op) {
  std::vector<const void*> out;
  for (const Call& c : d.calls())
    if (c.op == op && c.status == Status::kSuccess) out.push_back(c.device);
  return out;
}

// --- The failure table ---------------------------------------------------------

struct Fault {
  const char* step;
  Op op;
  int nth;
  // What the object holds afterwards.
  bool working, output, array;
};

const Fault kFaults[] = {
    {"5.1 allocation of the working image", Op::kMalloc, 1, false, false, false},
    {"5.1 zero fill of the working image", Op::kMemset, 1, true, false, false},
    {"5.2 allocation of the output frame", Op::kMalloc, 2, true, false, false},
    {"5.2 zero fill of the output frame", Op::kMemset, 2, true, true, false},
    {"5.3 source array", Op::kMallocArray, 1, true, true, false},
    {"6 upload", Op::kMemcpy2DToArray, 1, true, true, true},
    {"6 row ends past the pixels", Op::kMemcpy2DToArray, 2, true, true, true},
    {"7 binding", Op::kBindTexture, 1, true, true, true},
    {"14 copy back", Op::kMemcpy, 1, true, true, true},
};

TEST(PipelineFailure, EachFailingStepLeavesWhatTheTableSays) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.step);
    ScopedTestDevice device;
    set_overlay();
    ASSERT_EQ(process(kOlder), 1);
    const auto older = scaler_fields();

    device->clearCalls();
    device->failNth(fault.op, fault.nth, kInjected);
    Buffers buffers(kFrame);
    EXPECT_EQ(process(kFrame, buffers), -1);

    // The failing operation is the call's last.
    const std::vector<Call>& calls = device->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().op, fault.op) << device->trace();
    EXPECT_EQ(calls.back().status, kInjected);
    // The older buffers went first, in order.
    ASSERT_EQ(device->trace().rfind("createChannelDesc freeArray free free", 0), 0u) << device->trace();
    EXPECT_EQ(calls[1].device, older.srcArray);
    EXPECT_EQ(calls[2].device, older.imgDstRGB);
    EXPECT_EQ(calls[3].device, older.imgDstYuv);

    const auto now = scaler_fields();
    const std::vector<const void*> buffers_made = returned(*device, Op::kMalloc);
    EXPECT_EQ(now.imgDstRGB != nullptr, fault.working);
    EXPECT_EQ(now.imgDstYuv != nullptr, fault.output);
    EXPECT_EQ(now.srcArray != nullptr, fault.array);
    if (fault.working) {
      EXPECT_EQ(now.imgDstRGB, buffers_made.at(0));
    }
    if (fault.output) {
      EXPECT_EQ(now.imgDstYuv, buffers_made.at(1));
    }
    if (fault.array) {
      EXPECT_EQ(now.srcW, kFrame.srcW);
      EXPECT_EQ(now.srcH, kFrame.rows());
      EXPECT_EQ(now.dstW, kFrame.dstW);
      EXPECT_EQ(now.dstH, kFrame.dstH);
    } else {
      EXPECT_EQ(now.srcW + now.srcH + now.dstW + now.dstH, 0) << "cached sizes cleared";
    }
    EXPECT_EQ(now.imgAlpha, older.imgAlpha);
    EXPECT_FALSE(device->textureBound());
    const bool launched = fault.op == Op::kMemcpy;
    EXPECT_EQ(device->count(Op::kLaunch), launched ? 3 : 0);
    EXPECT_EQ(device->count(Op::kUnbindTexture), launched ? 1 : 0);
    EXPECT_TRUE(buffers.dst_untouched()) << "neither copied nor flipped";

    // The device holds exactly what the object points to: nothing is orphaned.
    EXPECT_EQ(device->liveAllocations(), static_cast<std::size_t>(fault.working + fault.output + fault.array + 1));

    // The next call releases a partial set and allocates again, or reuses a
    // complete one.
    device->clearCalls();
    EXPECT_EQ(process(kFrame), 1);
    std::string expected = "createChannelDesc";
    if (!fault.array) {
      for (int i = 0; i < fault.working + fault.output; ++i) expected += " free";
      expected += " malloc memset malloc memset mallocArray";
    }
    // kFrame's pitch leaves room past its rows: a second copy fills it.
    expected += " memcpy2DToArray memcpy2DToArray bindTexture";
    EXPECT_EQ(device->trace().rfind(expected, 0), 0u) << device->trace();
    EXPECT_EQ(device->liveAllocations(), 4u);

    cu_cleanup();
    EXPECT_EQ(device->liveAllocations(), 0u);
  }
}

// With the buffers cached, a failing upload, binding or copy keeps them all.
TEST(PipelineFailure, CachedBuffersSurviveALaterFailure) {
  for (Op op : {Op::kMemcpy2DToArray, Op::kBindTexture, Op::kMemcpy}) {
    SCOPED_TRACE(op_name(op));
    ScopedTestDevice device;
    ASSERT_EQ(process(kFrame), 1);
    const auto before = scaler_fields();
    device->clearCalls();
    device->failNth(op, 1, kInjected);
    EXPECT_EQ(process(kFrame), -1);
    EXPECT_EQ(scaler_fields(), before);
    EXPECT_EQ(device->count(Op::kMalloc) + device->count(Op::kFree) + device->count(Op::kFreeArray), 0);
    EXPECT_FALSE(device->textureBound());
    EXPECT_EQ(process(kFrame), 1);
    EXPECT_EQ(scaler_fields(), before);
  }
}

// --- Refused launches, failed waits and the unbinding --------------------------

struct StageFault {
  const char* name;
  Op op;
  int nth;
  int skipped;  // index of the stage whose launch is not made, or -1
  int result;
};

// The frame launches the area scaler (9 arguments), the blend (8) and the
// converter (5): setupArgument calls 1-9, 10-17 and 18-22. A stage that does
// not run, or whose wait reports a fault, fails the frame; the unbinding's
// status is not examined.
const StageFault kStageFaults[] = {
    {"scaler configuration refused", Op::kConfigureCall, 1, 0, -1},
    {"blend configuration refused", Op::kConfigureCall, 2, 1, -1},
    {"converter configuration refused", Op::kConfigureCall, 3, 2, -1},
    {"scaler's first argument refused", Op::kSetupArgument, 1, 0, -1},
    {"scaler's last argument refused", Op::kSetupArgument, 9, 0, -1},
    {"blend's first argument refused", Op::kSetupArgument, 10, 1, -1},
    {"blend's last argument refused", Op::kSetupArgument, 17, 1, -1},
    {"converter's first argument refused", Op::kSetupArgument, 18, 2, -1},
    {"converter's last argument refused", Op::kSetupArgument, 22, 2, -1},
    {"failed launch", Op::kLaunch, 1, -1, -1},
    {"failed wait", Op::kThreadSynchronize, 2, -1, -1},
    {"failed unbinding", Op::kUnbindTexture, 1, -1, 1},
};

TEST(PipelineFailure, AStageThatDoesNotRunFailsTheFrameAndTheOtherStepsStay) {
  for (const StageFault& row : kStageFaults) {
    SCOPED_TRACE(row.name);
    ScopedTestDevice device;
    set_overlay();
    device->clearCalls();
    device->failNth(row.op, row.nth, kInjected);
    EXPECT_EQ(process(kFrame), row.result);
    EXPECT_EQ(device->count(Op::kThreadSynchronize), 3) << "every stage still waits";
    const std::vector<LaunchRecord> launches = device->launches();
    ASSERT_EQ(launches.size(), 3u);
    const char* kernels[] = {"cuda_img_scale_area", "cuda_img_alpha", "cuda_img_to_yuv"};
    for (int i = 0; i < 3; ++i) {
      if (i == row.skipped) {
        EXPECT_EQ(launches[i].kernel, nullptr) << "stage " << i << " must not launch";
      } else {
        ASSERT_NE(launches[i].kernel, nullptr) << "stage " << i;
        EXPECT_STREQ(launches[i].kernel, kernels[i]);
        EXPECT_EQ(launches[i].arguments.size(), i == 0 ? 9u : i == 1 ? 8u : 5u);
      }
    }
    const std::string trace = device->trace();
    EXPECT_NE(trace.find("threadSynchronize unbindTexture memcpy"), std::string::npos) << trace;
    if (row.op != Op::kUnbindTexture) {
      EXPECT_FALSE(device->textureBound());
    }
    // The next frame runs every stage and succeeds again.
    EXPECT_EQ(process(kFrame), 1);
  }
}

// A frame whose converter was refused fails, and what it copied back is the
// zero fill, not a converted frame.
TEST(PipelineFailure, SkippedConverterFailsTheFrame) {
  ScopedTestDevice device;
  device->failNth(Op::kConfigureCall, 2, kInjected);
  Buffers b(kFrame);
  ASSERT_EQ(process(kFrame, b), -1);
  // The frame is odd-sized, so the bytes outside its planes are set on the host.
  std::vector<unsigned char> expected(b.dst.size(), 0);
  kestrix::fill_uncovered_bytes(kFrame.dstW, expected.data(), kFrame.dstH, kestrix::FrameLayout::kI420);
  for (std::size_t i = 0; i < b.dst.size(); ++i) ASSERT_EQ(b.dst.data()[i], expected[i]) << i;
}

// On the CPU device itself: a grid taller than a GPU takes is refused there
// too, and the frame fails instead of returning stale bytes. One row of blocks
// less is accepted.
TEST(PipelineFailure, GridsTallerThanTheGpuLimitFailTheFrameOnTheCpuDevice) {
  const unsigned char src[4] = {10, 20, 30, 255};
  struct Case {
    const char* name;
    int dstH;
    int overlayRows;  // 0: no overlay
    int result;
  } cases[] = {
      {"65535 rows of blocks", 65535 * 16, 0, 1},
      {"65536 rows of blocks", 65536 * 16, 0, -1},
      {"overlay of 65535 rows", 16, 65535, 1},
      {"overlay of 65536 rows", 16, 65536, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> dst(static_cast<std::size_t>(c.dstH) * 3 / 2, 0xA5);
    if (c.overlayRows > 0) {
      const std::vector<unsigned char> picture(static_cast<std::size_t>(c.overlayRows) * 4, 0x80);
      ASSERT_EQ(cu_set_alpha(picture.data(), 1, c.overlayRows, 4), 1);
    }
    cu_set_alpha_flag(c.overlayRows > 0 ? 1 : 0);
    EXPECT_EQ(cu_processing(1, 0, src, 1, 1, 4, dst.data(), 1, c.dstH, 0), c.result);
    cu_cleanup();
  }
  cu_set_alpha_flag(0);
}

// Frees of the release step are not examined either.
TEST(PipelineFailure, FailingReleaseOfOlderBuffersIsIgnored) {
  ScopedTestDevice device;
  ASSERT_EQ(process(kOlder), 1);
  device->failNth(Op::kFreeArray, 1, kInjected);
  device->failNth(Op::kFree, 1, kInjected);
  EXPECT_EQ(process(kFrame), 1);
  EXPECT_EQ(kestrix::scaler_state().srcW, kFrame.srcW);
  cu_cleanup();
  EXPECT_EQ(device->liveAllocations(), 0u) << "the reset takes back what the frees left";
}

// --- Calls refused before any device work ------------------------------------

struct Refused {
  const char* name;
  Frame frame;
  bool nullSrc = false;
  bool nullDst = false;
};

constexpr Frame kSmall{1, 0, 16, 8, 64, 8, 4};

Frame with(Frame f, int Frame::*field, int value) {
  f.*field = value;
  return f;
}

const Refused kRefused[] = {
    {"null src", kSmall, true, false},
    {"null dst", kSmall, false, true},
    {"srcW 0", with(kSmall, &Frame::srcW, 0)},
    {"srcW -1", with(kSmall, &Frame::srcW, -1)},
    {"srcW INT_MIN", with(kSmall, &Frame::srcW, INT_MIN)},
    {"srcH 0", with(kSmall, &Frame::srcH, 0)},
    {"srcH INT_MIN", with(kSmall, &Frame::srcH, INT_MIN)},
    {"dstW 0", with(kSmall, &Frame::dstW, 0)},
    {"dstW -16", with(kSmall, &Frame::dstW, -16)},
    {"dstH 0", with(kSmall, &Frame::dstH, 0)},
    {"dstH -1", with(kSmall, &Frame::dstH, -1)},
    {"dstH -4, the cached size's negative", with(kSmall, &Frame::dstH, -4)},
    {"dstW * dstH * 4 = 2^31", {1, 0, 16, 8, 64, 32768, 16384}},
    {"dstW * dstH * 4 = 2^31, one row", {1, 0, 16, 8, 64, 536870912, 1}},
    {"dstW * dstH * 3 past 2^31", {1, 0, 16, 8, 64, 26755, 26755}},
    {"dstW * dstH past 2^32", {1, 0, 16, 8, 64, 65536, 65537}},
    {"srcStride * srcH = 2^31", {1, 0, 16, 2048, 1 << 20, 8, 4}},
    {"srcStride * -srcH = 2^31", {1, 0, 16, -2048, 1 << 20, 8, 4}},
    {"4 * srcW = 2^31", {1, 0, 1 << 29, 1, INT_MAX, 8, 4}},
    {"3 * srcW past 2^31", {0, 0, 715827883, 1, INT_MAX, 8, 4}},
    {"srcStride one below 4 * srcW", with(kSmall, &Frame::srcStride, 63)},
    {"srcStride one below 3 * srcW", {0, 0, 16, 8, 47, 8, 4}},
    {"srcStride 0", with(kSmall, &Frame::srcStride, 0)},
    {"srcStride -64", with(kSmall, &Frame::srcStride, -64)},
    {"srcStride INT_MIN", with(kSmall, &Frame::srcStride, INT_MIN)},
};

TEST(PipelineFailure, RefusedBeforeAnyDeviceWork) {
  ScopedTestDevice device;
  ASSERT_EQ(process(kSmall), 1);
  const auto before = scaler_fields();
  for (const Refused& row : kRefused) {
    SCOPED_TRACE(row.name);
    // The library may read none of these bytes: a call that believed the sizes
    // would run far past them.
    GuardedBuffer src(256, 0x11);
    GuardedBuffer dst(64, 0x22);
    device->clearCalls();
    const Frame& f = row.frame;
    EXPECT_EQ(cu_processing(f.srcHasAlpha, f.outFormat, row.nullSrc ? nullptr : src.data(), f.srcW, f.srcH, f.srcStride,
                            row.nullDst ? nullptr : dst.data(), f.dstW, f.dstH, 0),
              -1);
    EXPECT_TRUE(device->calls().empty()) << device->trace();
    EXPECT_EQ(scaler_fields(), before);
    EXPECT_TRUE(src.guards_intact() && dst.guards_intact());
    for (std::size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst.data()[i], 0x22);
  }
}

// A pitch below the row used to release the cached buffers and make an array
// at that pitch, so every valid frame of the same sizes failed after it. Now
// the refused frame leaves the cache of another frame's sizes untouched, and
// the next valid frame of its own sizes gets buffers made for it.
TEST(PipelineFailure, ShortStrideLeavesTheCacheAsItWas) {
  const Frame valid{1, 11, 40, 20, 40 * 4, 64, 36};
  for (int stride : {40 * 4 - 1, 40 * 3, 1, 0, -160}) {
    SCOPED_TRACE("stride " + std::to_string(stride));
    ScopedTestDevice device;
    Buffers fresh(valid);
    ASSERT_EQ(process(valid, fresh), 1);
    cu_cleanup();
    ASSERT_EQ(process(kOlder), 1);
    const auto cached = scaler_fields();

    device->clearCalls();
    Buffers refused(valid);
    EXPECT_EQ(process(with(valid, &Frame::srcStride, stride), refused), -1);
    EXPECT_TRUE(device->calls().empty()) << device->trace();
    EXPECT_EQ(scaler_fields(), cached);
    EXPECT_EQ(process(kOlder), 1) << "the cached frame still runs";
    EXPECT_EQ(scaler_fields(), cached);

    // And so does a valid frame of the refused one's sizes, with its own bytes.
    Buffers again(valid);
    EXPECT_EQ(process(valid, again), 1);
    EXPECT_EQ(0, std::memcmp(again.dst.data(), fresh.dst.data(), again.dst.size()));
    EXPECT_EQ(process(valid), 1) << "and the one after it";
  }
}

// Counts just inside the 32-bit range are not refused: the call goes on to the
// device, which is then made to refuse the allocation.
TEST(PipelineFailure, LargestCountsReachTheDevice) {
  ScopedTestDevice device;
  GuardedBuffer src(64), dst(64);
  device->failNth(Op::kMalloc, 1, kInjected);
  EXPECT_EQ(cu_processing(1, 0, src.data(), 16, 1, 64, dst.data(), 536870911, 1, 0), -1);
  ASSERT_EQ(device->count(Op::kMalloc), 1);
  EXPECT_EQ(device->calls().back().bytes, 2147483644u);

  // The widest array no device makes: one pitch of INT_MAX bytes.
  device->clearCalls();
  EXPECT_EQ(cu_processing(1, 0, src.data(), 16, 1, INT_MAX, dst.data(), 8, 4, 0), -1);
  EXPECT_EQ(device->trace(), "createChannelDesc malloc memset malloc memset mallocArray");
  EXPECT_EQ(device->calls().back().bytes, static_cast<std::size_t>(INT_MAX));
  EXPECT_NE(device->calls().back().status, Status::kSuccess);
  EXPECT_TRUE(src.guards_intact() && dst.guards_intact());
}

// A pitch below a row's pixels never reaches the upload, whether the buffers
// are made by this call or cached; rows closer together would make it read
// outside the caller's frame.
TEST(PipelineFailure, NegativeOrShortStrideNeverUploads) {
  const int w = 17, h = 15;
  for (bool cached : {false, true}) {
    for (int stride : {w * 4 - 1, 1, 0, -1, -(w * 4), INT_MIN}) {
      SCOPED_TRACE(std::string(cached ? "cached, " : "fresh, ") + "stride " + std::to_string(stride));
      ScopedTestDevice device;
      if (cached) {
        ASSERT_EQ(process(Frame{1, 0, w, h, w * 4, 16, 16}), 1);
      }
      // Exactly h rows of w * 4 bytes: the frame the caller would own with
      // rows packed together.
      GuardedBuffer src(static_cast<std::size_t>(w * 4 * h), 0x5A);
      GuardedBuffer dst(16 * 16 * 3 / 2, 0x22);
      device->clearCalls();
      EXPECT_EQ(cu_processing(1, 0, src.data(), w, h, stride, dst.data(), 16, 16, 0), -1);
      EXPECT_EQ(device->count(Op::kMemcpy2DToArray), 0) << device->trace();
      EXPECT_EQ(device->count(Op::kBindTexture), 0);
      EXPECT_TRUE(src.guards_intact() && dst.guards_intact());
      cu_cleanup();
      EXPECT_EQ(device->liveAllocations(), 0u);
    }
  }
}

}  // namespace
