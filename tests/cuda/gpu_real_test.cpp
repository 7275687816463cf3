// Frames on a real GPU, where the machine has one: the library's CUDA device
// against the CPU-only build, byte for byte, at the sizes users send. Without
// a GPU the test says why and is skipped.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cuda/gpu_library.h"

namespace {

using ksim::testing::Library;
using ksim::testing::Messages;

// A negative srcH marks a bottom-up source; srcHasAlpha selects 4 bytes per pixel instead of 3.
struct Frame {
  int srcHasAlpha, outFormat, srcW, srcH, dstW, dstH;
};

// The benchmark's workloads, a bottom-up source and odd sizes.
const Frame kFrames[] = {
    {1, 0, 1920, 1080, 1280, 720},   {0, 11, 1280, 720, 1920, 1080}, {1, 0, 1920, 1080, 1920, 1080},
    {1, 11, 3840, 2160, 1920, 1080}, {1, 0, 640, 360, 1280, 720},    {1, 11, 1920, -1080, 1280, 720},
    {0, 0, 721, 405, 1283, 721},
};

// Repeatable noise: the same seed gives the same bytes. Each byte is the top one of a 32-bit
// linear congruential state, whose low bits repeat after short periods.
std::vector<unsigned char> pixels(std::size_t n, std::uint32_t seed) {
  std::vector<unsigned char> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(x >> 24);
  }
  return v;
}

TEST(RealGpu, FramesGiveTheCpuDeviceBytes) {
  std::string choice;
  {
    // The device choice is known only from the message logged during initialisation, so a first
    // library instance is started under capture and cleaned up again. Without such a line, choice
    // stays empty and the test is skipped.
    Messages messages;
    Library probe(KSIM_LIBRARY);
    probe.x.initialized();
    for (const std::string& line : messages.lines()) {
      if (line.rfind("using the ", 0) == 0) choice = line;
    }
    probe.x.cleanup();
  }
  if (choice.rfind("using the CUDA device", 0) != 0) GTEST_SKIP() << "skipped: no GPU (" << choice << ")";
  std::printf("%s\n", choice.c_str());

  Library gpu(KSIM_LIBRARY);
  Library cpu(KSIM_CPU_LIBRARY);
  ASSERT_EQ(gpu.x.initialized(), 1);
  ASSERT_EQ(cpu.x.initialized(), 1);
  std::vector<unsigned char> logo = pixels(320 * 180 * 4, 7);
  // Premultiplies the logo, so no colour byte exceeds its alpha: colour 200 with alpha 128 becomes
  // 200 * 128 / 255 = 100.
  for (std::size_t i = 0; i < logo.size(); i += 4) {
    for (int c = 0; c < 3; ++c) logo[i + c] = static_cast<unsigned char>(logo[i + c] * logo[i + 3] / 255);
  }
  for (int overlay = 0; overlay < 2; ++overlay) {
    // Both libraries get the same logo in both passes; only the flag turns it on in the second.
    for (const Library* lib : {&gpu, &cpu}) {
      ASSERT_EQ(lib->x.set_alpha(logo.data(), 320, 180, 320 * 4), 1);
      lib->x.set_alpha_flag(overlay);
    }
    for (const Frame& f : kFrames) {
      const int bpp = f.srcHasAlpha != 0 ? 4 : 3;
      // The buffer needs the absolute row count, 1080 for -1080, while processing() still gets the
      // signed height.
      const int rows = f.srcH < 0 ? -f.srcH : f.srcH;
      SCOPED_TRACE(std::to_string(f.srcW) + "x" + std::to_string(f.srcH) + " -> " + std::to_string(f.dstW) + "x" +
                   std::to_string(f.dstH) + (overlay != 0 ? " with the logo" : ""));
      const std::vector<unsigned char> src = pixels(static_cast<std::size_t>(bpp) * f.srcW * rows, f.srcW + overlay);
      // Full-size luma plus two quarter-size chroma planes; odd sizes round down, so 1283x721
      // gives 1387564 bytes.
      const std::size_t bytes = static_cast<std::size_t>(f.dstW) * f.dstH * 3 / 2;
      std::vector<unsigned char> expected(bytes), got(bytes);
      ASSERT_EQ(cpu.x.processing(f.srcHasAlpha, f.outFormat, src.data(), f.srcW, f.srcH, bpp * f.srcW, expected.data(),
                                 f.dstW, f.dstH, 0),
                1);
      ASSERT_EQ(gpu.x.processing(f.srcHasAlpha, f.outFormat, src.data(), f.srcW, f.srcH, bpp * f.srcW, got.data(),
                                 f.dstW, f.dstH, 0),
                1);
      // A mismatch is recorded and the remaining frames still run, whereas a failed status above
      // ends the test.
      EXPECT_TRUE(got == expected);
    }
  }
  gpu.x.cleanup();
  cpu.x.cleanup();
}

}  // namespace
