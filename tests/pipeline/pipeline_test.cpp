// The frame pipeline as the test device's call record shows it: the order of
// operations, buffer sizes, grids and kernel arguments, the buffer cache, the
// choice of scaler and converter. Nothing here depends on the bytes that the
// scalers produce.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kestrix/module/device_module.h"
#include "kestrix/output_frame.h"
#include "kestrix/videoScale.h"
#include "tests/support/frame.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/test_device.h"

namespace {

using kestrix::runtime::ChannelDesc;
using kestrix::runtime::ChannelFormatKind;
using kestrix::runtime::Status;
using kestrix::testing::argument_float;
using kestrix::testing::argument_int;
using kestrix::testing::argument_pointer;
using kestrix::testing::Call;
using kestrix::testing::Frame;
using kestrix::testing::GuardedBuffer;
using kestrix::testing::LaunchRecord;
using kestrix::testing::Op;
using kestrix::testing::ScopedTestDevice;
using kestrix::testing::TestDevice;

// Runs one frame with guarded buffers and checks that nothing around them was
// touched. The source holds a pattern so that two frames can be compared.
struct FrameResult {
  // What run_frame returned: the tests below see 1 for a processed frame and -1 for one whose
  // upload was refused.
  int result = 0;
  // A copy of the whole destination buffer, taken whatever the result was, so it holds a finished
  // frame only when result is 1.
  std::vector<unsigned char> output;
};

// The result is handed back unchecked because some tests expect a failure. A damaged guard is
// recorded as a failure without stopping the caller.
FrameResult run(const Frame& f, int reserved = 0) {
  GuardedBuffer src(f.source_bytes());
  // The pattern depends only on the byte index, so equal source sizes give equal sources. The i /
  // 251 term keeps it from repeating every 256 bytes: byte 0 is 0, while byte 256 is (9472 + 1) &
  // 0xFF = 1.
  for (std::size_t i = 0; i < src.size(); ++i) src.data()[i] = static_cast<unsigned char>((i * 37 + i / 251) & 0xFF);
  GuardedBuffer dst(f.output_bytes(), 0xEE);
  FrameResult r;
  r.result = kestrix::testing::run_frame(f, src.data(), dst.data(), reserved);
  EXPECT_TRUE(src.guards_intact() && dst.guards_intact());
  r.output.assign(dst.data(), dst.data() + dst.size());
  return r;
}

// A negative height keeps its sign in the call but still describes that many rows, so -6 rows at a
// stride of 40 need a 240-byte picture. The ASSERT inside leaves this helper, not the test that
// called it.
void set_overlay(int aW, int aH, int aStride) {
  const int rows = aH < 0 ? -aH : aH;
  std::vector<unsigned char> picture(static_cast<std::size_t>(rows * aStride));
  // Each fourth byte is 128 and the others 40. The strides used here (400, 40, 24) are multiples
  // of 4, so the pattern lines up from row to row.
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<unsigned char>(i % 4 == 3 ? 128 : 40);
  ASSERT_EQ(cu_set_alpha(picture.data(), aW, aH, aStride), 1);
}

// Finds the n-th recorded call of one kind, counting from 1. The && order matters: n goes down
// only when the operation matches, so other calls between two matches are not counted.
Call nth_call(const TestDevice& d, Op op, int n = 1) {
  for (const Call& c : d.calls())
    if (c.op == op && --n == 0) return c;
  ADD_FAILURE() << "no call " << kestrix::testing::op_name(op) << " in " << d.trace();
  // A placeholder that lets the caller's remaining checks run; the test has already been marked as
  // failed by the line above.
  return Call{Op::kDeviceReset, Status::kUnknown};
}

// Reads every argument as an int whatever its real type, so a pointer slot has to be converted by
// argument_int on the expected side too before the lists can be compared.
std::vector<int> ints(const LaunchRecord& l) {
  std::vector<int> out;
  for (std::uint64_t a : l.arguments) out.push_back(argument_int(a));
  return out;
}

// One unsigned channel of 8 bits. An array element is thus one byte, and array widths are counted
// in bytes rather than pixels: 1280 pixels of 4 bytes make 5120.
const ChannelDesc kByteChannel{8, 0, 0, 0, ChannelFormatKind::kUnsigned};

// The frame the pipeline is built for, the first after loading: 1280 x 720
// 32-bit bottom-up to 640 x 360 I420, with a 100 x 50 overlay switched on.
TEST(Pipeline, TypicalFirstFrame) {
  ScopedTestDevice device;
  set_overlay(100, 50, 400);
  cu_set_alpha_flag(1);
  const videoScale& s = kestrix::scaler_state();
  // Kept so that the blend launch can be shown to receive this very pointer.
  const void* overlay = s.imgAlpha;
  // Clearing here, after the overlay has been set up, makes the trace begin with the frame's own
  // first call.
  device->clearCalls();

  // The fields are the 32-bit flag, output format, source width, signed source height, source
  // stride, then output width and height.
  const Frame f{1, 0, 1280, -720, 5120, 640, 360};
  ASSERT_EQ(run(f).result, 1);

  const std::string args9 = " setupArgument setupArgument setupArgument setupArgument setupArgument setupArgument "
                            "setupArgument setupArgument setupArgument";
  const std::string args8 = " setupArgument setupArgument setupArgument setupArgument setupArgument setupArgument "
                            "setupArgument setupArgument";
  const std::string args5 = " setupArgument setupArgument setupArgument setupArgument setupArgument";
  // The whole trace is compared, so an extra, missing or moved call fails. Each launch is followed
  // by its own synchronize before the next stage is configured, and the copy to the host comes
  // last, after the texture is unbound.
  EXPECT_EQ(device->trace(), "createChannelDesc malloc memset malloc memset mallocArray memcpy2DToArray bindTexture "
                             "configureCall" +
                                 args9 +
                                 " launch(cuda_img_scale_area) threadSynchronize "
                                 "configureCall" +
                                 args8 +
                                 " launch(cuda_img_alpha) threadSynchronize "
                                 "configureCall" +
                                 args5 +
                                 " launch(cuda_img_to_yuv) threadSynchronize "
                                 "unbindTexture memcpy");

  EXPECT_EQ(nth_call(*device, Op::kCreateChannelDesc).desc, kByteChannel);
  const Call working = nth_call(*device, Op::kMalloc, 1);
  const Call output = nth_call(*device, Op::kMalloc, 2);
  // The working image has 4 bytes per output pixel: 640 * 360 * 4 = 921600.
  EXPECT_EQ(working.bytes, 921600u);
  // The output has 12 bits per pixel: 640 * 360 * 3 / 2 = 345600.
  EXPECT_EQ(output.bytes, 345600u);
  EXPECT_EQ(nth_call(*device, Op::kMemset, 1).device, working.device);
  EXPECT_EQ(nth_call(*device, Op::kMemset, 1).bytes, 921600u);
  EXPECT_EQ(nth_call(*device, Op::kMemset, 1).value, 0u);
  EXPECT_EQ(nth_call(*device, Op::kMemset, 2).device, output.device);
  EXPECT_EQ(nth_call(*device, Op::kMemset, 2).bytes, 345600u);
  EXPECT_EQ(nth_call(*device, Op::kMemset, 2).value, 0u);

  const Call array = nth_call(*device, Op::kMallocArray);
  // The width is the source stride in bytes, and the row count is the magnitude of the negative
  // height.
  EXPECT_EQ(array.bytes, 5120u);
  EXPECT_EQ(array.rows, 720u);
  EXPECT_EQ(array.desc, kByteChannel);
  EXPECT_EQ(array.value, 0u) << "array flags";

  const Call upload = nth_call(*device, Op::kMemcpy2DToArray);
  EXPECT_EQ(upload.device, array.device);
  EXPECT_EQ(upload.bytes, 5120u);
  EXPECT_EQ(upload.rows, 720u);
  EXPECT_EQ(upload.pitch, 5120u);
  // Copy kinds follow CUDA's numbering: 1 is host to device here, and 2 in the final copy is
  // device to host.
  EXPECT_EQ(upload.kind, 1);

  const Call bind = nth_call(*device, Op::kBindTexture);
  EXPECT_EQ(bind.texture, &kestrix::module::textSrc);
  EXPECT_EQ(bind.device, array.device);
  EXPECT_EQ(bind.desc, kByteChannel);
  EXPECT_EQ(nth_call(*device, Op::kUnbindTexture).texture, &kestrix::module::textSrc);

  const std::vector<LaunchRecord> launches = device->launches();
  ASSERT_EQ(launches.size(), 3u);
  const LaunchRecord& scale = launches[0];
  // The grid is rounded up to whole 16 x 16 blocks: 640 / 16 = 40, and 360 / 16 = 22.5 becomes 23.
  EXPECT_EQ(scale.grid.x, 40u);
  EXPECT_EQ(scale.grid.y, 23u);
  EXPECT_EQ(scale.grid.z, 1u);
  EXPECT_EQ(scale.block.x, 16u);
  EXPECT_EQ(scale.block.y, 16u);
  EXPECT_EQ(scale.block.z, 1u);
  ASSERT_EQ(scale.arguments.size(), 9u);
  EXPECT_EQ(argument_int(scale.arguments[0]), 1280);
  // The scaler gets 720, not -720; the sign of the source height does not reach it.
  EXPECT_EQ(argument_int(scale.arguments[1]), 720);
  EXPECT_EQ(argument_pointer(scale.arguments[2]), working.device);
  EXPECT_EQ(argument_int(scale.arguments[3]), 640);
  EXPECT_EQ(argument_int(scale.arguments[4]), 360);
  // The working image's row pitch: 640 pixels of 4 bytes.
  EXPECT_EQ(argument_int(scale.arguments[5]), 2560);
  // The ratios are source over output: 1280 / 640 and 720 / 360.
  EXPECT_EQ(argument_float(scale.arguments[6]), 2.0f);
  EXPECT_EQ(argument_float(scale.arguments[7]), 2.0f);
  EXPECT_EQ(argument_int(scale.arguments[8]), 4);

  const LaunchRecord& blend = launches[1];
  // The blend is sized by the overlay, not by the frame: with blocks of a single thread, the 100 x
  // 50 grid gives one thread to each overlay pixel.
  EXPECT_EQ(blend.grid.x, 100u);
  EXPECT_EQ(blend.grid.y, 50u);
  EXPECT_EQ(blend.grid.z, 1u);
  // The product can be 1 only if all three unsigned extents are 1.
  EXPECT_EQ(blend.block.x * blend.block.y * blend.block.z, 1u);
  ASSERT_EQ(blend.arguments.size(), 8u);
  EXPECT_EQ(argument_pointer(blend.arguments[0]), working.device);
  EXPECT_EQ(argument_int(blend.arguments[1]), 640);
  EXPECT_EQ(argument_int(blend.arguments[2]), 360);
  EXPECT_EQ(argument_int(blend.arguments[3]), 2560);
  EXPECT_EQ(argument_pointer(blend.arguments[4]), overlay);
  EXPECT_EQ(argument_int(blend.arguments[5]), 100);
  EXPECT_EQ(argument_int(blend.arguments[6]), 50);
  EXPECT_EQ(argument_int(blend.arguments[7]), 400);

  const LaunchRecord& convert = launches[2];
  EXPECT_EQ(convert.grid.x, 40u);
  EXPECT_EQ(convert.grid.y, 23u);
  EXPECT_EQ(convert.block.x, 16u);
  EXPECT_EQ(convert.block.y, 16u);
  ASSERT_EQ(convert.arguments.size(), 5u);
  // The converter takes the same working buffer that the scaler and the blend were given; its last
  // argument is the buffer later copied to the host.
  EXPECT_EQ(argument_pointer(convert.arguments[0]), working.device);
  EXPECT_EQ(argument_int(convert.arguments[1]), 640);
  EXPECT_EQ(argument_int(convert.arguments[2]), 360);
  EXPECT_EQ(argument_int(convert.arguments[3]), 2560);
  EXPECT_EQ(argument_pointer(convert.arguments[4]), output.device);

  // All stages are configured with no shared memory and on the default (null) stream.
  for (const Call& c : device->calls()) {
    if (c.op != Op::kConfigureCall) continue;
    EXPECT_EQ(c.sharedMem, 0u);
    EXPECT_EQ(c.stream, nullptr);
  }

  const Call copy = nth_call(*device, Op::kMemcpy);
  EXPECT_EQ(copy.bytes, 345600u);
  EXPECT_EQ(copy.kind, 2);
  EXPECT_EQ(copy.device, output.device);

  // The state must hold the buffers and sizes of this frame, with the height stored unsigned,
  // since the next frame is compared with them.
  EXPECT_EQ(s.imgDstRGB, working.device);
  EXPECT_EQ(s.imgDstYuv, output.device);
  EXPECT_EQ(s.srcArray, array.device);
  EXPECT_EQ(s.srcW, 1280);
  EXPECT_EQ(s.srcH, 720);
  EXPECT_EQ(s.dstW, 640);
  EXPECT_EQ(s.dstH, 360);
  EXPECT_FALSE(device->textureBound());

  // The next frame of the same sizes does the same work without allocating.
  device->clearCalls();
  ASSERT_EQ(run(f).result, 1);
  EXPECT_EQ(device->trace(), "createChannelDesc memcpy2DToArray bindTexture "
                             "configureCall" +
                                 args9 +
                                 " launch(cuda_img_scale_area) threadSynchronize "
                                 "configureCall" +
                                 args8 +
                                 " launch(cuda_img_alpha) threadSynchronize "
                                 "configureCall" +
                                 args5 +
                                 " launch(cuda_img_to_yuv) threadSynchronize "
                                 "unbindTexture memcpy");
  EXPECT_EQ(s.imgDstRGB, working.device);
  EXPECT_EQ(s.srcArray, array.device);
}

// After the first frame a stream of the same four sizes allocates, fills and
// frees nothing, whatever else changes from frame to frame: the sign of the
// source height, the output format, the overlay switch, the bytes per pixel
// (3 fits an array made for 4) and the source pitch. The array is wider than
// every frame's rows, so each frame makes one more copy: its row ends.
TEST(Pipeline, SteadyStreamAllocatesNothingAfterTheFirstFrame) {
  ScopedTestDevice device;
  set_overlay(8, -6, 40);
  // The first stride, 33 * 4 + 8 = 140, fixes the array width. Later rows need at most 132 bytes
  // and fit, so none of the 60 frames has its upload refused.
  ASSERT_EQ(run(Frame{1, 0, 33, 17, 33 * 4 + 8, 31, 16}).result, 1);
  const std::size_t live = device->liveAllocations();
  device->clearCalls();

  // The settings below change with periods 3, 4, 2 and 5, which come round together after 60
  // frames, so the loop covers one full cycle.
  constexpr int kFrames = 60;
  for (int i = 0; i < kFrames; ++i) {
    cu_set_alpha_flag(i % 3 == 0);
    const int bpp = i % 4 == 1 ? 3 : 4;
    const Frame f{bpp == 4, i % 2 == 0 ? 11 : 0, 33, i % 5 == 0 ? -17 : 17, 33 * bpp + (i % 3) * 4, 31, 16};
    ASSERT_EQ(run(f).result, 1) << "frame " << i;
  }
  for (Op op : {Op::kMalloc, Op::kMemset, Op::kMallocArray, Op::kFree, Op::kFreeArray, Op::kDeviceReset}) {
    EXPECT_EQ(device->count(op), 0) << kestrix::testing::op_name(op);
  }
  // Two per frame: the image itself and the row ends.
  EXPECT_EQ(device->count(Op::kMemcpy2DToArray), 2 * kFrames);
  EXPECT_EQ(device->count(Op::kMemcpy), kFrames);
  // The scaler and converter run for each frame, the blend on frames 0, 3, 6 and so on. That is
  // (60 + 2) / 3 = 20 blends, 140 launches in all.
  EXPECT_EQ(device->count(Op::kLaunch), 2 * kFrames + (kFrames + 2) / 3);
  EXPECT_EQ(device->liveAllocations(), live);
}

struct Choice {
  int srcW, srcH, dstW, dstH;
  const char* kernel;
  // Expected source / output ratios; a value above 1 means that axis shrinks. For 640x480 to
  // 1280x240 they are 0.5 and 2.0. They are compared for the area scaler only, as the bicubic
  // kernel is not passed them.
  float fx, fy;
};

// Bicubic only when the frame shrinks in neither direction; one shrinking
// axis takes the area scaler even if the other is enlarged.
const Choice kChoices[] = {
    {16, 16, 16, 16, "cuda_img_scale_bicubic", 1.0f, 1.0f},
    {1920, 1080, 1280, 1080, "cuda_img_scale_area", 1.5f, 1.0f},
    {640, 480, 1280, 240, "cuda_img_scale_area", 0.5f, 2.0f},
    {15, 17, 16, 17, "cuda_img_scale_bicubic", 15.0f / 16.0f, 1.0f},
    {1, 1, 33, 31, "cuda_img_scale_bicubic", 1.0f / 33.0f, 1.0f / 31.0f},
    {33, 31, 32, 32, "cuda_img_scale_area", 33.0f / 32.0f, 31.0f / 32.0f},
    {17, 33, 17, 32, "cuda_img_scale_area", 1.0f, 33.0f / 32.0f},
    {31, 15, 1, 1, "cuda_img_scale_area", 31.0f, 15.0f},
};

TEST(Pipeline, ScalerChoiceAndItsArguments) {
  ScopedTestDevice device;
  for (const Choice& c : kChoices) {
    SCOPED_TRACE(std::to_string(c.srcW) + "x" + std::to_string(c.srcH) + " -> " + std::to_string(c.dstW) + "x" +
                 std::to_string(c.dstH));
    for (int bpp : {3, 4}) {
      cu_cleanup();  // an array made for 3-byte rows is too narrow for 4-byte ones
      device->clearCalls();
      ASSERT_EQ(run(Frame{bpp == 4, 0, c.srcW, c.srcH, c.srcW * bpp, c.dstW, c.dstH}).result, 1);
      const std::vector<LaunchRecord> launches = device->launches();
      // No overlay is set in this test, so only the scaler and the converter are launched.
      ASSERT_EQ(launches.size(), 2u);
      const LaunchRecord& scale = launches[0];
      ASSERT_NE(scale.kernel, nullptr);
      EXPECT_STREQ(scale.kernel, c.kernel);
      const int stride = c.dstW * 4;
      if (std::string(c.kernel) == "cuda_img_scale_bicubic") {
        // The bicubic kernel takes seven arguments, with bytes per pixel in the last. Slot 2 is a
        // pointer and is compared with itself here just to fill the list; the check after the
        // branches tests it properly.
        EXPECT_EQ(ints(scale),
                  (std::vector<int>{c.srcW, c.srcH, argument_int(scale.arguments[2]), c.dstW, c.dstH, stride, bpp}));
      } else {
        ASSERT_EQ(scale.arguments.size(), 9u);
        // Exact comparison works because the ratios in the area rows of the table, such as 33 / 32
        // and 1.5, have exact float values.
        EXPECT_EQ(argument_float(scale.arguments[6]), c.fx);
        EXPECT_EQ(argument_float(scale.arguments[7]), c.fy);
        EXPECT_EQ(argument_int(scale.arguments[8]), bpp);
        EXPECT_EQ(argument_int(scale.arguments[5]), stride);
      }
      EXPECT_EQ(argument_pointer(scale.arguments[2]), kestrix::scaler_state().imgDstRGB);
    }
  }
}

// Grids cover the output with 16 x 16 blocks, for the scaler and the converter.
TEST(Pipeline, GridsAtBlockEdges) {
  ScopedTestDevice device;
  // Sizes just below, at and just above multiples of 16, where a rounding error in the grid would
  // show.
  const int edges[] = {1, 15, 16, 17, 31, 32, 33};
  for (int w : edges) {
    for (int h : edges) {
      device->clearCalls();
      ASSERT_EQ(run(Frame{1, 11, 20, 9, 80, w, h}).result, 1) << w << "x" << h;
      const std::vector<LaunchRecord> launches = device->launches();
      ASSERT_EQ(launches.size(), 2u);
      for (const LaunchRecord& l : launches) {
        // Rounding up in integers: 16 gives 31 / 16 = 1, while 17 gives 32 / 16 = 2.
        EXPECT_EQ(l.grid.x, static_cast<unsigned>((w + 15) / 16)) << w << "x" << h;
        EXPECT_EQ(l.grid.y, static_cast<unsigned>((h + 15) / 16)) << w << "x" << h;
        EXPECT_EQ(l.grid.z, 1u);
      }
      // The product is formed before the halving, so an odd size is rounded down once: 15 x 15
      // gives 675 / 2 = 337 bytes, and 1 x 1 gives 1.
      EXPECT_EQ(nth_call(*device, Op::kMemcpy).bytes, static_cast<std::size_t>(w * h * 3 / 2));
    }
  }
}

// The upload moves bpp * srcW bytes of each row, rows srcStride apart.
TEST(Pipeline, UploadMovesThePixelsOfEachRowOnly) {
  ScopedTestDevice device;
  const Frame frames[] = {{0, 0, 17, 15, 17 * 3 + 13, 16, 16},
                          {1, 0, 17, -15, 17 * 4, 16, 16},
                          {0, 11, 1, 1, 3, 1, 1},
                          {1, 0, 33, 32, 200, 31, 33}};
  for (const Frame& f : frames) {
    // The first two frames have the same four sizes. Without this cleanup the second would reuse
    // the 64-byte-wide array, which is too narrow for its 68-byte rows, and there would be no
    // mallocArray call to inspect.
    cu_cleanup();
    device->clearCalls();
    ASSERT_EQ(run(f).result, 1);
    const Call array = nth_call(*device, Op::kMallocArray);
    EXPECT_EQ(array.bytes, static_cast<std::size_t>(f.srcStride)) << "the array is one source pitch wide";
    EXPECT_EQ(array.rows, static_cast<std::size_t>(f.rows()));
    const Call upload = nth_call(*device, Op::kMemcpy2DToArray);
    // For the first frame this is 17 * 3 = 51 bytes out of a pitch of 64; the 13 bytes of padding
    // are not part of this copy.
    EXPECT_EQ(upload.bytes, static_cast<std::size_t>(f.bpp() * f.srcW));
    EXPECT_EQ(upload.rows, static_cast<std::size_t>(f.rows()));
    EXPECT_EQ(upload.pitch, static_cast<std::size_t>(f.srcStride));
  }
}

// --- The buffer cache ----------------------------------------------------------

TEST(PipelineCache, SizeChangeReleasesInOrderThenAllocates) {
  ScopedTestDevice device;
  ASSERT_EQ(run(Frame{1, 0, 32, 32, 128, 16, 16}).result, 1);
  const videoScale& s = kestrix::scaler_state();
  const void* oldArray = s.srcArray;
  const void* oldWorking = s.imgDstRGB;
  const void* oldOutput = s.imgDstYuv;

  // Each of the four sizes alone breaks the cache.
  const Frame changes[] = {{1, 0, 33, 32, 132, 16, 16},
                           {1, 0, 33, 31, 132, 16, 16},
                           {1, 0, 33, 31, 132, 17, 16},
                           {1, 0, 33, 31, 132, 17, 15}};
  for (const Frame& f : changes) {
    device->clearCalls();
    ASSERT_EQ(run(f).result, 1);
    // rfind with position 0 can match only at the start, so this tests a prefix. The channel
    // descriptor comes before the releases, and the old array, working image and output are all
    // freed before anything new is allocated.
    ASSERT_EQ(device->trace().rfind("createChannelDesc freeArray free free malloc memset malloc memset mallocArray "
                                    "memcpy2DToArray",
                                    0),
              0u)
        << device->trace();
    EXPECT_EQ(nth_call(*device, Op::kFreeArray).device, oldArray);
    EXPECT_EQ(nth_call(*device, Op::kFree, 1).device, oldWorking);
    EXPECT_EQ(nth_call(*device, Op::kFree, 2).device, oldOutput);
    EXPECT_EQ(s.srcW, f.srcW);
    EXPECT_EQ(s.srcH, f.rows());
    EXPECT_EQ(s.dstW, f.dstW);
    EXPECT_EQ(s.dstH, f.dstH);
    // The array, the working image and the output; a larger number would mean that an old buffer
    // was leaked.
    EXPECT_EQ(device->liveAllocations(), 3u);
    // This round's buffers are the ones the next size change has to release.
    oldArray = s.srcArray;
    oldWorking = s.imgDstRGB;
    oldOutput = s.imgDstYuv;
  }
}

TEST(PipelineCache, HeightSignIsNotPartOfTheCacheTest) {
  ScopedTestDevice device;
  ASSERT_EQ(run(Frame{1, 0, 32, -20, 128, 16, 10}).result, 1);
  device->clearCalls();
  ASSERT_EQ(run(Frame{1, 0, 32, 20, 128, 16, 10}).result, 1);
  EXPECT_EQ(device->count(Op::kMalloc) + device->count(Op::kMallocArray) + device->count(Op::kFree), 0);
}

// A different pitch reuses the array made with the first one: a frame whose
// rows still fit its width is processed, one whose rows do not is refused by
// the upload, while the cached buffers stay.
TEST(PipelineCache, StrideChangeReusesTheArray) {
  ScopedTestDevice device;
  const int w = 17;
  // The first pitch, 17 * 3 + 9 = 60, becomes the width of the array.
  ASSERT_EQ(run(Frame{0, 0, w, 16, w * 3 + 9, 16, 16}).result, 1);
  const videoScale& s = kestrix::scaler_state();
  const void* array = s.srcArray;

  // The rows are 51 bytes long at each of these pitches (51, 52 and 151). Even 151 works with the
  // 60-byte array, because the length of a row has to fit, not its pitch.
  for (int stride : {w * 3, w * 3 + 1, w * 3 + 100}) {
    device->clearCalls();
    EXPECT_EQ(run(Frame{0, 0, w, 16, stride, 16, 16}).result, 1) << stride;
    EXPECT_EQ(device->count(Op::kMallocArray) + device->count(Op::kMalloc), 0);
    EXPECT_EQ(nth_call(*device, Op::kMemcpy2DToArray).pitch, static_cast<std::size_t>(stride));
  }
  // 32-bit rows: 68 bytes do not fit the 60-byte array.
  device->clearCalls();
  EXPECT_EQ(run(Frame{1, 0, w, 16, w * 4, 16, 16}).result, -1);
  // The frame ends at the refused upload: nothing is bound, launched or copied back, and nothing
  // is freed.
  EXPECT_EQ(device->trace(), "createChannelDesc memcpy2DToArray");
  EXPECT_EQ(s.srcArray, array);
  EXPECT_EQ(s.srcW, w);
  EXPECT_FALSE(device->textureBound());
}

// An array made for 24-bit rows packed 3 * srcW apart refuses every 32-bit
// frame of the same sizes, until the sizes change or cu_cleanup runs.
TEST(PipelineCache, ThirtyTwoBitAfterTwentyFourBitFailsUntilSizesChangeOrCleanup) {
  ScopedTestDevice device;
  const int w = 33, h = 17;
  const Frame packed24{0, 0, w, h, w * 3, 31, 16};
  const Frame frame32{1, 0, w, h, w * 4, 31, 16};
  const videoScale& s = kestrix::scaler_state();

  for (bool viaCleanup : {false, true}) {
    SCOPED_TRACE(viaCleanup ? "cleanup" : "size change");
    // The first pass ends with a 132-byte-wide array for these same sizes. Without this call the
    // second pass would reuse it, and the 32-bit frame would not fail.
    cu_cleanup();
    ASSERT_EQ(run(packed24).result, 1);
    const void* working = s.imgDstRGB;
    // Repeated to show that a failed frame does not replace the narrow array, so the next one
    // fails as well.
    for (int i = 0; i < 3; ++i) {
      device->clearCalls();
      EXPECT_EQ(run(frame32).result, -1) << "call " << i;
      EXPECT_EQ(device->count(Op::kMalloc) + device->count(Op::kMallocArray), 0);
      EXPECT_EQ(s.imgDstRGB, working);
    }
    if (viaCleanup) {
      cu_cleanup();
    } else {
      // The output width of 32 instead of 31 breaks the cache. This frame's array is again 99
      // bytes wide, but going back to 31 changes the sizes once more, and the 32-bit frame then
      // gets an array of its own width.
      ASSERT_EQ(run(Frame{0, 0, w, h, w * 3, 32, 16}).result, 1);
    }
    device->clearCalls();
    EXPECT_EQ(run(frame32).result, 1);
    EXPECT_EQ(nth_call(*device, Op::kMallocArray).bytes, static_cast<std::size_t>(w * 4));
    device->clearCalls();
    EXPECT_EQ(run(frame32).result, 1);
    EXPECT_EQ(device->count(Op::kMallocArray), 0);
  }
}

TEST(PipelineCache, ReallocatesAfterCleanup) {
  ScopedTestDevice device;
  const Frame f{1, 11, 32, 16, 128, 17, 15};
  ASSERT_EQ(run(f).result, 1);
  cu_cleanup();
  EXPECT_EQ(device->liveAllocations(), 0u);
  device->clearCalls();
  ASSERT_EQ(run(f).result, 1);
  // No free calls appear, since the cleanup already left nothing to release.
  EXPECT_EQ(device->trace().rfind("createChannelDesc malloc memset malloc memset mallocArray memcpy2DToArray", 0), 0u)
      << device->trace();
  EXPECT_EQ(nth_call(*device, Op::kMalloc, 1).bytes, 17u * 15u * 4u);
  // 17 * 15 * 3 = 765, halved and rounded down to 382 bytes.
  EXPECT_EQ(nth_call(*device, Op::kMalloc, 2).bytes, 17u * 15u * 3u / 2u);
  EXPECT_EQ(device->liveAllocations(), 3u);
}

// --- Output format, overlay stage, flip, reserved argument ---------------------

TEST(Pipeline, FormatElevenIsNv12AndEveryOtherCodeI420) {
  ScopedTestDevice device;
  const Frame base{1, 0, 40, 24, 160, 32, 18};
  std::vector<unsigned char> i420, nv12;
  // 11 comes first and fills nv12; 0 is next and becomes the I420 reference that the remaining
  // codes are compared with.
  for (int code : {11, 0, 10, 12, -11, 1, INT_MIN, INT_MAX}) {
    Frame f = base;
    f.outFormat = code;
    device->clearCalls();
    const FrameResult r = run(f);
    ASSERT_EQ(r.result, 1) << code;
    const std::vector<LaunchRecord> launches = device->launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_STREQ(launches[1].kernel, code == 11 ? "cuda_img_to_nv12" : "cuda_img_to_yuv") << code;
    if (code == 11) {
      nv12 = r.output;
    } else if (i420.empty()) {
      i420 = r.output;
    } else {
      EXPECT_EQ(r.output, i420) << code;
    }
  }
  // The same samples in the two layouts: Y alike, then U and V planes against
  // interleaved U, V pairs.
  const std::size_t y = 32 * 18, quarter = y / 4;
  ASSERT_EQ(nv12.size(), i420.size());
  EXPECT_EQ(0, std::memcmp(nv12.data(), i420.data(), y));
  for (std::size_t i = 0; i < quarter; ++i) {
    ASSERT_EQ(nv12[y + 2 * i], i420[y + i]) << "U " << i;
    ASSERT_EQ(nv12[y + 2 * i + 1], i420[y + quarter + i]) << "V " << i;
  }
}

TEST(Pipeline, OverlayStageNeedsTheSwitchAndAPicture) {
  ScopedTestDevice device;
  const Frame f{1, 0, 32, 32, 128, 32, 32};
  // Runs one frame and reports whether a third stage took part: with the overlay there are three
  // launches and three synchronizes, otherwise two of each. It clears the record first, so
  // afterwards the record describes that frame alone.
  const auto blends = [&] {
    device->clearCalls();
    EXPECT_EQ(run(f).result, 1);
    return device->count(Op::kLaunch) == 3 && device->count(Op::kThreadSynchronize) == 3;
  };
  cu_set_alpha_flag(1);
  EXPECT_FALSE(blends()) << "switched on without a picture";
  set_overlay(5, -7, 24);
  EXPECT_TRUE(blends());
  // Taken as a copy, because the next call of blends() clears the record.
  const LaunchRecord blend = device->launches()[1];
  EXPECT_STREQ(blend.kernel, "cuda_img_alpha");
  EXPECT_EQ(blend.grid.x, 5u);
  // The grid uses the magnitude of the height, while the kernel argument checked below keeps the
  // sign.
  EXPECT_EQ(blend.grid.y, 7u);
  EXPECT_EQ(argument_int(blend.arguments[6]), -7) << "aH goes to the kernel with its sign";
  EXPECT_EQ(argument_int(blend.arguments[7]), 24);
  cu_set_alpha_flag(0);
  EXPECT_FALSE(blends()) << "switched off";
  cu_set_alpha_flag(7);
  EXPECT_TRUE(blends()) << "any nonzero value switches on";
}

// Source rows are uploaded in memory order either way, so the device makes the
// same frame from the same bytes: a positive height copies it back as it is, a
// negative one flipped. (Bytes outside the planes of an odd frame are set on
// the host after the copy, so the device's frame gets the same treatment.)
TEST(Pipeline, NegativeHeightFlipsTheCopiedFrame) {
  ScopedTestDevice device;
  // A fused frame writes its output straight to the caller and leaves the
  // device's output buffer alone; this test reads that buffer.
  device->inner().setFusedFrames(false);
  // The lambda below captures these by reference and reads them when called, so the loops must set
  // them before each use.
  int format = 0, dstH = 0;
  // Fetches the device's output buffer as it stands after the latest frame, so it has to be called
  // before another frame is run.
  const auto device_frame = [&](std::size_t bytes) {
    std::vector<unsigned char> out(bytes);
    EXPECT_EQ(device->inner().memcpy(out.data(), kestrix::scaler_state().imgDstYuv, bytes,
                                     kestrix::runtime::MemcpyKind::kDeviceToHost),
              Status::kSuccess);
    kestrix::fill_uncovered_bytes(22, out.data(), dstH, kestrix::layout_for(format));
    return out;
  };
  for (int f : {0, 11}) {
    format = f;
    for (int h : {1, 2, 15, 16, 17, 33}) {
      dstH = h;
      SCOPED_TRACE("format " + std::to_string(format) + " height " + std::to_string(dstH));
      const FrameResult up = run(Frame{1, format, 24, 18, 96, 22, dstH});
      ASSERT_EQ(up.result, 1);
      EXPECT_EQ(up.output, device_frame(up.output.size()));
      // Only the sign differs from the frame above: run() fills the source with the same bytes,
      // and the cached buffers are reused.
      const FrameResult down = run(Frame{1, format, 24, -18, 96, 22, dstH});
      ASSERT_EQ(down.result, 1);
      std::vector<unsigned char> flipped = device_frame(down.output.size());
      // Compared before flipping: the device must have produced the same frame for both signs,
      // which places the flip on the host side.
      EXPECT_EQ(flipped, up.output);
      kestrix::flip_frame(22, flipped.data(), dstH, kestrix::layout_for(format));
      EXPECT_EQ(down.output, flipped);
      // A frame of one row is its own mirror image, so a difference can be demanded only from two
      // rows upwards.
      if (dstH > 1) {
        EXPECT_NE(down.output, up.output) << "the pattern must show a flip";
      }
    }
  }
}

TEST(Pipeline, ReservedArgumentHasNoEffect) {
  ScopedTestDevice device;
  // An awkward case on purpose: padded 24-bit rows (99 bytes in a pitch of 100), a negative height
  // and odd output sizes.
  const Frame f{0, 11, 33, -17, 100, 31, 15};
  const FrameResult first = run(f, 0);
  ASSERT_EQ(first.result, 1);
  device->clearCalls();
  // The reference trace comes from a second run, because the first one also allocates and its
  // trace would not match the later frames.
  ASSERT_EQ(run(f, 0).result, 1);
  const std::string trace = device->trace();
  for (int reserved : {1, -1, INT_MIN, INT_MAX}) {
    device->clearCalls();
    const FrameResult r = run(f, reserved);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.output, first.output) << reserved;
    EXPECT_EQ(device->trace(), trace) << reserved;
  }
}

}  // namespace
