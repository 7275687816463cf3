// Device failures at every point of a fixed script of calls.
//
// The script is run once without faults for reference. Then, for every runtime
// operation it issues, the script runs again with that one operation failing:
// the call that issued it must give the result its failure rules name and
// leave the state they describe, every later call must succeed, no device
// memory may be orphaned, and after a cu_cleanup a fresh run of the script must
// give the reference results byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kestrix/videoScale.h"
#include "tests/support/frame.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/test_device.h"

namespace {

using kestrix::runtime::Status;
using kestrix::testing::Call;
using kestrix::testing::Frame;
using kestrix::testing::GuardedBuffer;
using kestrix::testing::Op;
using kestrix::testing::ScopedTestDevice;
using kestrix::testing::TestDevice;

// A status no device returns by itself, so the injected failure is easy to find.
constexpr Status kInjected = static_cast<Status>(4242);

struct Picture {
  int aW, aH, aStride;
};

enum class Kind { kOverlay, kFlag, kFrame, kCleanup };

struct Step {
  Kind kind;
  Frame frame{};
  Picture picture{};
  int flag = 0;
};

constexpr Frame kShrink{1, 0, 64, 48, 256, 32, 24};
constexpr Frame kShrinkBottomUpNv12{1, 11, 64, -48, 256, 32, 24};
constexpr Frame kEnlarge24Bit{0, 0, 24, 18, 75, 40, 30};
constexpr Picture kLogo{8, 6, 34};
constexpr Picture kTopDownLogo{5, -7, 20};

Step overlay(Picture p) { return Step{Kind::kOverlay, {}, p}; }
Step flag(int f) { return Step{Kind::kFlag, {}, {}, f}; }
Step frame(Frame f) { return Step{Kind::kFrame, f}; }
Step cleanup() { return Step{Kind::kCleanup}; }

// Size changes, overlay replacement, the switch on and off, cleanup in the
// middle, and frames that allocate, hit the cache and flip.
const std::vector<Step> kScript = {
    overlay(kLogo),
    flag(1),
    frame(kShrink),
    frame(kShrinkBottomUpNv12),
    frame(kEnlarge24Bit),
    overlay(kTopDownLogo),
    flag(0),
    frame(kEnlarge24Bit),
    flag(9),
    frame(kEnlarge24Bit),
    cleanup(),
    frame(kShrink),
    overlay(kLogo),
    frame(kShrinkBottomUpNv12),
    cleanup(),
};

std::vector<unsigned char> source_bytes(const Frame& f) {
  std::vector<unsigned char> bytes(f.source_bytes());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>((i * 29 + i / 97) & 0xFF);
  return bytes;
}

std::vector<unsigned char> picture_bytes(const Picture& p) {
  const int rows = p.aH < 0 ? -p.aH : p.aH;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(rows * p.aStride));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Premultiplied: colour bytes never exceed the alpha byte.
    const unsigned char alpha = static_cast<unsigned char>(60 + (i / 4) * 13 % 190);
    bytes[i] = i % 4 == 3 ? alpha : static_cast<unsigned char>((i * 53) % (alpha + 1u));
  }
  return bytes;
}

struct StepRecord {
  int result = 0;
  std::vector<unsigned char> output;
  std::vector<Op> ops;     // the step's runtime operations
  Picture storedBefore{};  // overlay sizes before the step
};

std::vector<StepRecord> run_script(TestDevice& device, const std::vector<Step>& script, bool skipOverlays,
                                   std::string* damage) {
  std::vector<StepRecord> records(script.size());
  const videoScale& state = kestrix::scaler_state();
  for (std::size_t s = 0; s < script.size(); ++s) {
    const Step& step = script[s];
    StepRecord& r = records[s];
    const std::size_t firstCall = device.calls().size();
    r.storedBefore = Picture{state.aW, state.aH, state.aStride};
    switch (step.kind) {
      case Kind::kOverlay: {
        if (skipOverlays) break;
        const std::vector<unsigned char> bytes = picture_bytes(step.picture);
        GuardedBuffer picture(bytes.size());
        std::memcpy(picture.data(), bytes.data(), bytes.size());
        r.result = cu_set_alpha(picture.data(), step.picture.aW, step.picture.aH, step.picture.aStride);
        if (!picture.guards_intact()) *damage += " overlay guards at step " + std::to_string(s);
        break;
      }
      case Kind::kFlag: cu_set_alpha_flag(step.flag); break;
      case Kind::kFrame: {
        const Frame& f = step.frame;
        const std::vector<unsigned char> bytes = source_bytes(f);
        GuardedBuffer src(bytes.size());
        std::memcpy(src.data(), bytes.data(), bytes.size());
        GuardedBuffer dst(f.output_bytes(), 0xEE);
        r.result = kestrix::testing::run_frame(f, src.data(), dst.data());
        r.output.assign(dst.data(), dst.data() + dst.size());
        if (!src.guards_intact() || !dst.guards_intact()) *damage += " frame guards at step " + std::to_string(s);
        break;
      }
      case Kind::kCleanup: cu_cleanup(); break;
    }
    for (std::size_t i = firstCall; i < device.calls().size(); ++i) r.ops.push_back(device.calls()[i].op);
  }
  return records;
}

int expected_success(Kind kind) { return kind == Kind::kFrame || kind == Kind::kOverlay ? 1 : 0; }

int count_op(const StepRecord& r, Op op) {
  int n = 0;
  for (Op o : r.ops) n += o == op ? 1 : 0;
  return n;
}

std::size_t position(const StepRecord& r, Op op) {
  for (std::size_t i = 0; i < r.ops.size(); ++i) {
    if (r.ops[i] == op) return i;
  }
  return r.ops.size();
}

// Device blocks that no field of the library's state owns.
long orphaned_allocations(const TestDevice& device) {
  const videoScale& s = kestrix::scaler_state();
  const long owned =
      (s.imgDstRGB != nullptr) + (s.imgDstYuv != nullptr) + (s.srcArray != nullptr) + (s.imgAlpha != nullptr);
  return static_cast<long>(device.liveAllocations()) - owned;
}

// The result and state the failure rules give a call whose operation `op` failed.
void check_failed_step(const Step& step, Op op, const StepRecord& r, const StepRecord& reference) {
  const videoScale& state = kestrix::scaler_state();
  switch (step.kind) {
    case Kind::kFrame: {
      const int rows = step.frame.srcH < 0 ? -step.frame.srcH : step.frame.srcH;
      const bool cachedSizes = state.srcArray != nullptr && state.srcW == step.frame.srcW && state.srcH == rows &&
                               state.dstW == step.frame.dstW && state.dstH == step.frame.dstH;
      const bool noSizes =
          state.srcArray == nullptr && state.srcW == 0 && state.srcH == 0 && state.dstW == 0 && state.dstH == 0;
      switch (op) {
        case Op::kMalloc:
        case Op::kMemset:
        case Op::kMallocArray:
          EXPECT_EQ(r.result, -1);
          EXPECT_TRUE(noSizes) << "a failed allocation leaves no source array and no cached sizes";
          break;
        case Op::kMemcpy2DToArray:
        case Op::kBindTexture:
          EXPECT_EQ(r.result, -1);
          EXPECT_TRUE(cachedSizes) << "a failed upload or binding keeps the buffers and their sizes";
          EXPECT_EQ(count_op(r, Op::kLaunch), 0) << "nothing runs after a failed upload or binding";
          break;
        case Op::kMemcpy:
          EXPECT_EQ(r.result, -1);
          EXPECT_TRUE(cachedSizes) << "a failed copy back keeps the buffers and their sizes";
          EXPECT_EQ(count_op(r, Op::kUnbindTexture), 1);
          EXPECT_LT(position(r, Op::kUnbindTexture), position(r, Op::kMemcpy))
              << "the texture is unbound before the copy back";
          break;
        case Op::kConfigureCall:
        case Op::kSetupArgument:
        case Op::kLaunch:
        case Op::kThreadSynchronize:
          EXPECT_EQ(r.result, -1) << "a stage that did not run fails the frame";
          EXPECT_TRUE(cachedSizes);
          EXPECT_EQ(count_op(r, Op::kThreadSynchronize), count_op(reference, Op::kThreadSynchronize))
              << "every stage waits whether or not its launch was made";
          EXPECT_EQ(count_op(r, Op::kMemcpy), 1);
          break;
        default:
          // Frees and the unbinding are not examined.
          EXPECT_EQ(r.result, 1);
          EXPECT_TRUE(cachedSizes);
          EXPECT_EQ(count_op(r, Op::kThreadSynchronize), count_op(reference, Op::kThreadSynchronize))
              << "every stage waits whether or not its launch was made";
          EXPECT_EQ(count_op(r, Op::kMemcpy), 1);
          break;
      }
      break;
    }
    case Kind::kOverlay:
      if (op == Op::kFree) {
        EXPECT_EQ(r.result, 1) << "the free of the previous picture is not examined";
        EXPECT_NE(state.imgAlpha, nullptr);
      } else {
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(state.imgAlpha, nullptr) << "a failed store holds no picture";
        EXPECT_EQ(state.aW, r.storedBefore.aW) << "the recorded sizes stay those of the previous picture";
        EXPECT_EQ(state.aH, r.storedBefore.aH);
        EXPECT_EQ(state.aStride, r.storedBefore.aStride);
      }
      break;
    case Kind::kCleanup:
      EXPECT_TRUE(state.srcArray == nullptr && state.imgDstRGB == nullptr && state.imgDstYuv == nullptr &&
                  state.imgAlpha == nullptr && state.srcW == 0 && state.srcH == 0 && state.dstW == 0 && state.dstH == 0)
          << "cleanup releases everything whatever the device answers";
      break;
    case Kind::kFlag: ADD_FAILURE() << "the switch issues no runtime operation"; break;
  }
}

TEST(FaultSweep, EveryRuntimeOperationFailingInTurn) {
  std::vector<StepRecord> reference, noOverlay;
  std::size_t operations = 0;
  {
    ScopedTestDevice device;
    cu_set_alpha_flag(0);
    std::string damage;
    reference = run_script(*device, kScript, false, &damage);
    for (const Call& c : device->calls()) operations += c.op != Op::kCreateChannelDesc ? 1 : 0;
    cu_cleanup();
    cu_set_alpha_flag(0);
    noOverlay = run_script(*device, kScript, true, &damage);
    ASSERT_EQ(damage, "");
    for (std::size_t s = 0; s < kScript.size(); ++s) ASSERT_EQ(reference[s].result, expected_success(kScript[s].kind));
    // The script must be able to tell a lost picture from a kept one.
    ASSERT_NE(reference[2].output, noOverlay[2].output);
    ASSERT_EQ(reference[7].output, noOverlay[7].output);
  }
  ASSERT_GT(operations, 50u);

  int injected = 0;
  for (std::size_t k = 1; k <= operations; ++k) {
    ScopedTestDevice device;
    cu_set_alpha_flag(0);
    device->failNthCall(static_cast<int>(k), kInjected);
    std::string damage;
    // Runs the script one step at a time so that the state can be checked
    // right after the failing call.
    std::vector<StepRecord> run(kScript.size());
    std::size_t failedStep = kScript.size();
    Op failedOp = Op::kGetDeviceCount;
    for (std::size_t s = 0; s < kScript.size(); ++s) {
      std::vector<Step> one{kScript[s]};
      const std::size_t before = device->calls().size();
      run[s] = run_script(*device, one, false, &damage)[0];
      for (std::size_t i = before; i < device->calls().size(); ++i) {
        if (device->calls()[i].status != kInjected) continue;
        failedStep = s;
        failedOp = device->calls()[i].op;
      }
      if (failedStep != s) continue;
      SCOPED_TRACE("fault " + std::to_string(k) + ": " + kestrix::testing::op_name(failedOp) + " at step " +
                   std::to_string(s));
      ++injected;
      check_failed_step(kScript[s], failedOp, run[s], reference[s]);
      const bool failedFree = failedOp == Op::kFree || failedOp == Op::kFreeArray;
      EXPECT_EQ(orphaned_allocations(*device), failedFree && kScript[s].kind != Kind::kCleanup ? 1 : 0)
          << "only a free the device refused may leave a block behind";
    }
    SCOPED_TRACE("fault " + std::to_string(k) + ": " + kestrix::testing::op_name(failedOp) + " at step " +
                 std::to_string(failedStep));
    ASSERT_LT(failedStep, kScript.size()) << "the injected failure must land inside the script";
    EXPECT_EQ(damage, "");

    // Later calls recover. Frames get the reference bytes, except after a
    // failed overlay store, which leaves no picture until the next store or
    // cleanup.
    const bool pictureLost = kScript[failedStep].kind == Kind::kOverlay && run[failedStep].result == 0;
    bool withoutPicture = pictureLost;
    for (std::size_t s = failedStep + 1; s < kScript.size(); ++s) {
      if (kScript[s].kind == Kind::kOverlay || kScript[s].kind == Kind::kCleanup) withoutPicture = false;
      EXPECT_EQ(run[s].result, expected_success(kScript[s].kind)) << "step " << s;
      if (kScript[s].kind == Kind::kFrame) {
        EXPECT_EQ(run[s].output, withoutPicture ? noOverlay[s].output : reference[s].output) << "step " << s;
      }
    }

    cu_cleanup();
    EXPECT_EQ(device->liveAllocations(), 0u) << "cleanup leaves no device memory";
    cu_set_alpha_flag(0);
    const std::vector<StepRecord> fresh = run_script(*device, kScript, false, &damage);
    for (std::size_t s = 0; s < kScript.size(); ++s) {
      EXPECT_EQ(fresh[s].result, reference[s].result) << "fresh run, step " << s;
      EXPECT_EQ(fresh[s].output, reference[s].output) << "fresh run, step " << s;
    }
    EXPECT_EQ(device->liveAllocations(), 0u);
    if (HasFailure()) break;  // one broken rule is enough to read
  }
  EXPECT_EQ(injected, static_cast<int>(operations));
  std::printf("fault sweep: %d faults injected over %zu script steps\n", injected, kScript.size());
  RecordProperty("faults_injected", injected);
}

}  // namespace
