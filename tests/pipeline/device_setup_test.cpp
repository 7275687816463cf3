// Device selection and set-up by cu_initialized, the debugger messages, and
// the release by cu_cleanup.
#include <gtest/gtest.h>

#include <iterator>

#include <string>
#include <vector>

#include "kestrix/debug_log.h"
#include "kestrix/module/device_module.h"
#include "kestrix/videoScale.h"
#include "tests/support/test_device.h"

namespace {

using kestrix::runtime::Status;
using kestrix::testing::Call;
using kestrix::testing::Op;
using kestrix::testing::ScopedTestDevice;
using kestrix::testing::TestDevice;

// The tests compare the whole captured list with one of these texts, so a changed word or a second
// message fails them as surely as a missing one.
constexpr const char* kNoDevice = "cuda_check_device() error!";
constexpr const char* kSetDeviceFailed = "cudaSetDevice() error!";
constexpr const char* kSetFlagsFailed = "cudaSetDeviceFlags() error!";
constexpr const char* kReady = "gpu initialized() ok!";

// The debug sink is a plain function that receives only the text, so the messages have to be
// collected at file scope. Each is copied into a string and does not depend on the sender's
// buffer.
std::vector<std::string> captured;
void capture(const char* text) { captured.emplace_back(text); }

// Captures the debugger messages for the length of a test.
class MessagesTest : public ::testing::Test {
 protected:
  // The list outlives each fixture, so it is emptied before the sink goes in; otherwise a test
  // would see the messages of the one before it.
  MessagesTest() {
    captured.clear();
    kestrix::set_debug_sink(&capture);
  }
  ~MessagesTest() override { kestrix::set_debug_sink(nullptr); }
};

using DeviceSetup = MessagesTest;

// Picks the property queries out of the device's call log, in the order made. The recorded value
// of such a call is the device index.
std::vector<int> properties_queried(const TestDevice& device) {
  std::vector<int> indices;
  for (const Call& c : device.calls())
    if (c.op == Op::kGetDeviceProperties) indices.push_back(static_cast<int>(c.value));
  return indices;
}

// Returns a pointer into the device's own log, to be used before clearCalls, or null if the
// operation was not issued. Tests rely on the null to show that a step was not reached.
const Call* first_call(const TestDevice& device, Op op) {
  for (const Call& c : device.calls())
    if (c.op == op) return &c;
  return nullptr;
}

// One major per simulated device, its position being the device index. The search stops at the
// first device that qualifies, so the queried list ends with the chosen one, or holds every index
// when none qualifies.
struct SelectionCase {
  const char* name;
  std::vector<int> majors;
  int chosen;                // -1: none qualifies
  std::vector<int> queried;  // devices whose properties are asked for, in order
};

// The majors sit on both sides of each limit: 0 and 153 are refused, 1 and 152 accepted. With {0,
// 255, 7} devices 0 and 1 are asked and passed over and device 2 is taken; with {2, 3} device 1 is
// not even asked.
const SelectionCase kSelection[] = {
    {"no device", {}, -1, {}},
    {"major 0", {0}, -1, {0}},
    {"major 153", {153}, -1, {0}},
    {"majors 0, 153 and 200", {0, 153, 200}, -1, {0, 1, 2}},
    {"major 1", {1}, 0, {0}},
    {"major 152", {152}, 0, {0}},
    {"two qualifying devices take device 0", {2, 3}, 0, {0}},
    {"device 0 disqualified takes device 1", {0, 5}, 1, {0, 1}},
    {"device 0 at 153 takes device 1", {153, 2}, 1, {0, 1}},
    {"only the third qualifies", {0, 255, 7}, 2, {0, 1, 2}},
};

TEST_F(DeviceSetup, SelectsTheFirstDeviceWithAMajorFrom1To152) {
  for (const SelectionCase& c : kSelection) {
    SCOPED_TRACE(c.name);
    // The fixture empties the list once per test, not per case, so each round of the loop must do
    // it again.
    captured.clear();
    ScopedTestDevice device(c.majors);
    const int result = cu_initialized();
    EXPECT_EQ(properties_queried(*device), c.queried);
    if (c.chosen < 0) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(captured, std::vector<std::string>{kNoDevice});
      // The search text is also the start of "setDeviceFlags", so this one check rules out both
      // calls.
      EXPECT_EQ(device->trace().find("setDevice"), std::string::npos) << device->trace();
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(captured, std::vector<std::string>{kReady});
      EXPECT_EQ(device->currentDevice(), c.chosen);
      // The flags are checked twice: as the argument of the call, and then as the value the device
      // holds afterwards.
      const Call* flags = first_call(*device, Op::kSetDeviceFlags);
      ASSERT_NE(flags, nullptr);
      EXPECT_EQ(flags->value, 4u) << "blocking synchronisation";
      EXPECT_EQ(device->flags(), 4u);
    }
  }
}

TEST_F(DeviceSetup, SuccessIssuesExactlyTheSetUpCalls) {
  ScopedTestDevice device({2});
  ASSERT_EQ(cu_initialized(), 1);
  EXPECT_EQ(device->trace(), "getDeviceCount getDeviceProperties setDevice setDeviceFlags");
  EXPECT_EQ(captured, std::vector<std::string>{kReady});
}

// Both devices have a usable major, so the -1 can only come from the failed count. The trace shows
// that no properties are asked for after it, whichever status the count query returned.
TEST_F(DeviceSetup, FailedCountQueryMeansNoDevice) {
  for (Status s : {Status::kNoDevice, Status::kInitialization, Status::kUnknown}) {
    captured.clear();
    ScopedTestDevice device({2, 2});
    device->failDeviceCount(s);
    EXPECT_EQ(cu_initialized(), -1);
    EXPECT_EQ(device->trace(), "getDeviceCount");
    EXPECT_EQ(captured, std::vector<std::string>{kNoDevice});
  }
}

// A query that fails is skipped even though the record it filled names a
// usable major.
TEST_F(DeviceSetup, FailedPropertiesQuerySkipsThatDevice) {
  {
    ScopedTestDevice device({2, 3});
    // Occurrences count from 1, so this fails the query for device 0, whose major 2 would
    // otherwise have won, and the search moves on to device 1.
    device->failNth(Op::kGetDeviceProperties, 1);
    EXPECT_EQ(cu_initialized(), 1);
    EXPECT_EQ(device->currentDevice(), 1);
  }
  captured.clear();
  {
    ScopedTestDevice device({2});
    device->failNth(Op::kGetDeviceProperties, 1);
    EXPECT_EQ(cu_initialized(), -1);
    EXPECT_EQ(captured, std::vector<std::string>{kNoDevice});
  }
}

TEST_F(DeviceSetup, SetDeviceFailureStopsBeforeTheFlags) {
  // Device 0 is disqualified so that the chosen index is 1; a set-up that passed a constant 0 to
  // setDevice would be caught by the value check below.
  ScopedTestDevice device({0, 2});
  device->failNth(Op::kSetDevice, 1);
  EXPECT_EQ(cu_initialized(), -1);
  EXPECT_EQ(captured, std::vector<std::string>{kSetDeviceFailed});
  const Call* set = first_call(*device, Op::kSetDevice);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->value, 1u) << "the chosen device";
  EXPECT_EQ(first_call(*device, Op::kSetDeviceFlags), nullptr);
}

// Nothing undoes the earlier setDevice when the flags are refused: device 2 stays current with its
// flags still 0, though the caller gets -1.
TEST_F(DeviceSetup, SetFlagsFailureLeavesTheDeviceCurrent) {
  ScopedTestDevice device({0, 0, 3});
  device->failNth(Op::kSetDeviceFlags, 1);
  EXPECT_EQ(cu_initialized(), -1);
  EXPECT_EQ(captured, std::vector<std::string>{kSetFlagsFailed});
  EXPECT_EQ(device->currentDevice(), 2);
  EXPECT_EQ(device->flags(), 0u);
}

// A failed set-up touches no field of the scaler, and a later one may succeed.
TEST_F(DeviceSetup, FailureChangesNoStateAndMayBeRepeated) {
  // An overlay and a converted frame come first, so that the scaler's fields and the device's
  // allocations hold something a failed set-up could disturb.
  ScopedTestDevice device({2});
  const unsigned char picture[4 * 4 * 2] = {};
  ASSERT_EQ(cu_set_alpha(picture, 4, 2, 16), 1);
  cu_set_alpha_flag(1);
  std::vector<unsigned char> src(16 * 16 * 4, 90), dst(8 * 8 * 3 / 2);
  ASSERT_EQ(cu_processing(1, 0, src.data(), 16, 16, 64, dst.data(), 8, 8, 0), 1);

  const auto snapshot = kestrix::testing::scaler_fields;
  const auto before = snapshot();
  const std::size_t liveBefore = device->liveAllocations();

  // Drops the calls made by the overlay and the frame, so the trace below holds the set-up alone.
  device->clearCalls();
  device->failNth(Op::kSetDeviceFlags, 1);
  EXPECT_EQ(cu_initialized(), -1);
  EXPECT_EQ(device->trace(), "getDeviceCount getDeviceProperties setDevice setDeviceFlags");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(device->liveAllocations(), liveBefore);

  captured.clear();
  EXPECT_EQ(cu_initialized(), 1);
  EXPECT_EQ(captured, std::vector<std::string>{kReady});
  EXPECT_EQ(snapshot(), before);
}

// The build's own device qualifies.
TEST_F(DeviceSetup, DefaultDeviceInitialises) {
  EXPECT_EQ(cu_initialized(), 1);
  EXPECT_EQ(captured, std::vector<std::string>{kReady});
}

// A text too long for the buffer is cut, not dropped: of 5000 characters 4095 arrive, the last
// byte being the terminator.
TEST_F(MessagesTest, FormatsIntoA4096ByteBuffer) {
  kestrix::debug_message("%s %d", "frame", 7);
  const std::string longText(5000, 'x');
  kestrix::debug_message("%s", longText.c_str());
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0], "frame 7");
  EXPECT_EQ(captured[1], std::string(4095, 'x'));
}

// --- Release -----------------------------------------------------------------

class Cleanup : public ::testing::Test {
 protected:
  // A cached frame and a stored overlay, switched on.
  void hold_everything() {
    // The height of -6 still means 6 rows of 20 bytes, 5 pixels of 4 bytes each. The negative sign
    // lets a later test see that cleanup keeps the height as it was given.
    const std::vector<unsigned char> picture(6 * 20, 0x40);
    ASSERT_EQ(cu_set_alpha(picture.data(), 5, -6, 20), 1);
    cu_set_alpha_flag(1);
    std::vector<unsigned char> src(33 * 17 * 3, 0x77), dst(31 * 16 * 3 / 2);
    ASSERT_EQ(cu_processing(0, 11, src.data(), 33, 17, 99, dst.data(), 31, 16, 0), 1);
  }

  ScopedTestDevice device_;
};

// With no buffers held there is nothing to free, yet the reset is still issued.
TEST_F(Cleanup, OnAFreshLibraryOnlyResets) {
  cu_cleanup();
  EXPECT_EQ(device_->trace(), "deviceReset");
  EXPECT_EQ(device_->liveAllocations(), 0u);
}

TEST_F(Cleanup, FreesInOrderThenResetsAndKeepsTheOverlaySettings) {
  hold_everything();
  // This is a reference to the live state, which cleanup clears, so the four pointers are copied
  // out first to compare with the calls that free them.
  const videoScale& s = kestrix::scaler_state();
  const void* array = s.srcArray;
  const void* working = s.imgDstRGB;
  const void* output = s.imgDstYuv;
  const void* overlay = s.imgAlpha;
  ASSERT_TRUE(array && working && output && overlay);
  EXPECT_EQ(device_->liveAllocations(), 4u);

  device_->clearCalls();
  cu_cleanup();
  // Fatal on a mismatch, because the lines below index the first four calls.
  ASSERT_EQ(device_->trace(), "freeArray free free free deviceReset");
  const auto& calls = device_->calls();
  EXPECT_EQ(calls[0].device, array);
  EXPECT_EQ(calls[1].device, working);
  EXPECT_EQ(calls[2].device, output);
  EXPECT_EQ(calls[3].device, overlay);
  for (const Call& c : calls) EXPECT_EQ(c.status, Status::kSuccess) << kestrix::testing::op_name(c.op);

  EXPECT_EQ(s.srcArray, nullptr);
  EXPECT_EQ(s.imgDstRGB, nullptr);
  EXPECT_EQ(s.imgDstYuv, nullptr);
  EXPECT_EQ(s.imgAlpha, nullptr);
  EXPECT_EQ(s.srcW, 0);
  EXPECT_EQ(s.srcH, 0);
  EXPECT_EQ(s.dstW, 0);
  EXPECT_EQ(s.dstH, 0);
  // The overlay's size, stride and switch survive although its picture has been freed, so a set
  // switch does not imply that there is a picture to blend.
  EXPECT_EQ(s.aW, 5);
  EXPECT_EQ(s.aH, -6);
  EXPECT_EQ(s.aStride, 20);
  EXPECT_EQ(s.alphaFlag, 1);
  EXPECT_EQ(device_->liveAllocations(), 0u);

  device_->clearCalls();
  cu_cleanup();
  EXPECT_EQ(device_->trace(), "deviceReset") << "a second cleanup frees nothing";
}

// Their results are not looked at: a refused free still clears the field, and
// the reset returns what it kept to the system.
TEST_F(Cleanup, FailingFreesAndResetAreIgnored) {
  hold_everything();
  device_->clearCalls();
  device_->failNth(Op::kFreeArray, 1);
  // Plain frees run in the order working image, output, overlay, so the second one is the output
  // buffer. The full trace below shows that no failure stops the steps after it.
  device_->failNth(Op::kFree, 2);
  device_->failNth(Op::kDeviceReset, 1);
  cu_cleanup();
  EXPECT_EQ(device_->trace(), "freeArray free free free deviceReset");
  const videoScale& s = kestrix::scaler_state();
  EXPECT_EQ(s.srcArray, nullptr);
  EXPECT_EQ(s.imgDstYuv, nullptr);
  EXPECT_EQ(s.imgAlpha, nullptr);
  device_->clearCalls();
  cu_cleanup();
  EXPECT_EQ(device_->trace(), "deviceReset");
  // The first cleanup cleared the pointers, so the second has nothing to free by name; its
  // successful reset is what brings the count to zero.
  EXPECT_EQ(device_->liveAllocations(), 0u);
}

// The next frame allocates afresh and, with the picture gone, blends nothing
// although the switch is still on.
TEST_F(Cleanup, NextFrameAllocatesAgainAndBlendsNothing) {
  hold_everything();
  cu_cleanup();
  device_->clearCalls();
  std::vector<unsigned char> src(33 * 17 * 3, 0x77), dst(31 * 16 * 3 / 2);
  ASSERT_EQ(cu_processing(0, 11, src.data(), 33, 17, 99, dst.data(), 31, 16, 0), 1);
  // The two allocations are the working image and the output, plus one array for the source.
  // Nothing is freed first, since cleanup left no old pointers behind.
  EXPECT_EQ(device_->count(Op::kFree) + device_->count(Op::kFreeArray), 0);
  EXPECT_EQ(device_->count(Op::kMalloc), 2);
  EXPECT_EQ(device_->count(Op::kMallocArray), 1);
  EXPECT_EQ(device_->trace().find("cuda_img_alpha"), std::string::npos) << device_->trace();
  EXPECT_EQ(kestrix::scaler_state().alphaFlag, 1);
}

// --- The device module ---------------------------------------------------------

namespace registration {

using kestrix::runtime::AddressMode;
using kestrix::runtime::FilterMode;
using kestrix::runtime::ReadMode;

// The order matters, as registration calls are compared with this table by position. A
// static_assert ties its length to Kernel::kCount, so a new kernel must be added here too.
const char* const kKernelTable[] = {
    "cuda_img_to_yuv",
    "cuda_img_to_nv12",
    "cuda_img_scale_bilinear_texture",
    "cuda_img_scale_bicubic_rgb24",
    "cuda_img_scale_bicubic",
    "cuda_img_scale_cubic",
    "cuda_img_scale_area",
    "cuda_img_alpha",
    "kestrix_scale_true_cubic",
};

// The module first, then its kernels in table order, the texture, and the
// constants; all under the one handle, which unregistration hands back.
TEST(ModuleRegistration, RegistersEverythingUnderOneHandle) {
  TestDevice device;
  const void* handle = nullptr;
  {
    // The inner scope ends the registration's life before the last checks, so that its
    // destructor's call can be seen; the handle is kept outside for that comparison.
    kestrix::module::Registration r(device);
    std::string expected = "registerFatBinary";
    constexpr int kernels = static_cast<int>(std::size(kKernelTable));
    static_assert(kernels == static_cast<int>(kestrix::module::Kernel::kCount));
    for (int i = 0; i < kernels; ++i) expected += " registerFunction";
    expected += " registerTexture registerVar registerVar registerVar";
    ASSERT_EQ(device.trace(), expected);
    const std::vector<Call>& calls = device.calls();
    handle = calls[0].device;
    ASSERT_NE(handle, nullptr);
    for (int i = 0; i < kernels; ++i) {
      EXPECT_STREQ(calls[1 + i].kernel, kKernelTable[i]);
      EXPECT_EQ(calls[1 + i].device, handle);
    }
    // Call 0 is the module and calls 1 to 9 are the nine kernels, so the texture is call 10 and
    // the constants are calls 11 to 13.
    const Call& texture = calls[1 + kernels];
    EXPECT_STREQ(texture.kernel, "textSrc");
    EXPECT_EQ(texture.texture, &kestrix::module::textSrc);
    EXPECT_EQ(texture.rows, 2u) << "two-dimensional";
    EXPECT_EQ(texture.value, 0u) << "neither normalised nor external";
    const char* constants[] = {"df16", "df12", "df13"};
    for (int i = 0; i < 3; ++i) {
      const Call& var = calls[2 + kernels + i];
      EXPECT_STREQ(var.kernel, constants[i]);
      EXPECT_EQ(var.bytes, 4u);
      EXPECT_EQ(var.value, 1u) << "in constant memory";
      EXPECT_EQ(var.device, handle);
    }
    device.clearCalls();
  }
  EXPECT_EQ(device.trace(), "unregisterFatBinary");
  EXPECT_EQ(device.calls()[0].device, handle);
}

// Loading the library registered the module with its own device, and the
// texture has its fixed settings.
TEST(ModuleRegistration, InPlaceOnceTheLibraryIsLoaded) {
  kestrix::runtime::Runtime& rt = kestrix::runtime::defaultRuntime();
  for (const char* name : kKernelTable) {
    const kestrix::runtime::KernelEntry* k = rt.findFunction(name);
    ASSERT_NE(k, nullptr) << name;
    EXPECT_STREQ(k->name, name);
  }
  // This name is only the beginning of several registered ones, so the lookup must match whole
  // names.
  EXPECT_EQ(rt.findFunction("cuda_img_scale"), nullptr);
  const kestrix::runtime::TextureReference& t = kestrix::module::textSrc;
  EXPECT_FALSE(t.normalized);
  EXPECT_EQ(t.filterMode, FilterMode::kPoint);
  for (AddressMode m : t.addressMode) EXPECT_EQ(m, AddressMode::kClamp);
  EXPECT_EQ(t.readMode, ReadMode::kElementType);
  // The descriptor is one unsigned 8-bit channel. The extra parentheses keep the macro from taking
  // the commas inside the braces as argument separators.
  EXPECT_EQ(t.channelDesc, (kestrix::runtime::ChannelDesc{8, 0, 0, 0, kestrix::runtime::ChannelFormatKind::kUnsigned}));
}

}  // namespace registration

}  // namespace
