// kestrix_cuda end to end on the simulated GPU, through its five exports: the
// kernels run as the PTX nvcc made for this build, and every frame must give
// the CPU device's bytes (libkestrix.so) exactly. Then what a host
// application on a real GPU would meet: loading and forking, devices that
// cannot run the module, its own current device, refused launches, kernel
// faults and failures injected at the runtime boundary.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/cuda/sim/abi.h"
#include "tests/cuda/sim/sim.h"
#include "tests/cuda/sim_library.h"

extern "C" {
ksim::abi::Error cudaSetDevice(int device);
ksim::abi::Error cudaGetDevice(int* device);
ksim::abi::Error cudaMalloc(void** p, std::size_t size);
ksim::abi::Error cudaFree(void* p);
}

namespace {

using ksim::DeviceSpec;
using ksim::testing::Exports;
using ksim::testing::Library;
using ksim::testing::Messages;

constexpr int kNv12 = 11;

struct Frame {
  int srcHasAlpha, outFormat, srcW, srcH, padding, dstW, dstH;
  int bpp() const { return srcHasAlpha != 0 ? 4 : 3; }
  int rows() const { return srcH < 0 ? -srcH : srcH; }
  int stride() const { return bpp() * srcW + padding; }
  std::string name() const {
    return std::to_string(srcW) + "x" + std::to_string(srcH) + " bpp " + std::to_string(bpp()) + " +" +
           std::to_string(padding) + " -> " + std::to_string(dstW) + "x" + std::to_string(dstH) +
           (outFormat == kNv12 ? " NV12" : " I420");
  }
};

struct Overlay {
  int w, h, stride;
};

std::vector<unsigned char> pixels(std::size_t n, std::uint32_t seed) {
  std::vector<unsigned char> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(x >> 24);
  }
  return v;
}

struct Result {
  int status;
  std::vector<unsigned char> bytes;
};

Result process(const Exports& x, const Frame& f, std::uint32_t seed) {
  const std::vector<unsigned char> src = pixels(static_cast<std::size_t>(f.stride()) * f.rows(), seed);
  Result r{0, std::vector<unsigned char>(static_cast<std::size_t>(f.dstW) * f.dstH * 3 / 2, 0x5A)};
  r.status = x.processing(f.srcHasAlpha, f.outFormat, src.data(), f.srcW, f.srcH, f.stride(), r.bytes.data(), f.dstW,
                          f.dstH, 0);
  return r;
}

int set_overlay(const Exports& x, const Overlay& o, std::uint32_t seed) {
  const int rows = o.h < 0 ? -o.h : o.h;
  std::vector<unsigned char> picture = pixels(static_cast<std::size_t>(o.stride) * rows, seed);
  // Premultiplied: no colour byte above its alpha.
  for (std::size_t i = 0; i + 3 < picture.size(); i += 4) {
    for (int c = 0; c < 3; ++c)
      if (picture[i + c] > picture[i + 3]) picture[i + c] = picture[i + 3];
  }
  return x.set_alpha(picture.data(), o.w, o.h, o.stride);
}

// The CPU device's library, loaded once.
Library& cpu() {
  static Library* library = new Library(KSIM_CPU_LIBRARY);
  return *library;
}

class SimGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu();  // loaded before the simulated machine is reset, so it registers nothing there
    ksim::reset({DeviceSpec{}});
  }
  void TearDown() override { EXPECT_EQ(ksim::last_refusal().find("unsupported"), std::string::npos); }
};

// The pipeline's frame cases: both scalers, both formats, both pixel sizes,
// padded and bottom-up sources, odd sizes, block edges, overlays.
const Frame kFrames[] = {
    {1, 0, 16, 12, 0, 16, 12},  {0, 0, 10, 6, 3, 32, 20},   {1, kNv12, 7, 5, 0, 24, 17}, {0, kNv12, 64, 36, 1, 45, 25},
    {1, 0, 48, 32, 16, 24, 16}, {0, 0, 40, 20, 0, 20, 40},  {1, kNv12, 12, 30, 4, 36, 10}, {0, 0, 33, 17, 0, 33, 9},
    {1, 0, 17, -15, 0, 16, 16}, {0, kNv12, 31, -9, 2, 17, 33}, {1, 10, 1, 1, 0, 33, 31},    {0, 12, 31, 15, 0, 1, 1},
    {1, 0, 15, 17, 0, 16, 17},  {1, kNv12, 33, 31, 0, 32, 32}, {0, 0, 17, 33, 5, 17, 32},  {1, 0, 5, 3, 0, 2, 1},
};

const Overlay kOverlays[] = {{7, 6, 28}, {5, -4, 24}, {40, 3, 160}};

TEST_F(SimGpu, FrameCasesGiveTheCpuDeviceBytes) {
  Library gpu(KSIM_LIBRARY);
  ASSERT_EQ(gpu.x.initialized(), 1);
  ASSERT_EQ(cpu().x.initialized(), 1);
  int n = 0;
  for (const Frame& f : kFrames) {
    for (int overlay = -1; overlay < 3; ++overlay) {
      SCOPED_TRACE(f.name() + (overlay >= 0 ? " overlay " + std::to_string(overlay) : ""));
      for (Library* lib : {&gpu, &cpu()}) {
        lib->x.cleanup();
        if (overlay >= 0) {
          ASSERT_EQ(set_overlay(lib->x, kOverlays[overlay], 7), 1);
        }
        lib->x.set_alpha_flag(overlay >= 0);
      }
      const Result expected = process(cpu().x, f, ++n);
      const unsigned long long before = ksim::threads_run();
      const Result got = process(gpu.x, f, n);
      // The frame really ran on the simulated GPU: a thread for every pixel
      // of the scaler and the converter at least.
      EXPECT_GE(ksim::threads_run() - before, 2ull * f.dstW * f.dstH);
      ASSERT_EQ(expected.status, 1);
      EXPECT_EQ(got.status, expected.status);
      ASSERT_EQ(got.bytes, expected.bytes);
    }
  }
  gpu.x.cleanup();
  cpu().x.cleanup();
  EXPECT_EQ(ksim::live_objects(), 0u) << "cu_cleanup gives everything back";
}

// A seeded walk through the five exports, in any order, on both libraries.
TEST_F(SimGpu, SeededSweepThroughTheFiveExportsGivesTheCpuDeviceBytes) {
  const char* seedText = std::getenv("KSIM_SWEEP_SEED");
  const char* stepsText = std::getenv("KSIM_SWEEP_STEPS");
  const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 20261223u;
  const int steps = stepsText != nullptr ? std::atoi(stepsText) : 300;
  SCOPED_TRACE("KSIM_SWEEP_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  Library gpu(KSIM_LIBRARY);
  ASSERT_EQ(gpu.x.initialized(), 1);
  for (Library* lib : {&gpu, &cpu()}) lib->x.cleanup();
  // A few source sizes at a time, so the buffer cache is hit as well as missed.
  const int widths[] = {1, 2, 15, 16, 17, 31, 40};
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int what = pick(0, 19);
    if (what < 14) {
      const int srcW = widths[pick(0, 6)];
      Frame f{pick(0, 1), pick(0, 3) == 0 ? kNv12 : pick(0, 12), srcW, pick(1, 33) * (pick(0, 3) == 0 ? -1 : 1),
              pick(0, 2) * pick(0, 5), pick(1, 40), pick(1, 36)};
      SCOPED_TRACE(f.name());
      const Result expected = process(cpu().x, f, static_cast<std::uint32_t>(step));
      const Result got = process(gpu.x, f, static_cast<std::uint32_t>(step));
      EXPECT_EQ(got.status, expected.status);
      ASSERT_EQ(got.bytes, expected.bytes);
    } else if (what < 16) {
      const int w = pick(1, 20);
      const Overlay o{w, pick(1, 12) * (pick(0, 1) ? -1 : 1), w * 4 + pick(0, 1) * 8};
      EXPECT_EQ(set_overlay(gpu.x, o, static_cast<std::uint32_t>(step)),
                set_overlay(cpu().x, o, static_cast<std::uint32_t>(step)));
    } else if (what < 18) {
      const int flag = pick(0, 2);
      for (Library* lib : {&gpu, &cpu()}) lib->x.set_alpha_flag(flag);
    } else {
      for (Library* lib : {&gpu, &cpu()}) lib->x.cleanup();
    }
  }
  for (Library* lib : {&gpu, &cpu()}) {
    lib->x.cleanup();
    lib->x.set_alpha_flag(0);
  }
  EXPECT_EQ(ksim::last_launch_device(), 0) << "the frames ran on the simulated GPU";
  EXPECT_EQ(ksim::live_objects(), 0u);
}

// --- Loading, forking and the choice of device ------------------------------------

bool only_registration(const std::vector<std::string>& calls) {
  for (const std::string& c : calls)
    if (c.rfind("__cudaRegister", 0) != 0) return false;
  return true;
}

TEST_F(SimGpu, LoadingMakesNoCudaCallAndTheChoiceWaitsForInitialisation) {
  Messages messages;
  Library gpu(KSIM_LIBRARY);
  EXPECT_FALSE(ksim::driver_initialised());
  EXPECT_TRUE(only_registration(ksim::calls())) << ksim::calls().size();
  EXPECT_EQ(gpu.x.initialized(), 1);
  EXPECT_TRUE(ksim::driver_initialised());
  EXPECT_EQ(messages.lines(), std::vector<std::string>{"gpu initialized() ok!"});
}

// The CUDA driver does not survive fork(): only a library that made no CUDA
// call before the fork can use the GPU in the child.
TEST_F(SimGpu, AChildForkedAfterLoadingRunsFramesOnTheGpu) {
  Library gpu(KSIM_LIBRARY);
  const Frame f{1, 0, 20, 10, 0, 12, 6};
  ASSERT_EQ(cpu().x.initialized(), 1);
  const Result expected = process(cpu().x, f, 3);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    if (gpu.x.initialized() != 1) code = 1;
    const Result got = process(gpu.x, f, 3);
    if (got.status != 1) code = 2;
    if (got.bytes != expected.bytes) code = 3;
    if (ksim::last_launch_device() != 0) code = 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no device, 2: the frame failed, 3: wrong bytes, 4: not on the GPU";
}

struct Fallback {
  const char* name;
  std::vector<DeviceSpec> devices;
  int driverError;
  const char* error;  // the runtime's name in the message
};

TEST_F(SimGpu, WithoutADeviceThatCanRunTheModuleTheCpuDeviceIsChosenAndTheMessageSaysWhy) {
  DeviceSpec noImage;
  noImage.runsModule = false;
  DeviceSpec prohibited;
  prohibited.computeMode = ksim::abi::kComputeModeProhibited;
  DeviceSpec tooOld;
  tooOld.major = 0;
  const Fallback cases[] = {
      {"no driver", {DeviceSpec{}}, ksim::abi::kInsufficientDriver, "cudaErrorInsufficientDriver"},
      {"no device", {}, 0, "cudaErrorNoDevice"},
      {"no kernel image for the device", {noImage}, 0, "cudaErrorNoKernelImageForDevice"},
      {"compute mode prohibited", {prohibited}, 0, "cudaErrorDevicesUnavailable"},
      {"major number 0", {tooOld}, 0, "cudaErrorNoDevice"},
  };
  ASSERT_EQ(cpu().x.initialized(), 1);
  const Frame f{0, kNv12, 9, 7, 1, 13, 5};
  cpu().x.cleanup();
  const Result expected = process(cpu().x, f, 11);
  for (const Fallback& c : cases) {
    SCOPED_TRACE(c.name);
    ksim::reset(c.devices);
    ksim::set_driver_error(c.driverError);
    Messages messages;
    Library gpu(KSIM_LIBRARY);
    EXPECT_EQ(gpu.x.initialized(), 1);
    const Result got = process(gpu.x, f, 11);
    gpu.x.cleanup();
    const std::vector<std::string> lines = messages.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("no CUDA device can run the library's kernels (" + std::string(c.error) + ": ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("; using the CPU device"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "gpu initialized() ok!");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.bytes, expected.bytes);
    EXPECT_EQ(ksim::last_launch_device(), -1) << "nothing ran on the simulated GPU";
  }
}

TEST_F(SimGpu, ADeviceThatCannotRunTheModuleIsPassedOver) {
  DeviceSpec noImage;
  noImage.runsModule = false;
  ksim::reset({noImage, DeviceSpec{}});
  Library gpu(KSIM_LIBRARY);
  ASSERT_EQ(gpu.x.initialized(), 1);
  const Frame f{1, 0, 16, 16, 0, 16, 16};
  ASSERT_EQ(cpu().x.initialized(), 1);
  cpu().x.cleanup();
  EXPECT_EQ(process(gpu.x, f, 5).bytes, process(cpu().x, f, 5).bytes);
  EXPECT_EQ(ksim::last_launch_device(), 1);
  gpu.x.cleanup();
}

// A host application that uses CUDA itself (an encoder) keeps its current
// device across every export, on every thread.
TEST_F(SimGpu, TheCallersCurrentDeviceIsKept) {
  ksim::reset({DeviceSpec{}, DeviceSpec{}});
  Library gpu(KSIM_LIBRARY);
  auto current = [] {
    int d = -1;
    EXPECT_EQ(cudaGetDevice(&d), ksim::abi::kSuccess);
    return d;
  };
  ASSERT_EQ(cudaSetDevice(1), ksim::abi::kSuccess);
  ASSERT_EQ(gpu.x.initialized(), 1);  // chooses device 0
  EXPECT_EQ(current(), 1);
  const std::vector<unsigned char> picture(4 * 4 * 3, 0x40);
  EXPECT_EQ(gpu.x.set_alpha(picture.data(), 4, 3, 16), 1);
  EXPECT_EQ(current(), 1);
  gpu.x.set_alpha_flag(1);
  const Frame f{1, 0, 20, 12, 0, 10, 6};
  EXPECT_EQ(process(gpu.x, f, 9).status, 1);
  EXPECT_EQ(ksim::last_launch_device(), 0);
  EXPECT_EQ(current(), 1);
  std::thread other([&] {
    ASSERT_EQ(cudaSetDevice(1), ksim::abi::kSuccess);
    EXPECT_EQ(process(gpu.x, f, 9).status, 1);
    EXPECT_EQ(current(), 1);
  });
  other.join();
  gpu.x.cleanup();
  EXPECT_EQ(current(), 1);
  ASSERT_EQ(cudaSetDevice(0), ksim::abi::kSuccess);
}

// --- Frames that fail ------------------------------------------------------------

TEST_F(SimGpu, ALaunchTheGpuRefusesFailsTheFrameOnBothDevices) {
  Library gpu(KSIM_LIBRARY);
  ASSERT_EQ(gpu.x.initialized(), 1);
  ASSERT_EQ(cpu().x.initialized(), 1);
  struct Case {
    const char* name;
    Frame frame;
    int overlayRows;
  } cases[] = {
      {"65536 rows of blocks", {1, 0, 1, 1, 0, 1, 65536 * 16}, 0},
      {"overlay of 65536 rows", {1, 0, 16, 16, 0, 16, 16}, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Library* lib : {&gpu, &cpu()}) {
      lib->x.cleanup();
      if (c.overlayRows > 0) {
        const std::vector<unsigned char> picture(static_cast<std::size_t>(c.overlayRows) * 4, 0x10);
        ASSERT_EQ(lib->x.set_alpha(picture.data(), 1, c.overlayRows, 4), 1);
      }
      lib->x.set_alpha_flag(c.overlayRows > 0);
      EXPECT_EQ(process(lib->x, c.frame, 1).status, -1);
      lib->x.cleanup();
    }
  }
}

TEST_F(SimGpu, AKernelFaultFailsEveryFrameUntilCleanup) {
  Library gpu(KSIM_LIBRARY);
  ASSERT_EQ(gpu.x.initialized(), 1);
  ASSERT_EQ(cpu().x.initialized(), 1);
  cpu().x.cleanup();
  const Frame f{1, 0, 24, 16, 0, 12, 8};
  ASSERT_EQ(process(gpu.x, f, 1).status, 1);
  ksim::fault_kernel("cuda_img_scale_area", 1);
  EXPECT_EQ(process(gpu.x, f, 2).status, -1);
  EXPECT_EQ(ksim::last_refusal(), "cuda_img_scale_area: injected illegal address");
  EXPECT_EQ(process(gpu.x, f, 3).status, -1) << "the error is sticky";
  EXPECT_EQ(gpu.x.set_alpha(std::vector<unsigned char>(64, 1).data(), 4, 4, 16), 0);
  gpu.x.cleanup();
  const Result after = process(gpu.x, f, 4);
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.bytes, process(cpu().x, f, 4).bytes);
  gpu.x.cleanup();
  EXPECT_EQ(ksim::live_objects(), 0u);
}

// Each runtime operation the library depends on, failing once. The failing
// export reports it; the next frame on the same library runs again and gives
// the CPU device's bytes; cu_cleanup leaves nothing behind.
struct Injected {
  const char* function;
  int nth;
  int error;
  bool overlay;  // the failure hits cu_set_alpha, not the frame
};

TEST_F(SimGpu, FailuresInjectedAtTheRuntimeBoundary) {
  const Injected cases[] = {
      {"cudaMalloc", 1, ksim::abi::kMemoryAllocation, false},           // working image
      {"cudaMalloc", 2, ksim::abi::kMemoryAllocation, false},           // output frame
      {"cudaMemset", 1, ksim::abi::kIllegalAddress, false},             // its zero fill
      {"cudaMallocArray", 1, ksim::abi::kMemoryAllocation, false},      // source array
      {"cudaMemcpy2DToArray", 1, ksim::abi::kInvalidValue, false},      // the array's zero fill
      {"cudaMemcpy2DToArray", 2, ksim::abi::kInvalidPitchValue, false}, // the upload
      {"cudaCreateTextureObject", 1, ksim::abi::kInvalidValue, false},  // the binding
      {"cudaMemcpyToSymbol", 1, ksim::abi::kInvalidSymbol, false},      // the binding
      {"cudaLaunchKernel", 1, ksim::abi::kInvalidConfiguration, false}, // the scaler
      {"cudaLaunchKernel", 3, ksim::abi::kLaunchFailure, false},        // the converter
      {"cudaDeviceSynchronize", 2, ksim::abi::kLaunchFailure, false},   // a stage's wait
      {"cudaMemcpy", 1, ksim::abi::kIllegalAddress, false},             // the copy back
      {"cudaMalloc", 1, ksim::abi::kMemoryAllocation, true},            // the overlay's buffer
      {"cudaMemcpy", 1, ksim::abi::kInvalidValue, true},                // the overlay's upload
  };
  ASSERT_EQ(cpu().x.initialized(), 1);
  const Frame f{1, kNv12, 26, -14, 4, 13, 9};
  for (const Injected& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
    ksim::reset({DeviceSpec{}});
    Library gpu(KSIM_LIBRARY);
    ASSERT_EQ(gpu.x.initialized(), 1);
    gpu.x.set_alpha_flag(1);
    cpu().x.set_alpha_flag(1);
    cpu().x.cleanup();
    ASSERT_EQ(set_overlay(cpu().x, kOverlays[0], 2), 1);
    if (c.overlay) {
      ksim::fail_call(c.function, c.nth, c.error);
      EXPECT_EQ(set_overlay(gpu.x, kOverlays[0], 2), 0);
      ASSERT_EQ(set_overlay(gpu.x, kOverlays[0], 2), 1);
    } else {
      ASSERT_EQ(set_overlay(gpu.x, kOverlays[0], 2), 1);
      ksim::fail_call(c.function, c.nth, c.error);
      EXPECT_EQ(process(gpu.x, f, 1).status, -1);
    }
    const Result again = process(gpu.x, f, 2);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.bytes, process(cpu().x, f, 2).bytes);
    gpu.x.cleanup();
    EXPECT_EQ(ksim::live_objects(), 0u);
  }
  cpu().x.set_alpha_flag(0);
  cpu().x.cleanup();
}

// cu_cleanup resets the device, and with it the primary context every user of
// that device in the process shares: a host application's own memory there
// is gone too. The header says so; the library keeps the reset.
TEST_F(SimGpu, CleanupResetsTheDeviceForTheWholeProcess) {
  Library gpu(KSIM_LIBRARY);
  ASSERT_EQ(gpu.x.initialized(), 1);
  void* hosts = nullptr;
  ASSERT_EQ(cudaMalloc(&hosts, 4096), ksim::abi::kSuccess);
  ksim::clear_calls();
  gpu.x.cleanup();
  const std::vector<std::string> calls = ksim::calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "cudaDeviceReset"), calls.end());
  EXPECT_EQ(cudaFree(hosts), ksim::abi::kInvalidValue) << "the host's allocation went with the reset";
}

}  // namespace
