// libkestrix.so's GPU path on the stand-in driver, through its five exports:
// the kernels run as the PTX the library carries, and every frame must give
// the bytes of the CPU-only build (kestrix_cpu_reference) exactly. Then what
// a host application on a real GPU would meet: its own context and memory
// kept, loading and unloading, forking, devices it cannot use, refused
// launches, kernel faults and failures of every driver call a frame makes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cuda/gpu_library.h"

namespace {

using ksim::testing::Exports;
using ksim::testing::Library;
using ksim::testing::Messages;
using ksim::testing::standin;
namespace cu = kestrix::cuda;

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

// The CPU-only build, loaded once; it never calls the driver.
Library& cpu() {
  static Library* library = new Library(KSIM_CPU_LIBRARY);
  return *library;
}

std::size_t count_of(const std::vector<std::string>& calls, const std::string& name) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

ksim_device gpu(int major, int minor, int mode = 0) { return ksim_device{major, minor, mode, 40, 1ull << 30}; }

class Gpu : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cpu().x.initialized(), 1);
    cpu().x.cleanup();
    cpu().x.set_alpha_flag(0);
    machine({gpu(7, 5)});
  }
  void TearDown() override {
    const std::string refusal = standin().last_refusal();
    EXPECT_EQ(refusal.find("not implemented"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find("unsupported"), std::string::npos) << refusal;
  }
  static void machine(const std::vector<ksim_device>& devices) {
    standin().reset(devices.data(), static_cast<int>(devices.size()));
  }

  // Frames on the GPU library and the reference in step, the GPU's threads
  // counted: at least one a chroma block (the fused kernel's), two a pixel
  // launch by launch.
  static void expect_same_frame(Library& lib, const Frame& f, std::uint32_t seed) {
    SCOPED_TRACE(f.name());
    const Result expected = process(cpu().x, f, seed);
    const unsigned long long before = standin().threads_run();
    const Result got = process(lib.x, f, seed);
    ASSERT_EQ(expected.status, 1);
    EXPECT_EQ(got.status, 1);
    EXPECT_GE(standin().threads_run() - before, 1ull * ((f.dstW + 1) / 2) * ((f.dstH + 1) / 2))
        << "the frame ran on the stand-in";
    ASSERT_EQ(got.bytes, expected.bytes);
  }
};

// The pipeline's frame cases: both scalers, both formats, both pixel sizes,
// padded and bottom-up sources, odd sizes, 16 x 16 block edges; run in a row,
// so the size changes from every frame to the next.
const Frame kFrames[] = {
    {1, 0, 16, 12, 0, 16, 12},     {0, 0, 10, 6, 3, 32, 20},      {1, kNv12, 7, 5, 0, 24, 17},
    {0, kNv12, 64, 36, 1, 45, 25}, {1, 0, 48, 32, 16, 24, 16},    {0, 0, 40, 20, 0, 20, 40},
    {1, kNv12, 12, 30, 4, 36, 10}, {0, 0, 33, 17, 0, 33, 9},      {1, 0, 17, -15, 0, 16, 16},
    {0, kNv12, 31, -9, 2, 17, 33}, {1, 10, 1, 1, 0, 33, 31},      {0, 12, 31, 15, 0, 1, 1},
    {1, 0, 15, 17, 0, 16, 17},     {1, kNv12, 33, 31, 0, 32, 32}, {0, 0, 17, 33, 5, 17, 32},
    {1, 0, 5, 3, 0, 2, 1},
};

// Inside the frame, bottom-up, and wider than most frames (clipped).
const Overlay kOverlays[] = {{7, 6, 28}, {5, -4, 24}, {40, 3, 160}};

// How the library runs a frame on the GPU, chosen when it loads: fused in
// bands of the default height, of one block row (two output rows), in one band
// for the whole frame, or launch by launch.
struct FrameMode {
  const char* name;
  const char* fused;     // KESTRIX_GPU_FUSED
  const char* bandRows;  // KESTRIX_GPU_BAND_ROWS, or null
};
const FrameMode kModes[] = {
    {"fused, default bands", nullptr, nullptr},
    {"fused, bands of 2 rows", nullptr, "2"},
    {"fused, one band", nullptr, "100000"},
    {"launch by launch", "0", nullptr},
};

// Sets the mode's variables for the libraries loaded while it lives.
class ModeScope {
 public:
  explicit ModeScope(const FrameMode& m) {
    set("KESTRIX_GPU_FUSED", m.fused);
    set("KESTRIX_GPU_BAND_ROWS", m.bandRows);
  }
  ~ModeScope() {
    unsetenv("KESTRIX_GPU_FUSED");
    unsetenv("KESTRIX_GPU_BAND_ROWS");
  }

 private:
  static void set(const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
};

TEST_F(Gpu, FrameCasesGiveTheCpuReferenceBytes) {
  for (const FrameMode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const ModeScope scope(mode);
    Library lib(KSIM_LIBRARY);
    ASSERT_EQ(lib.x.initialized(), 1);
    std::uint32_t seed = 0;
    for (int overlay = -1; overlay < 3; ++overlay) {
      SCOPED_TRACE(overlay >= 0 ? "overlay " + std::to_string(overlay) : "no overlay");
      for (Library* l : {&lib, &cpu()}) {
        if (overlay >= 0) {
          ASSERT_EQ(set_overlay(l->x, kOverlays[overlay], 7 + overlay), 1);
        }
        l->x.set_alpha_flag(overlay >= 0);
      }
      for (const Frame& f : kFrames) expect_same_frame(lib, f, ++seed);
    }
    lib.x.cleanup();
    EXPECT_EQ(standin().live_objects(), 0u) << "cu_cleanup gives everything back";
  }
}

// A steady fused frame's launches: one fused kernel a band, none of the
// pipeline's own, and as many bands as the band height gives.
TEST_F(Gpu, AFusedFrameRunsOneKernelABand) {
  const struct {
    const char* bandRows;
    int dstH;
    int bands;
  } cases[] = {{"2", 20, 10}, {"6", 20, 4}, {"100000", 20, 1}, {"4", 17, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("band rows ") + c.bandRows + ", " + std::to_string(c.dstH) + " rows");
    // Read when the library first asks for the GPU.
    setenv("KESTRIX_GPU_BAND_ROWS", c.bandRows, 1);
    Library lib(KSIM_LIBRARY);
    ASSERT_EQ(lib.x.initialized(), 1);
    unsetenv("KESTRIX_GPU_BAND_ROWS");
    const Frame f{1, 0, 30, 40, 0, 24, c.dstH};
    expect_same_frame(lib, f, 1);  // the first frame allocates and builds the tables
    standin().clear_calls();
    expect_same_frame(lib, f, 2);
    const std::vector<std::string> calls = standin().calls();
    EXPECT_EQ(count_of(calls, "cuLaunchKernel"), static_cast<std::size_t>(c.bands));
    EXPECT_EQ(count_of(calls, "cuStreamSynchronize"), 1u);
    EXPECT_EQ(count_of(calls, "cuMemAlloc_v2") + count_of(calls, "cuMemHostAlloc"), 0u);
    lib.x.cleanup();
  }
}

// A seeded walk through the five exports, in any order, on both libraries.
void sweep(Library& lib, unsigned seed, int steps) {
  SCOPED_TRACE("KSIM_SWEEP_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const unsigned long long before = standin().threads_run();
  // A few source widths, so the cached source array is hit as well as missed.
  const int widths[] = {1, 2, 15, 16, 17, 31, 40};
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int what = pick(0, 19);
    if (what < 14) {
      const int srcW = widths[pick(0, 6)];
      const Frame f{pick(0, 1),
                    pick(0, 3) == 0 ? kNv12 : pick(0, 12),
                    srcW,
                    pick(1, 33) * (pick(0, 3) == 0 ? -1 : 1),
                    pick(0, 2) * pick(0, 5),
                    pick(1, 40),
                    pick(1, 36)};
      SCOPED_TRACE(f.name());
      const Result expected = process(cpu().x, f, static_cast<std::uint32_t>(step));
      const Result got = process(lib.x, f, static_cast<std::uint32_t>(step));
      EXPECT_EQ(got.status, expected.status);
      ASSERT_EQ(got.bytes, expected.bytes);
    } else if (what < 16) {
      const int w = pick(1, 20);
      const Overlay o{w, pick(1, 12) * (pick(0, 1) ? -1 : 1), w * 4 + pick(0, 1) * 8};
      EXPECT_EQ(set_overlay(lib.x, o, static_cast<std::uint32_t>(step)),
                set_overlay(cpu().x, o, static_cast<std::uint32_t>(step)));
    } else if (what < 18) {
      const int flag = pick(0, 2);
      for (Library* l : {&lib, &cpu()}) l->x.set_alpha_flag(flag);
    } else {
      for (Library* l : {&lib, &cpu()}) l->x.cleanup();
    }
  }
  EXPECT_GT(standin().threads_run(), before) << "the frames ran on the stand-in";
  for (Library* l : {&lib, &cpu()}) {
    l->x.cleanup();
    l->x.set_alpha_flag(0);
  }
  EXPECT_EQ(standin().live_objects(), 0u);
}

unsigned sweep_seed() {
  const char* text = std::getenv("KSIM_SWEEP_SEED");
  return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 20261223u;
}

int sweep_steps(int otherwise) {
  const char* text = std::getenv("KSIM_SWEEP_STEPS");
  return text != nullptr ? std::atoi(text) : otherwise;
}

TEST_F(Gpu, SeededSweepThroughTheFiveExportsGivesTheCpuReferenceBytes) {
  Library lib(KSIM_LIBRARY);
  ASSERT_EQ(lib.x.initialized(), 1);
  sweep(lib, sweep_seed(), sweep_steps(300));
}

// --- Every PTX form the library carries ----------------------------------------

// "sm_75 ... compute_75 compute_80 ...": the machine-code architectures, as numbers.
std::vector<int> built_architectures() {
  std::vector<int> out;
  std::istringstream in(KSIM_BUILT_ARCHITECTURES);
  for (std::string word; in >> word;) {
    if (word.rfind("sm_", 0) == 0) out.push_back(std::atoi(word.c_str() + 3));
  }
  return out;
}

// One short sweep on a device of each architecture the library carries code
// for. The stand-in runs the newest PTX in the fat binary not newer than the
// device: in a test build (every PTX form carried) the architecture's own
// form, else the fallback PTX the library loads once the fat binary fails.
TEST_F(Gpu, EveryArchitectureGivesTheCpuReferenceBytes) {
  const std::vector<int> archs = built_architectures();
  ASSERT_GE(archs.size(), 2u) << KSIM_BUILT_ARCHITECTURES;
  for (const int arch : archs) {
    SCOPED_TRACE("sm_" + std::to_string(arch));
    machine({gpu(arch / 10, arch % 10)});
    Library lib(KSIM_LIBRARY);
    ASSERT_EQ(lib.x.initialized(), 1);
    sweep(lib, sweep_seed() + static_cast<unsigned>(arch), sweep_steps(300) / 5);
  }
}

// --- A host application that uses the GPU itself --------------------------------

// The host's own state on the GPU: it retained device 0's primary context,
// made it current and allocated memory there, with a pattern in it.
struct HostContext {
  cu::CUdevice device = 0;
  cu::CUcontext context = nullptr;
  cu::CUdeviceptr memory = 0;
  std::vector<unsigned char> pattern = pixels(4096, 99);

  void open() {
    const auto& d = standin();
    ASSERT_EQ(d.init(0), cu::CUDA_SUCCESS);
    ASSERT_EQ(d.deviceGet(&device, 0), cu::CUDA_SUCCESS);
    ASSERT_EQ(d.primaryCtxRetain(&context, device), cu::CUDA_SUCCESS);
    ASSERT_EQ(d.ctxPushCurrent(context), cu::CUDA_SUCCESS);
    ASSERT_EQ(d.memAlloc(&memory, pattern.size()), cu::CUDA_SUCCESS);
    ASSERT_EQ(d.memcpyHtoDAsync(memory, pattern.data(), pattern.size(), nullptr), cu::CUDA_SUCCESS);
    ASSERT_EQ(d.ctxSynchronize(), cu::CUDA_SUCCESS);
  }
  // Still current on this thread, and its memory still holds the pattern.
  void expect_intact(int depth) const {
    const auto& d = standin();
    EXPECT_EQ(d.context_depth(), depth);
    EXPECT_EQ(d.current(), context);
    std::vector<unsigned char> back(pattern.size(), 0);
    EXPECT_EQ(d.memcpyDtoHAsync(back.data(), memory, back.size(), nullptr), cu::CUDA_SUCCESS);
    EXPECT_EQ(d.ctxSynchronize(), cu::CUDA_SUCCESS);
    EXPECT_EQ(back, pattern);
  }
  void close() {
    const auto& d = standin();
    EXPECT_EQ(d.memFree(memory), cu::CUDA_SUCCESS);
    cu::CUcontext popped = nullptr;
    EXPECT_EQ(d.ctxPopCurrent(&popped), cu::CUDA_SUCCESS);
    EXPECT_EQ(d.primaryCtxRelease(device), cu::CUDA_SUCCESS);
  }
};

TEST_F(Gpu, TheHostsContextAndMemoryAreKeptThroughFramesAndCleanup) {
  HostContext host;
  ASSERT_NO_FATAL_FAILURE(host.open());
  const int depth = standin().context_depth();
  const unsigned long long hostObjects = standin().live_objects();
  Library lib(KSIM_LIBRARY);
  ASSERT_EQ(lib.x.initialized(), 1);
  host.expect_intact(depth);
  ASSERT_EQ(set_overlay(lib.x, kOverlays[0], 4), 1);
  ASSERT_EQ(set_overlay(cpu().x, kOverlays[0], 4), 1);
  host.expect_intact(depth);
  for (Library* l : {&lib, &cpu()}) l->x.set_alpha_flag(1);
  host.expect_intact(depth);
  for (int i = 0; i < 3; ++i) {
    expect_same_frame(lib, kFrames[i], 40u + static_cast<unsigned>(i));
    host.expect_intact(depth);
  }
  EXPECT_GT(standin().live_objects(), hostObjects);
  lib.x.cleanup();
  cpu().x.cleanup();
  host.expect_intact(depth);
  EXPECT_EQ(standin().live_objects(), hostObjects) << "only the host's own objects are left";
  // And the library comes back in the host's context.
  expect_same_frame(lib, kFrames[1], 50);
  host.expect_intact(depth);
  lib.x.cleanup();
  EXPECT_EQ(standin().live_objects(), hostObjects);
  host.close();
  EXPECT_EQ(standin().live_objects(), 0u);
}

TEST_F(Gpu, AThreadWithoutAContextHasNoneAfterEachExport) {
  Library lib(KSIM_LIBRARY);
  std::thread worker([&] {
    const auto& d = standin();
    EXPECT_EQ(lib.x.initialized(), 1);
    EXPECT_EQ(d.context_depth(), 0);
    EXPECT_EQ(set_overlay(lib.x, kOverlays[2], 5), 1);
    EXPECT_EQ(d.context_depth(), 0);
    lib.x.set_alpha_flag(1);
    EXPECT_EQ(process(lib.x, kFrames[0], 1).status, 1);
    EXPECT_EQ(d.context_depth(), 0);
    EXPECT_EQ(process(lib.x, kFrames[2], 2).status, 1);
    EXPECT_EQ(d.context_depth(), 0);
    lib.x.cleanup();
    EXPECT_EQ(d.context_depth(), 0);
  });
  worker.join();
  EXPECT_EQ(standin().live_objects(), 0u);
}

// Unloading releases what the library holds even without cu_cleanup, and the
// library really leaves the process.
TEST_F(Gpu, LoadFrameUnloadCyclesLeaveNothingBehind) {
  const Frame f{1, 0, 12, 8, 0, 8, 6};
  const Result expected = process(cpu().x, f, 8);
  for (int cycle = 0; cycle < 100; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    Library lib(KSIM_LIBRARY);
    ASSERT_EQ(lib.x.initialized(), 1);
    const Result got = process(lib.x, f, 8);
    ASSERT_EQ(got.status, 1);
    ASSERT_EQ(got.bytes, expected.bytes);
    ASSERT_GT(standin().live_objects(), 0u);
    if (cycle % 2 == 0) lib.x.cleanup();
    ASSERT_TRUE(lib.unload()) << "the library stays loaded after dlclose";
    ASSERT_EQ(standin().live_objects(), 0u);
    ASSERT_EQ(standin().context_depth(), 0);
    int active = 1;
    unsigned flags = 0;
    ASSERT_EQ(standin().primaryCtxGetState(0, &flags, &active), cu::CUDA_SUCCESS);
    ASSERT_EQ(active, 0) << "the library's reference to the primary context is gone";
  }
}

// --- Frames that fail ------------------------------------------------------------

TEST_F(Gpu, ALaunchTheGpuRefusesFailsTheFrameOnBothDevices) {
  Library lib(KSIM_LIBRARY);
  ASSERT_EQ(lib.x.initialized(), 1);
  struct Case {
    const char* name;
    Frame frame;
    int overlayRows;
  } cases[] = {
      {"65536 rows of blocks", {1, 0, 1, 1, 0, 1, 65536 * 16}, 0},
      {"overlay of 65536 rows", {1, 0, 16, 16, 0, 16, 16}, 65536},
  };
  const Frame good{1, 0, 16, 16, 0, 16, 16};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Library* l : {&lib, &cpu()}) {
      l->x.cleanup();
      if (c.overlayRows > 0) {
        const std::vector<unsigned char> picture(static_cast<std::size_t>(c.overlayRows) * 4, 0x10);
        ASSERT_EQ(l->x.set_alpha(picture.data(), 1, c.overlayRows, 4), 1);
      }
      l->x.set_alpha_flag(c.overlayRows > 0);
    }
    const unsigned long long threads = standin().threads_run();
    EXPECT_EQ(process(cpu().x, c.frame, 1).status, -1);
    EXPECT_EQ(process(lib.x, c.frame, 1).status, -1);
    EXPECT_LT(standin().threads_run() - threads, 65536ull) << "the refused launch ran nothing";
    for (Library* l : {&lib, &cpu()}) l->x.set_alpha_flag(0);
    expect_same_frame(lib, good, 2);
  }
  lib.x.cleanup();
  EXPECT_EQ(standin().live_objects(), 0u);
}

// The tallest sources each device takes: the same on both, so a frame never
// depends on which device the library chose.
TEST_F(Gpu, BothDevicesTakeTheSameTallSources) {
  Library lib(KSIM_LIBRARY);
  ASSERT_EQ(lib.x.initialized(), 1);
  for (const int rows : {65000, 65001, 65536, 65537}) {
    const Frame f{0, 0, 1, rows, 0, 2, 2};
    SCOPED_TRACE(f.name());
    const Result expected = process(cpu().x, f, 3);
    const Result got = process(lib.x, f, 3);
    EXPECT_EQ(got.status, expected.status);
    if (expected.status == 1) {
      EXPECT_EQ(got.bytes, expected.bytes);
    }
  }
  lib.x.cleanup();
}

// The frame each pipeline kernel runs in, through cu_processing's own choice.
struct KernelCase {
  const char* kernel;
  Frame frame;
  bool overlay;
};
const KernelCase kPipelineKernels[] = {
    {"cuda_img_scale_area", {1, 0, 24, 16, 0, 12, 8}, false},
    {"cuda_img_scale_bicubic", {0, 0, 12, 8, 0, 24, 16}, false},
    {"cuda_img_to_yuv", {1, 0, 24, 16, 0, 12, 8}, false},
    {"cuda_img_to_nv12", {1, kNv12, 24, 16, 0, 12, 8}, false},
    {"cuda_img_alpha", {1, 0, 24, 16, 0, 12, 8}, true},
    {"kestrix_fused_frame", {1, kNv12, 24, 16, 0, 12, 8}, true},
};

TEST_F(Gpu, AKernelFaultFailsEveryFrameUntilCleanup) {
  for (const KernelCase& c : kPipelineKernels) {
    SCOPED_TRACE(c.kernel);
    machine({gpu(7, 5)});
    // The pipeline's own kernels run launch by launch; the fused one in a fused frame.
    const bool fused = std::string(c.kernel) == "kestrix_fused_frame";
    const ModeScope mode(fused ? kModes[0] : kModes[3]);
    Library lib(KSIM_LIBRARY);
    ASSERT_EQ(lib.x.initialized(), 1);
    for (Library* l : {&lib, &cpu()}) {
      ASSERT_EQ(set_overlay(l->x, kOverlays[0], 6), 1);
      l->x.set_alpha_flag(c.overlay);
    }
    expect_same_frame(lib, c.frame, 1);
    standin().fault_kernel(c.kernel, 1);
    EXPECT_EQ(process(lib.x, c.frame, 2).status, -1);
    EXPECT_NE(standin().last_refusal().find(c.kernel), std::string::npos) << standin().last_refusal();
    EXPECT_EQ(process(lib.x, c.frame, 3).status, -1) << "the fault stays with the context";
    lib.x.cleanup();
    EXPECT_EQ(standin().live_objects(), 0u);
    lib.x.set_alpha_flag(c.overlay);
    ASSERT_EQ(set_overlay(lib.x, kOverlays[0], 6), 1);
    expect_same_frame(lib, c.frame, 4);
    lib.x.cleanup();
    cpu().x.cleanup();
  }
}

// The error a driver call plausibly returns when it fails.
int error_for(const std::string& call) {
  if (call == "cuStreamSynchronize") return cu::CUDA_ERROR_LAUNCH_FAILED;
  if (call == "cuLaunchKernel") return cu::CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES;
  if (call.rfind("cuCtx", 0) == 0) return cu::CUDA_ERROR_INVALID_CONTEXT;
  return cu::CUDA_ERROR_INVALID_VALUE;
}

// Each driver call a steady frame makes, failing once: the frame fails, the
// host's context and memory are untouched, and the next frame gives the
// reference's bytes again. The frame's buffers outlive the case: a failed
// synchronisation leaves the frame's work queued in the stand-in, to run at
// the next one.
TEST_F(Gpu, EachDriverCallOfASteadyFrameFailingFailsOnlyThatFrame) {
  const Frame f{1, kNv12, 26, -14, 4, 13, 9};
  std::vector<std::string> steady;
  {
    Library lib(KSIM_LIBRARY);
    ASSERT_EQ(lib.x.initialized(), 1);
    ASSERT_EQ(set_overlay(lib.x, kOverlays[0], 2), 1);
    lib.x.set_alpha_flag(1);
    ASSERT_EQ(process(lib.x, f, 1).status, 1);
    standin().clear_calls();
    ASSERT_EQ(process(lib.x, f, 1).status, 1);
    steady = standin().calls();
    lib.x.cleanup();
  }
  ASSERT_GE(steady.size(), 6u);
  ASSERT_EQ(set_overlay(cpu().x, kOverlays[0], 2), 1);
  cpu().x.set_alpha_flag(1);
  const Result expected = process(cpu().x, f, 2);
  const std::vector<unsigned char> src = pixels(static_cast<std::size_t>(f.stride()) * f.rows(), 2);
  std::map<std::string, int> seen;
  for (const std::string& call : steady) {
    const int nth = ++seen[call];
    // A pop fails only when nothing is current, which the frame's own push
    // rules out; an injected one would leave the library's push in place.
    if (call == "cuCtxPopCurrent_v2") continue;
    SCOPED_TRACE(call + " #" + std::to_string(nth));
    machine({gpu(7, 5)});
    HostContext host;
    ASSERT_NO_FATAL_FAILURE(host.open());
    const int depth = standin().context_depth();
    const unsigned long long hostObjects = standin().live_objects();
    Library lib(KSIM_LIBRARY);
    ASSERT_EQ(lib.x.initialized(), 1);
    ASSERT_EQ(set_overlay(lib.x, kOverlays[0], 2), 1);
    lib.x.set_alpha_flag(1);
    std::vector<unsigned char> failed(expected.bytes.size()), again(expected.bytes.size());
    const auto frame = [&](std::vector<unsigned char>& out) {
      return lib.x.processing(f.srcHasAlpha, f.outFormat, src.data(), f.srcW, f.srcH, f.stride(), out.data(), f.dstW,
                              f.dstH, 0);
    };
    ASSERT_EQ(frame(again), 1);
    standin().fail_call(call.c_str(), nth, error_for(call));
    const int status = frame(failed);
    EXPECT_EQ(standin().pending_operations(), 0u) << "work of the frame still queued after it returned";
    if ((call == "cuCtxPushCurrent_v2" && nth == 1) || call == "cuMemHostGetFlags") {
      // The frame's one push failing: each operation pushes for itself. The
      // query of the caller's buffer failing: it is taken as ordinary memory.
      EXPECT_EQ(status, 1);
      EXPECT_EQ(failed, expected.bytes);
    } else {
      EXPECT_EQ(status, -1);
    }
    host.expect_intact(depth);
    EXPECT_EQ(frame(again), 1);
    EXPECT_EQ(again, expected.bytes);
    host.expect_intact(depth);
    lib.x.cleanup();
    EXPECT_EQ(standin().live_objects(), hostObjects);
    host.close();
  }
}

// --- Start-up and the choice of device --------------------------------------------

TEST_F(Gpu, LoadingMakesNoDriverCall) {
  Messages messages;
  standin().clear_calls();
  Library lib(KSIM_LIBRARY);
  EXPECT_TRUE(standin().calls().empty()) << standin().calls().front();
  EXPECT_EQ(lib.x.initialized(), 1);
  EXPECT_EQ(count_of(standin().calls(), "cuInit"), 1u);
  const std::vector<std::string> lines = messages.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("using the CUDA device: GPU 0, ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "gpu initialized() ok!");
  lib.x.cleanup();
}

// The CUDA driver does not survive fork(): only a library that made no
// driver call before the fork can use the GPU in the child.
TEST_F(Gpu, AChildForkedAfterLoadingRunsFramesOnTheGpu) {
  Library lib(KSIM_LIBRARY);
  const Frame f{1, 0, 20, 10, 0, 12, 6};
  const Result expected = process(cpu().x, f, 3);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    const unsigned long long before = standin().threads_run();
    if (lib.x.initialized() != 1) code = 1;
    const Result got = process(lib.x, f, 3);
    if (got.status != 1) code = 2;
    if (got.bytes != expected.bytes) code = 3;
    if (standin().threads_run() - before < 2ull * f.dstW * f.dstH) code = 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no device, 2: the frame failed, 3: wrong bytes, 4: not on the GPU";
}

TEST_F(Gpu, WithoutAQualifyingGpuTheCpuDeviceIsUsedAndTheMessageSaysWhy) {
  const struct {
    const char* name;
    std::vector<ksim_device> devices;
    int initError;
    const char* why;  // in the message
  } cases[] = {
      {"cuInit fails", {gpu(7, 5)}, cu::CUDA_ERROR_NO_DEVICE, "cuInit failed: CUDA_ERROR_NO_DEVICE"},
      {"no code for sm_61", {gpu(6, 1)}, 0, "GPU 0: the driver loads neither"},
      {"compute mode prohibited", {gpu(8, 6, 2)}, 0, "GPU 0: its compute mode is prohibited"},
  };
  const Frame f{0, kNv12, 9, 7, 1, 13, 5};
  const Result expected = process(cpu().x, f, 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine(c.devices);
    standin().set_init_error(c.initError);
    Messages messages;
    Library lib(KSIM_LIBRARY);
    EXPECT_EQ(lib.x.initialized(), 1);
    const Result got = process(lib.x, f, 11);
    lib.x.cleanup();
    const std::vector<std::string> lines = messages.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("using the CPU device: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "gpu initialized() ok!");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.bytes, expected.bytes);
    EXPECT_EQ(standin().threads_run(), 0u) << "nothing ran on the stand-in";
    EXPECT_EQ(count_of(standin().calls(), "cuLaunchKernel"), 0u);
    EXPECT_EQ(standin().live_objects(), 0u);
    standin().set_init_error(0);
  }
}

// Which device's primary context the library holds.
std::vector<int> active_contexts(int devices) {
  std::vector<int> out;
  for (int d = 0; d < devices; ++d) {
    unsigned flags = 0;
    int active = 0;
    EXPECT_EQ(standin().primaryCtxGetState(d, &flags, &active), cu::CUDA_SUCCESS);
    if (active != 0) out.push_back(d);
  }
  return out;
}

TEST_F(Gpu, TheGpuChosenIsTheFirstThatQualifiesOrTheOneNamed) {
  const struct {
    const char* name;
    std::vector<ksim_device> devices;
    const char* named;  // KESTRIX_CUDA_DEVICE
    int chosen;
  } cases[] = {
      {"device 0 prohibited", {gpu(8, 6, 2), gpu(7, 5)}, nullptr, 1},
      {"device 0 without code", {gpu(6, 1), gpu(8, 9)}, nullptr, 1},
      {"two good ones", {gpu(7, 5), gpu(8, 6)}, nullptr, 0},
      {"KESTRIX_CUDA_DEVICE=1", {gpu(7, 5), gpu(8, 6)}, "1", 1},
  };
  const Frame f{1, 0, 16, 16, 0, 16, 16};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine(c.devices);
    if (c.named != nullptr) setenv("KESTRIX_CUDA_DEVICE", c.named, 1);
    Library lib(KSIM_LIBRARY);
    {
      Messages messages;
      ASSERT_EQ(lib.x.initialized(), 1);
      const std::vector<std::string> lines = messages.lines();
      ASSERT_FALSE(lines.empty());
      const std::string named = "using the CUDA device: GPU " + std::to_string(c.chosen) + ", ";
      EXPECT_EQ(lines[0].rfind(named, 0), 0u) << lines[0];
    }
    expect_same_frame(lib, f, 5);
    EXPECT_EQ(active_contexts(static_cast<int>(c.devices.size())), std::vector<int>{c.chosen});
    lib.x.cleanup();
    EXPECT_EQ(standin().live_objects(), 0u);
    unsetenv("KESTRIX_CUDA_DEVICE");
  }
}

// --- Figures ----------------------------------------------------------------------

// What a steady frame costs on the stand-in, for W1-like frames (BGRA, 3:2
// down, I420) shrunk to the interpreter's scale, with and without overlay.
// What a steady frame costs, from the stand-in's record: the benchmark's W1 to
// W6 shapes (their kernels checked and counted, not interpreted: too many
// threads) and a small frame that runs, with and without an overlay. The bus
// carries the source rows up and the output frame down, nothing more.
TEST_F(Gpu, SteadyFrameFigures) {
  const struct {
    const char* name;
    Frame frame;
    bool overlay;
    bool run;
  } cases[] = {
      {"W1 1920x1080 BGRA -> 1280x720 I420", {1, 0, 1920, 1080, 0, 1280, 720}, false, false},
      {"W2 1280x720 BGR24 -> 1920x1080 NV12", {0, kNv12, 1280, 720, 0, 1920, 1080}, false, false},
      {"W3 1920x1080 BGRA -> 1920x1080 I420", {1, 0, 1920, 1080, 0, 1920, 1080}, false, false},
      {"W4 3840x2160 BGRA -> 1920x1080 NV12", {1, kNv12, 3840, 2160, 0, 1920, 1080}, false, false},
      {"W5 640x360 BGRA -> 1280x720 I420", {1, 0, 640, 360, 0, 1280, 720}, false, false},
      {"W6 W1 with a 320x180 overlay", {1, 0, 1920, 1080, 0, 1280, 720}, true, false},
      {"48x27 BGRA -> 32x18 I420", {1, 0, 48, 27, 0, 32, 18}, false, true},
      {"48x27 BGRA -> 32x18 I420 with an 8x4 overlay", {1, 0, 48, 27, 0, 32, 18}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame& f = c.frame;
    machine({gpu(7, 5)});
    standin().set_kernels_run(c.run ? 1 : 0);
    Library lib(KSIM_LIBRARY);
    ASSERT_EQ(lib.x.initialized(), 1);
    const Overlay logo = c.run ? Overlay{8, 4, 32} : Overlay{320, 180, 1280};
    for (Library* l : {&lib, &cpu()}) {
      ASSERT_EQ(set_overlay(l->x, logo, 1), 1);
      l->x.set_alpha_flag(c.overlay);
    }
    ASSERT_EQ(process(lib.x, f, 1).status, 1);
    ASSERT_EQ(process(lib.x, f, 2).status, 1);
    standin().clear_calls();
    const unsigned long long objects = standin().live_objects();
    const unsigned long long waits = standin().host_waits();
    const unsigned long long up = standin().bytes_copied(1), down = standin().bytes_copied(2);
    const Result got = process(lib.x, f, 3);
    ASSERT_EQ(got.status, 1);
    const std::vector<std::string> calls = standin().calls();
    const std::size_t allocations = count_of(calls, "cuMemAlloc_v2") + count_of(calls, "cuMemHostAlloc");
    const std::size_t bands = count_of(calls, "cuLaunchKernel");
    const unsigned long long srcBytes = static_cast<unsigned long long>(f.stride()) * f.rows();
    const unsigned long long outBytes = static_cast<unsigned long long>(f.dstW) * f.dstH * 3 / 2;
    std::string list;
    for (const std::string& call : calls) list += " " + call;
    std::printf("%s\n  steady frame: %zu driver calls (%zu bands), %llu host waits, %llu bytes up, "
                "%llu bytes down, %zu allocations\n",
                c.name, calls.size(), bands, standin().host_waits() - waits, standin().bytes_copied(1) - up,
                standin().bytes_copied(2) - down, allocations);
    if (c.run) std::printf("  calls:%s\n", list.c_str());
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(standin().live_objects(), objects) << "nothing made or freed in a steady frame";
    EXPECT_EQ(standin().host_waits() - waits, 1u);
    EXPECT_EQ(standin().bytes_copied(1) - up, srcBytes);
    EXPECT_EQ(standin().bytes_copied(2) - down, outBytes);
    // Per band a launch and, every second band, an upload, its event and the
    // compute stream's wait; per frame the context's push and pop, the
    // queries of the caller's two buffers, the copy back and the wait.
    EXPECT_EQ(calls.size(), bands + 3 * ((bands + 1) / 2) + 6);
    if (c.run) {
      EXPECT_EQ(got.bytes, process(cpu().x, f, 3).bytes);
    }
    lib.x.cleanup();
    cpu().x.set_alpha_flag(0);
  }
}

// A library unloaded without cu_cleanup while the host holds the context
// (so that releasing the library's reference destroys nothing) gives back
// every buffer it made there.
TEST_F(Gpu, UnloadWithoutCleanupFreesTheLibrarysMemoryInTheHostsContext) {
  HostContext host;
  ASSERT_NO_FATAL_FAILURE(host.open());
  const unsigned long long hostObjects = standin().live_objects();
  {
    Library lib(KSIM_LIBRARY);
    ASSERT_EQ(lib.x.initialized(), 1);
    const Frame f{1, kNv12, 26, -14, 4, 13, 9};
    ASSERT_EQ(process(lib.x, f, 1).status, 1);
    ASSERT_GT(standin().live_objects(), hostObjects);
  }
  EXPECT_EQ(standin().live_objects(), hostObjects);
  host.close();
}

// A caller whose buffers are page-locked (made by the driver, as a host that
// uses CUDA itself makes them): the library uploads from and copies back into
// them directly, with the same bytes as through its own staging.
TEST_F(Gpu, PageLockedCallerBuffersGiveTheSameBytes) {
  HostContext host;
  ASSERT_NO_FATAL_FAILURE(host.open());
  Library lib(KSIM_LIBRARY);
  ASSERT_EQ(lib.x.initialized(), 1);
  for (const Frame& f :
       {Frame{1, 0, 40, 30, 0, 26, 18}, Frame{0, kNv12, 33, -17, 0, 50, 30}, Frame{1, 0, 20, 12, 8, 30, 20}}) {
    SCOPED_TRACE(f.name());
    const std::size_t srcBytes = static_cast<std::size_t>(f.stride()) * f.rows();
    const std::size_t outBytes = static_cast<std::size_t>(f.dstW) * f.dstH * 3 / 2;
    void* src = nullptr;
    void* dst = nullptr;
    ASSERT_EQ(standin().memHostAlloc(&src, srcBytes, 0), cu::CUDA_SUCCESS);
    ASSERT_EQ(standin().memHostAlloc(&dst, outBytes, 0), cu::CUDA_SUCCESS);
    const std::vector<unsigned char> pixelsIn = pixels(srcBytes, 5);
    std::memcpy(src, pixelsIn.data(), srcBytes);
    for (int frame = 0; frame < 2; ++frame) {  // the first frame allocates, the second is steady
      std::memset(dst, 0x5A, outBytes);
      ASSERT_EQ(lib.x.processing(f.srcHasAlpha, f.outFormat, static_cast<unsigned char*>(src), f.srcW, f.srcH,
                                 f.stride(), static_cast<unsigned char*>(dst), f.dstW, f.dstH, 0),
                1);
      const Result expected = process(cpu().x, f, 5);
      EXPECT_EQ(std::memcmp(dst, expected.bytes.data(), outBytes), 0);
    }
    standin().memFreeHost(src);
    standin().memFreeHost(dst);
  }
  lib.x.cleanup();
  host.expect_intact(1);
  host.close();
}

}  // namespace
