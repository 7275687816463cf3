// The CPU device's fused frame pass against the same frames run in order,
// launch by launch, and against the kernel bodies: per SIMD target, at 1 and
// 4 threads, for every scaler, both formats, with and without the overlay,
// both source orientations, odd sizes, padded strides (rows with room, whose
// row ends the right-edge taps read), sources of exactly the caller's rows
// between guard bytes, and cache sequences (size changes, a 24-bit frame
// after a 32-bit one, a padded stride after a tight one). Also: frames with
// room fuse as packed ones do, a fused frame's call record is the in-order
// one, and a fault injected at each step leaves the same result and state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kestrix/kestrix.h"
#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/videoScale.h"
#include "tests/support/fast_paths.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/test_device.h"

#if KESTRIX_FAST_PATHS
#include "hwy/targets.h"
#endif

namespace {

using kestrix::Scaler;
using kestrix::runtime::CpuDevice;
using kestrix::testing::GuardedBuffer;

struct Frame {
  Scaler scaler;
  int alpha, format, srcW, srcH, pad, dstW, dstH;
  bool blend;
  std::string name() const {
    char text[160];
    std::snprintf(text, sizeof(text), "scaler %d, %d-bit, format %d, %dx%d (pad %d) to %dx%d, blend %d",
                  static_cast<int>(scaler), alpha != 0 ? 32 : 24, format, srcW, srcH, pad, dstW, dstH, blend ? 1 : 0);
    return text;
  }
};

struct Output {
  int status;
  std::vector<unsigned char> bytes;
  bool guards;
};

constexpr int kLogoW = 9, kLogoH = -7;  // top-down, odd

// Runs a script of frames on a fresh CPU device in the given mode and
// returns every frame's status and bytes, and how many frames it fused.
std::vector<Output> run_script(const std::vector<Frame>& script, int threads, bool fused, long* fusedFrames) {
  CpuDevice device(threads);
  device.setFusedFrames(fused);
  kestrix::module::Registration registration(device);
  kestrix::runtime::install(&device);
  std::vector<unsigned char> logo(kLogoW * 4 * 7);
  for (std::size_t i = 0; i < logo.size(); ++i) logo[i] = static_cast<unsigned char>(i % 4 == 3 ? i * 29 : i * 3 % 97);
  std::vector<Output> outputs;
  bool logoSet = false;
  for (const Frame& f : script) {
    if (f.blend && !logoSet) {
      EXPECT_EQ(cu_set_alpha(logo.data(), kLogoW, kLogoH, kLogoW * 4), 1);
      logoSet = true;
    }
    cu_set_alpha_flag(f.blend ? 1 : 0);
    const int bpp = f.alpha != 0 ? 4 : 3;
    const int stride = bpp * f.srcW + f.pad;
    const int rows = f.srcH < 0 ? -f.srcH : f.srcH;
    // Exactly the caller's rows: the last one ends at its last pixel.
    GuardedBuffer src(static_cast<std::size_t>(rows - 1) * stride + static_cast<std::size_t>(bpp * f.srcW));
    for (std::size_t i = 0; i < src.size(); ++i) {
      src.data()[i] = static_cast<unsigned char>((i * 2654435761u) >> 13 ^ (i / static_cast<std::size_t>(stride)));
    }
    GuardedBuffer dst(static_cast<std::size_t>(f.dstW) * f.dstH * 3 / 2, 0x5A);
    const int status = kestrix::process_frame(f.scaler, f.alpha, f.format, src.data(), f.srcW, f.srcH, stride,
                                              dst.data(), f.dstW, f.dstH);
    outputs.push_back(Output{status, std::vector<unsigned char>(dst.data(), dst.data() + dst.size()),
                             dst.guards_intact() && src.guards_intact()});
  }
  cu_set_alpha_flag(0);
  cu_cleanup();
  if (fusedFrames != nullptr) *fusedFrames += device.fusedFrames();
  kestrix::runtime::install(nullptr);
  return outputs;
}

const Scaler kScalers[] = {Scaler::kAuto,      Scaler::kBicubic, Scaler::kArea,     Scaler::kBilinear,
                           Scaler::kBicubic24, Scaler::kBSpline, Scaler::kTrueCubic};

// Frames whose stride leaves room past the row's pixels, as the tool's rows
// do (2 pixels): the array then has row ends, which the scalers' right-edge
// taps read. Per scaler and pixel size: 1, 2 and 5 pixels of room, up and
// down, with and without the overlay, and later frames of the same sizes at
// another stride, packed ones in the wider array among them.
std::vector<std::vector<Frame>> frames_with_room() {
  std::vector<std::vector<Frame>> all;
  for (const Scaler scaler : kScalers) {
    for (int alpha : {0, 1}) {
      const int bpp = alpha != 0 ? 4 : 3;
      all.push_back({{scaler, alpha, 0, 37, 23, 2 * bpp, 61, 41, true},
                     {scaler, alpha, 11, 37, -23, 1 * bpp, 61, 41, false},
                     {scaler, alpha, 0, 37, 23, 0, 61, 41, true},
                     {scaler, alpha, 11, 37, 23, 5 * bpp, 61, 41, true},
                     {scaler, alpha, 0, 61, 41, 5 * bpp, 29, 17, false},
                     {scaler, alpha, 11, 61, -41, 2 * bpp, 29, 17, true}});
    }
  }
  // 24-bit frames in the array a 32-bit frame with room made, whose row ends
  // then repeat a 3-byte pixel; and wide frames, whose many bands all read
  // the row ends.
  all.push_back({{Scaler::kAuto, 1, 0, 40, 30, 8, 64, 48, false},
                 {Scaler::kAuto, 0, 11, 40, 30, 6, 64, 48, true},
                 {Scaler::kAuto, 0, 0, 40, -30, 0, 64, 48, false},
                 {Scaler::kArea, 0, 11, 40, 30, 3, 64, 48, true}});
  all.push_back({{Scaler::kAuto, 1, 0, 700, 90, 8, 1100, 131, true},
                 {Scaler::kAuto, 0, 11, 700, -90, 6, 1100, 131, false},
                 {Scaler::kAuto, 1, 11, 1500, 210, 8, 1001, 97, true},
                 {Scaler::kBicubic, 1, 0, 1500, 210, 4, 1001, 97, false}});
  return all;
}

// Scripts: explicit cache sequences, then random ones.
std::vector<std::vector<Frame>> scripts(unsigned seed) {
  std::vector<std::vector<Frame>> all = {
      // A size change, back again, a 24-bit frame after a 32-bit one of the
      // same sizes, and a padded stride after a tight one.
      {{Scaler::kAuto, 1, 0, 64, 36, 0, 40, 22, false},
       {Scaler::kAuto, 1, 0, 64, 36, 0, 41, 23, true},
       {Scaler::kAuto, 1, 11, 64, 36, 0, 40, 22, true},
       {Scaler::kAuto, 0, 11, 64, 36, 0, 40, 22, false},
       {Scaler::kAuto, 1, 0, 64, 36, 12, 40, 22, true}},
      {{Scaler::kAuto, 1, 11, 30, 20, 0, 67, 45, true},
       {Scaler::kAuto, 1, 11, 30, -20, 0, 67, 45, true},
       {Scaler::kAuto, 0, 0, 30, 20, 0, 67, 45, false},
       {Scaler::kAuto, 1, 0, 30, 20, 0, 67, 45, false},
       {Scaler::kAuto, 1, 0, 30, 20, 8, 67, 45, true}},
      // Wide frames take many bands, spread over the workers.
      {{Scaler::kAuto, 1, 0, 700, 90, 0, 1100, 131, true},
       {Scaler::kAuto, 0, 11, 700, -90, 0, 1100, 131, false},
       {Scaler::kAuto, 1, 11, 1500, 210, 0, 1001, 97, true},
       {Scaler::kAuto, 1, 0, 1500, 210, 0, 1001, 97, false}},
      // The named scalers, enlarging and shrinking.
      {{Scaler::kBilinear, 1, 0, 64, 36, 0, 100, 58, true},
       {Scaler::kBSpline, 1, 11, 64, 36, 0, 100, 58, false},
       {Scaler::kBicubic24, 0, 0, 64, -36, 0, 100, 58, true},
       {Scaler::kBicubic24, 0, 11, 64, 36, 0, 40, 22, false},
       {Scaler::kBilinear, 0, 11, 64, -36, 0, 40, 22, true},
       {Scaler::kBSpline, 0, 0, 64, 36, 0, 40, 22, true}},
      // The area scaler's shapes with rows of their own: 3:2, 2:1, 3:1 and
      // 1:1 columns, up and down, with room, odd sizes, a tail of columns,
      // and wide frames.
      {{Scaler::kArea, 1, 0, 96, 54, 0, 64, 36, true},
       {Scaler::kArea, 1, 11, 96, -54, 8, 64, 36, false},
       {Scaler::kArea, 1, 0, 202, 90, 4, 101, 45, true},
       {Scaler::kAuto, 1, 11, 99, -63, 0, 66, 42, true},
       {Scaler::kArea, 1, 0, 750, 210, 8, 500, 140, false},
       {Scaler::kAuto, 1, 11, 800, -200, 4, 400, 100, true},
       {Scaler::kArea, 1, 0, 300, 80, 0, 200, 40, false},
       {Scaler::kArea, 1, 11, 360, -90, 8, 120, 30, true},
       {Scaler::kArea, 1, 0, 200, 60, 4, 200, 30, false}},
      // Frames of the source's own size, which the bicubic converts from the
      // caller's rows where they lie, but for bands the overlay touches: both
      // formats and orientations, odd and even sizes, rows with room, a
      // 24-bit and an area frame between, then wide frames whose overlay
      // touches only some of their bands.
      {{Scaler::kAuto, 1, 0, 37, 23, 0, 37, 23, false},
       {Scaler::kAuto, 1, 11, 37, -23, 0, 37, 23, true},
       {Scaler::kBicubic, 1, 0, 37, 23, 8, 37, 23, true},
       {Scaler::kAuto, 0, 11, 37, 23, 0, 37, 23, false},
       {Scaler::kArea, 1, 0, 37, 23, 0, 37, 23, false},
       {Scaler::kAuto, 1, 11, 38, 24, 4, 38, 24, false},
       {Scaler::kAuto, 1, 0, 700, 131, 0, 700, 131, true},
       {Scaler::kAuto, 1, 11, 701, -131, 8, 701, 131, false},
       {Scaler::kAuto, 1, 11, 700, 131, 0, 700, 131, true}},
      // A 24-bit stream first, then 32-bit frames of the same sizes.
      {{Scaler::kAuto, 0, 0, 50, 31, 2, 33, 17, true},
       {Scaler::kAuto, 1, 0, 50, 31, 0, 33, 17, true},
       {Scaler::kArea, 1, 11, 50, -31, 0, 33, 17, false}},
  };
  // Each named scaler: both pixel sizes and formats, with and without the
  // overlay, a flipped source, a padded stride, odd sizes up and down.
  for (const Scaler named : {Scaler::kBilinear, Scaler::kBicubic24, Scaler::kBSpline, Scaler::kTrueCubic}) {
    all.push_back({{named, 0, 0, 37, 23, 0, 61, 41, true},
                   {named, 1, 11, 37, -23, 0, 61, 41, false},
                   {named, 1, 0, 37, 23, 5, 61, 41, true},
                   {named, 0, 11, 37, 23, 0, 61, 41, false},
                   {named, 1, 11, 90, 51, 0, 45, 27, true}});
  }
  // Wide named-scaler frames: many bands, rows carried from band to band.
  all.push_back({{Scaler::kBSpline, 1, 0, 700, 90, 0, 1100, 131, true},
                 {Scaler::kBilinear, 0, 11, 700, -90, 0, 1100, 131, false},
                 {Scaler::kBicubic24, 1, 11, 1500, 210, 0, 1001, 97, true},
                 {Scaler::kBSpline, 0, 0, 1500, -210, 0, 1001, 97, false},
                 {Scaler::kTrueCubic, 1, 11, 700, -90, 0, 1100, 131, true},
                 {Scaler::kTrueCubic, 1, 0, 701, 131, 8, 701, 131, false}});
  // Enlargements by 2 and 1.5, whose bicubic columns split by fraction.
  all.push_back({{Scaler::kBicubic, 1, 0, 321, 45, 0, 642, 90, false},
                 {Scaler::kAuto, 0, 11, 320, 45, 0, 480, 67, true},
                 {Scaler::kBicubic24, 0, 11, 333, -37, 6, 500, 55, false},
                 {Scaler::kAuto, 1, 0, 161, 31, 4, 322, 62, true}});
  const std::vector<std::vector<Frame>> room = frames_with_room();
  all.insert(all.end(), room.begin(), room.end());
  std::mt19937 random(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  for (int s = 0; s < 10; ++s) {
    std::vector<Frame> script;
    Frame f{kScalers[pick(0, 5)], pick(0, 3) != 0, pick(0, 1) * 11, pick(1, 90), pick(1, 60), 0,
            pick(1, 90),          pick(1, 60),     pick(0, 1) == 1};
    for (int i = 0; i < 4; ++i) {
      // Mostly the same sizes, so frames run on cached buffers and plans.
      if (pick(0, 3) == 0) {
        f.srcW = pick(1, 90);
        f.dstW = pick(1, 90);
      }
      if (pick(0, 3) == 0) f.dstH = pick(1, 60);
      f.srcH = (pick(0, 1) != 0 ? 1 : -1) * (f.srcH < 0 ? -f.srcH : f.srcH);
      f.format = pick(0, 1) * 11;
      f.blend = pick(0, 1) == 1;
      f.pad = pick(0, 3) == 0 ? pick(1, 9) : 0;
      if (pick(0, 4) == 0) f.scaler = kScalers[pick(0, 5)];
      script.push_back(f);
    }
    all.push_back(script);
  }
  return all;
}

unsigned seed() {
  const char* text = std::getenv("KESTRIX_CHECKER_SEED");
  const unsigned s = text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
  std::printf("fused frame checker seed %u (set KESTRIX_CHECKER_SEED to repeat)\n", s);
  return s;
}

TEST(FusedFrames, EqualInOrderFramesAndTheKernelBodies) {
  const auto all = scripts(seed());
  std::vector<std::vector<Output>> bodies;
  kestrix::runtime::set_reference_kernels(true);
  for (const auto& script : all) bodies.push_back(run_script(script, 2, true, nullptr));
  kestrix::runtime::set_reference_kernels(false);

  std::vector<int64_t> targets{0};
#if KESTRIX_FAST_PATHS
  targets = hwy::SupportedAndGeneratedTargets();
#endif
  long fusedFrames = 0;
  for (int64_t target : targets) {
#if KESTRIX_FAST_PATHS
    hwy::SetSupportedTargetsForTest(target);
    const std::string where = std::string("target ") + hwy::TargetName(target);
#else
    (void)target;
    const std::string where = "no SIMD";
#endif
    for (int threads : {1, 4}) {
      for (std::size_t s = 0; s < all.size(); ++s) {
        const auto fused = run_script(all[s], threads, true, &fusedFrames);
        const auto inOrder = run_script(all[s], threads, false, nullptr);
        for (std::size_t i = 0; i < all[s].size(); ++i) {
          const std::string what = where + ", " + std::to_string(threads) + " threads, script " + std::to_string(s) +
                                   " frame " + std::to_string(i) + ": " + all[s][i].name();
          EXPECT_EQ(fused[i].status, bodies[s][i].status) << what;
          EXPECT_EQ(inOrder[i].status, bodies[s][i].status) << what;
          EXPECT_TRUE(fused[i].guards && inOrder[i].guards) << what;
          EXPECT_EQ(inOrder[i].bytes, bodies[s][i].bytes) << "in order, " << what;
          EXPECT_EQ(fused[i].bytes, bodies[s][i].bytes) << "fused, " << what;
        }
      }
    }
  }
#if KESTRIX_FAST_PATHS
  hwy::SetSupportedTargetsForTest(0);
  EXPECT_GT(fusedFrames, 0) << "no frame took the fused pass";
  std::printf("fused frame checker: %ld frames fused\n", fusedFrames);
#endif
}

// Every scaler with a fast path takes the fused pass (the checker above
// compares the bytes).
TEST(FusedFrames, EveryScalerWithAFastPathFuses) {
  KX_SKIP_WITHOUT_FAST_PATHS();
  kestrix::runtime::set_reference_kernels(false);
  for (Scaler scaler : {Scaler::kBicubic, Scaler::kArea, Scaler::kBilinear, Scaler::kBSpline, Scaler::kBicubic24}) {
    long fused = 0;
    const int bpp = scaler == Scaler::kBicubic24 ? 0 : 1;
    run_script({{scaler, bpp, 0, 64, 36, 0, 100, 58, true}, {scaler, bpp, 11, 64, 36, 0, 40, 22, false}}, 2, true,
               &fused);
    EXPECT_EQ(fused, 2) << "scaler " << static_cast<int>(scaler);
  }
}

// Room past the rows costs no fusion: every frame with room fuses, as the
// same frames with packed rows do (the checker above compares the bytes).
TEST(FusedFrames, FramesWithRoomFuseAsPackedOnes) {
  KX_SKIP_WITHOUT_FAST_PATHS();
  for (const std::vector<Frame>& script : frames_with_room()) {
    std::vector<Frame> packed = script;
    for (Frame& f : packed) f.pad = 0;
    long withRoom = 0, withoutRoom = 0;
    for (const Output& o : run_script(script, 2, true, &withRoom)) EXPECT_EQ(o.status, 1);
    run_script(packed, 2, true, &withoutRoom);
    EXPECT_EQ(withoutRoom, static_cast<long>(script.size())) << "packed, " << script[0].name();
    EXPECT_EQ(withRoom, static_cast<long>(script.size())) << script[0].name();
  }
}

struct DeviceFrame {
  std::vector<unsigned char> bytes;
  long fused;
};

// A frame made on the device itself, as the library makes one, with row ends
// of the test's choosing: each row's last pixel repeated, save one row's
// (`otherRow`, or every row's when kEveryRow) that holds other bytes.
constexpr int kNoRow = -1, kEveryRow = -2;
struct DeviceFrameShape {
  int w, h, dw, dh;
};
DeviceFrame device_frame(bool fused, DeviceFrameShape shape, int otherRow) {
  using kestrix::runtime::MemcpyKind;
  using kestrix::runtime::Status;
  CpuDevice device(2);
  device.setFusedFrames(fused);
  kestrix::module::Registration registration(device);
  const auto [w, h, dw, dh] = shape;
  constexpr int bpp = 4;
  const std::size_t pitch = static_cast<std::size_t>(w + 3) * bpp, rowBytes = static_cast<std::size_t>(w) * bpp,
                    rest = pitch - rowBytes, outBytes = static_cast<std::size_t>(dw) * dh * 3 / 2;
  std::vector<unsigned char> src(pitch * h), ends(rest * h);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 37 + (i >> 5));
  for (int r = 0; r < h; ++r) {
    for (std::size_t k = 0; k < rest; ++k) {
      const bool other = otherRow == kEveryRow || otherRow == r;
      ends[r * rest + k] = other ? static_cast<unsigned char>(r + k) : src[r * pitch + rowBytes - bpp + k % bpp];
    }
  }
  const kestrix::runtime::ChannelDesc desc =
      device.createChannelDesc(8, 0, 0, 0, kestrix::runtime::ChannelFormatKind::kUnsigned);
  kestrix::runtime::Array* array = nullptr;
  void *rgb = nullptr, *yuv = nullptr;
  EXPECT_EQ(device.mallocArray(&array, &desc, pitch, h, 0), Status::kSuccess);
  EXPECT_EQ(device.malloc(&rgb, static_cast<std::size_t>(dw) * dh * 4), Status::kSuccess);
  EXPECT_EQ(device.malloc(&yuv, outBytes), Status::kSuccess);
  std::vector<unsigned char> out(outBytes);
  const kestrix::runtime::Index3 grid{static_cast<unsigned>(dw + 15) / 16, static_cast<unsigned>(dh + 15) / 16, 1},
      block{16, 16, 1};
  device.beginFrame();
  EXPECT_EQ(device.memcpy2DToArray(array, 0, 0, src.data(), pitch, rowBytes, h, MemcpyKind::kHostToDevice),
            Status::kSuccess);
  EXPECT_EQ(device.memcpy2DToArray(array, rowBytes, 0, ends.data(), rest, rest, h, MemcpyKind::kHostToDevice),
            Status::kSuccess);
  EXPECT_EQ(device.bindTextureToArray(&kestrix::module::textSrc, array, &desc), Status::kSuccess);
  using kestrix::module::Kernel;
  EXPECT_TRUE(kestrix::module::launch<Kernel::kScaleBicubic>(device, grid, block, w, h,
                                                             static_cast<unsigned char*>(rgb), dw, dh, dw * 4, bpp));
  EXPECT_TRUE(kestrix::module::launch<Kernel::kToNv12>(device, grid, block, static_cast<unsigned char*>(rgb), dw, dh,
                                                       dw * 4, static_cast<unsigned char*>(yuv)));
  EXPECT_EQ(device.unbindTexture(&kestrix::module::textSrc), Status::kSuccess);
  EXPECT_EQ(device.memcpy(out.data(), yuv, outBytes, MemcpyKind::kDeviceToHost), Status::kSuccess);
  device.endFrame();
  return DeviceFrame{out, device.fusedFrames()};
}

// The pass reads the row ends as each row's last pixel repeated only when
// they are that for every row; other row ends, which the right edge's taps
// read here, run the frame in order. The bands check the row ends as they
// go, so one row's are put wrong at the first, a middle and the last band of
// a frame spread over both threads, and the declined pass's output must not
// show through.
TEST(FusedFrames, OnlyRowEndsOfTheLastPixelFold) {
  KX_SKIP_WITHOUT_FAST_PATHS();
  const struct {
    DeviceFrameShape shape;
    int otherRow;
  } cases[] = {
      {{21, 13, 40, 26}, kNoRow},        {{21, 13, 40, 26}, kEveryRow}, {{210, 130, 400, 260}, kNoRow},
      {{210, 130, 400, 260}, 0},         {{210, 130, 400, 260}, 64},    {{210, 130, 400, 260}, 129},
      {{210, 130, 400, 260}, kEveryRow},
  };
  for (const auto& c : cases) {
    const DeviceFrame fused = device_frame(true, c.shape, c.otherRow);
    const DeviceFrame inOrder = device_frame(false, c.shape, c.otherRow);
    const std::string name =
        std::to_string(c.shape.w) + "x" + std::to_string(c.shape.h) + ", other row " + std::to_string(c.otherRow);
    EXPECT_EQ(fused.bytes, inOrder.bytes) << name;
    EXPECT_EQ(fused.fused, c.otherRow == kNoRow ? 1 : 0) << name;
    if (c.otherRow != kNoRow) {
      EXPECT_NE(inOrder.bytes, device_frame(false, c.shape, kNoRow).bytes) << name << ": the row ends were not read";
    }
  }
}

// A frame's calls as the test device records them: operation, status, sizes.
std::vector<std::string> record(const kestrix::testing::TestDevice& d) {
  std::vector<std::string> r;
  for (const kestrix::testing::Call& c : d.calls()) {
    r.push_back(std::string(kestrix::testing::op_name(c.op)) + " " + std::to_string(static_cast<int>(c.status)) + " " +
                std::to_string(c.bytes) + " " + std::to_string(c.rows) + " " + (c.kernel ? c.kernel : ""));
  }
  return r;
}

struct Outcome {
  std::vector<std::string> calls;
  std::vector<int> statuses;
  std::vector<std::vector<unsigned char>> bytes;
  std::vector<std::string> states;
  long fused = 0;
};

// An older frame of other sizes, then `frames` frames of one size with the
// overlay on and `pad` bytes of room past each row; the call `fault` (0:
// none) from the second frame on fails.
Outcome run_with_fault(bool fused, int frames, int fault, int pad) {
  kestrix::testing::ScopedTestDevice device;
  device->inner().setFusedFrames(fused);
  std::vector<unsigned char> logo(kLogoW * 4 * 7, 200);
  EXPECT_EQ(cu_set_alpha(logo.data(), kLogoW, kLogoH, kLogoW * 4), 1);
  cu_set_alpha_flag(1);
  Outcome o;
  const Frame older{Scaler::kAuto, 0, 11, 20, 16, 4, 16, 16, true};
  const Frame frame{Scaler::kAuto, 1, 0, 48, -33, pad, 31, 17, true};
  for (int i = 0; i <= frames; ++i) {
    const Frame& f = i == 0 ? older : frame;
    if (i == 1) {
      device->clearCalls();
      if (fault > 0) device->failNthCall(fault, static_cast<kestrix::runtime::Status>(4242));
    }
    const int bpp = f.alpha != 0 ? 4 : 3;
    const int stride = bpp * f.srcW + f.pad;
    const int rows = f.srcH < 0 ? -f.srcH : f.srcH;
    GuardedBuffer src(static_cast<std::size_t>(rows - 1) * stride + static_cast<std::size_t>(bpp * f.srcW));
    for (std::size_t k = 0; k < src.size(); ++k) src.data()[k] = static_cast<unsigned char>(k * 13 + i);
    GuardedBuffer dst(static_cast<std::size_t>(f.dstW) * f.dstH * 3 / 2, 0x5A);
    o.statuses.push_back(kestrix::process_frame(f.scaler, f.alpha, f.format, src.data(), f.srcW, f.srcH, stride,
                                                dst.data(), f.dstW, f.dstH));
    o.bytes.emplace_back(dst.data(), dst.data() + dst.size());
    const kestrix::testing::ScalerFields state = kestrix::testing::scaler_fields();
    o.states.push_back(std::to_string(state.srcW) + "x" + std::to_string(state.srcH) + " " +
                       std::to_string(state.dstW) + "x" + std::to_string(state.dstH) + " buffers " +
                       std::to_string(state.imgDstRGB != nullptr) + std::to_string(state.imgDstYuv != nullptr) +
                       std::to_string(state.srcArray != nullptr) + " live " +
                       std::to_string(device->liveAllocations()) + " bound " + std::to_string(device->textureBound()));
    EXPECT_TRUE(src.guards_intact() && dst.guards_intact());
  }
  o.calls = record(*device);
  o.fused = device->inner().fusedFrames();
  cu_set_alpha_flag(0);
  return o;
}

void check_call_record_and_faults(int pad) {
  const Outcome fused = run_with_fault(true, 3, 0, pad);
  const Outcome inOrder = run_with_fault(false, 3, 0, pad);
  // Without the fast paths nothing fuses, and the rest compares two runs of
  // the same in-order frames.
  if (kestrix::testing::kFastPaths) {
    ASSERT_GE(fused.fused, 2) << "the frames of one size were not fused";
  } else {
    EXPECT_EQ(fused.fused, 0) << "a frame fused without the fast paths";
  }
  EXPECT_EQ(inOrder.fused, 0);
  EXPECT_EQ(fused.calls, inOrder.calls);
  EXPECT_EQ(fused.statuses, inOrder.statuses);
  EXPECT_EQ(fused.bytes, inOrder.bytes);
  EXPECT_EQ(fused.states, inOrder.states);
  // Every call of the three frames failed in turn: the first of them
  // allocates, the later ones run on cached buffers after a fused frame.
  const int calls = static_cast<int>(inOrder.calls.size());
  int excusedFrames = 0;
  for (int fault = 1; fault <= calls; ++fault) {
    const Outcome a = run_with_fault(true, 3, fault, pad);
    const Outcome b = run_with_fault(false, 3, fault, pad);
    std::string failed = "nothing";
    for (const std::string& c : b.calls) {
      if (c.find(" 4242 ") != std::string::npos) failed = c;
    }
    const std::string what = "fault " + std::to_string(fault) + " (" + failed + ")";
    EXPECT_EQ(a.calls, b.calls) << what;
    EXPECT_EQ(a.statuses, b.statuses) << what;
    EXPECT_EQ(a.states, b.states) << what;
    const bool launchDropped = failed.rfind("configureCall", 0) == 0 || failed.rfind("setupArgument", 0) == 0 ||
                               failed.rfind("launch", 0) == 0;
    for (std::size_t i = 0; i < a.bytes.size(); ++i) {
      if (a.bytes[i] == b.bytes[i]) continue;
      // The one difference: a frame that fails because its scale or convert
      // launch was refused, right after a fused frame, copies back what the
      // device buffers hold, and a fused frame left them as they were. On
      // the CPU device itself a launch refused at some sizes is refused at
      // every frame of them, so no fused frame comes before such a frame.
      const bool excused = launchDropped && i >= 2 && a.statuses[i] == -1 && b.statuses[i] == -1;
      EXPECT_TRUE(excused) << what << ", frame " << i << " differs";
      if (excused) ++excusedFrames;
    }
  }
  std::printf("fused frame faults, pad %d: %d calls failed in turn; %d failed frames copied back older device bytes\n",
              pad, calls, excusedFrames);
}

TEST(FusedFrames, CallRecordAndFaultsAreThoseOfTheInOrderFrame) {
  // Packed rows, and rows with the tool's room, whose row ends are a call of
  // their own.
  for (const int pad : {0, 8}) {
    SCOPED_TRACE("pad " + std::to_string(pad));
    check_call_record_and_faults(pad);
  }
}

}  // namespace
