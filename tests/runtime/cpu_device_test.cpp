// The CPU device on its own: tracked memory, 2D arrays and their limits, the
// texture's point sampling with clamping on byte columns and rows, device
// reset, the same bytes from one worker thread and from many, and host memory
// running out anywhere inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "kestrix/kernels/thread.h"
#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/cpu/host_kernel.h"
#include "kestrix/runtime/cpu/worker_pool.h"
#include "kestrix/runtime/device_limits.h"
#include "kestrix/runtime/kernel_abi.h"
#include "kestrix/videoScale.h"
#include "tests/support/test_device.h"

// Host allocations through operator new can be made to fail on this thread,
// to drive the device's bookkeeping into running out of memory.
namespace {
thread_local int failing_new_countdown = 0;  // the nth allocation from now throws; 0: never
thread_local long new_calls = 0;             // allocations made on this thread
thread_local std::size_t largest_new = 0;    // the largest one asked for on this thread
}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // malloc and free pair up here
#endif
// Every form is replaced, so that no allocation pairs the runtime's own
// operator new with this file's delete.
namespace {
void* allocate_or_null(std::size_t size) {
  ++new_calls;
  largest_new = std::max(largest_new, size);
  if (failing_new_countdown > 0 && --failing_new_countdown == 0) return nullptr;
  return std::malloc(size != 0 ? size : 1);
}
void* allocate_or_throw(std::size_t size) {
  if (void* p = allocate_or_null(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using kestrix::runtime::Array;
using kestrix::runtime::ChannelDesc;
using kestrix::runtime::ChannelFormatKind;
using kestrix::runtime::CpuDevice;
using kestrix::runtime::Index3;
using kestrix::runtime::KernelEntry;
using kestrix::runtime::MemcpyKind;
using kestrix::runtime::ModuleImage;
using kestrix::runtime::Status;

constexpr ChannelDesc kByte{8, 0, 0, 0, ChannelFormatKind::kUnsigned};

// Thread i of a one-thread-per-block grid fetches the texture at point i.
template <class Ctx>
void fetch_points(const Ctx& ctx, const float* points, int* out, int n) {
  const int i = static_cast<int>(ctx.blockIdx.x);
  if (i >= n) return;
  out[i] = ctx.fetch(points[2 * i], points[2 * i + 1]);
}

// A pixel kernel mixing texture reads and position, for comparing thread counts.
template <class Ctx>
void mix_pixels(const Ctx& ctx, unsigned char* out, int w, int h) {
  const int x = kestrix::kernels::pixel_x(ctx);
  const int y = kestrix::kernels::pixel_y(ctx);
  if (x >= w || y >= h) return;
  const int a = ctx.fetch(static_cast<float>(3 * x + 1), static_cast<float>(y));
  const int b = ctx.fetch(static_cast<float>(w - x), static_cast<float>(h - 1 - y) * 0.5f);
  out[y * w + x] = static_cast<unsigned char>(a * 3 + b * 5 + x * y);
}

using kestrix::kernels::HostThread;
using kestrix::runtime::HostKernel;
constexpr KernelEntry kTestKernels[] = {
    HostKernel<&fetch_points<HostThread>>::entry("fetch_points"),
    HostKernel<&mix_pixels<HostThread>>::entry("mix_pixels"),
};
const ModuleImage kTestModule{"cpu_device_test", kTestKernels, 2};

class CpuDeviceTest : public ::testing::Test {
 protected:
  explicit CpuDeviceTest(int threads = 2) : device_(threads) {
    handle_ = device_.registerFatBinary(&kTestModule);
    for (const KernelEntry& k : kTestKernels) device_.registerFunction(handle_, &k);
  }
  ~CpuDeviceTest() override { device_.unregisterFatBinary(handle_); }

  void* alloc(std::size_t bytes) {
    void* p = nullptr;
    EXPECT_EQ(device_.malloc(&p, bytes), Status::kSuccess);
    return p;
  }
  Array* array(std::size_t width, std::size_t height) {
    Array* a = nullptr;
    EXPECT_EQ(device_.mallocArray(&a, &kByte, width, height, 0), Status::kSuccess);
    return a;
  }

  // Texture fetches at (u, v) points through a kernel.
  std::vector<int> fetch(const std::vector<float>& points) {
    const int n = static_cast<int>(points.size() / 2);
    auto* coords = static_cast<float*>(alloc(points.size() * sizeof(float)));
    auto* out = static_cast<int*>(alloc(static_cast<std::size_t>(n) * sizeof(int)));
    EXPECT_EQ(device_.memcpy(coords, points.data(), points.size() * sizeof(float), MemcpyKind::kHostToDevice),
              Status::kSuccess);
    EXPECT_TRUE(kestrix::runtime::launch(device_, &kTestKernels[0], Index3{static_cast<unsigned>(n), 1, 1},
                                         Index3{1, 1, 1}, static_cast<const float*>(coords), out, n));
    std::vector<int> values(out, out + n);
    device_.free(coords);
    device_.free(out);
    return values;
  }

  CpuDevice device_;
  kestrix::runtime::ModuleHandle handle_;
};

// --- Linear memory ------------------------------------------------------------

TEST_F(CpuDeviceTest, TracksItsAllocations) {
  void* a = alloc(100);
  void* b = alloc(1);
  EXPECT_EQ(device_.liveAllocations(), 2u);
  EXPECT_EQ(device_.liveBytes(), 101u);

  int host = 0;
  EXPECT_EQ(device_.free(&host), Status::kInvalidDevicePointer) << "not the device's";
  EXPECT_EQ(device_.free(static_cast<unsigned char*>(a) + 1), Status::kInvalidDevicePointer) << "inside a buffer";
  EXPECT_EQ(device_.free(nullptr), Status::kSuccess);
  EXPECT_EQ(device_.free(a), Status::kSuccess);
  EXPECT_EQ(device_.free(a), Status::kInvalidDevicePointer) << "twice";
  EXPECT_EQ(device_.liveAllocations(), 1u);
  EXPECT_EQ(device_.liveBytes(), 1u);
  EXPECT_EQ(device_.free(b), Status::kSuccess);
  EXPECT_EQ(device_.liveAllocations(), 0u);

  void* none = &host;
  EXPECT_EQ(device_.malloc(&none, 0), Status::kSuccess);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(device_.malloc(nullptr, 16), Status::kInvalidValue);
  EXPECT_EQ(device_.malloc(&none, std::numeric_limits<std::size_t>::max()), Status::kMemoryAllocation);
  EXPECT_EQ(device_.liveAllocations(), 0u);
}

TEST_F(CpuDeviceTest, CopiesAndFillsStayInsideOneBuffer) {
  auto* buffer = static_cast<unsigned char*>(alloc(64));
  auto* other = static_cast<unsigned char*>(alloc(64));
  std::vector<unsigned char> host(128, 0x3C);
  int stranger[4] = {};

  EXPECT_EQ(device_.memset(buffer, 0xAB, 64), Status::kSuccess);
  EXPECT_EQ(device_.memset(buffer + 60, 0, 4), Status::kSuccess);
  EXPECT_EQ(device_.memset(buffer + 60, 0, 5), Status::kInvalidValue);
  EXPECT_EQ(device_.memset(buffer, 0, 65), Status::kInvalidValue);
  EXPECT_EQ(device_.memset(stranger, 0, 4), Status::kInvalidValue);
  EXPECT_EQ(device_.memset(nullptr, 0, 4), Status::kInvalidValue);

  EXPECT_EQ(device_.memcpy(buffer, host.data(), 64, MemcpyKind::kHostToDevice), Status::kSuccess);
  EXPECT_EQ(device_.memcpy(buffer + 1, host.data(), 64, MemcpyKind::kHostToDevice), Status::kInvalidValue);
  EXPECT_EQ(device_.memcpy(host.data(), buffer, 65, MemcpyKind::kDeviceToHost), Status::kInvalidValue);
  EXPECT_EQ(device_.memcpy(host.data(), buffer + 32, 33, MemcpyKind::kDeviceToHost), Status::kInvalidValue);
  EXPECT_EQ(device_.memcpy(stranger, host.data(), 4, MemcpyKind::kHostToDevice), Status::kInvalidValue);
  EXPECT_EQ(device_.memcpy(host.data(), stranger, 4, MemcpyKind::kDeviceToHost), Status::kInvalidValue);
  EXPECT_EQ(device_.memcpy(host.data(), buffer, 4, static_cast<MemcpyKind>(0)), Status::kInvalidMemcpyDirection);
  // Refused operations wrote nothing: the neighbouring buffer and the host
  // bytes past the 64 copied are as they were.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(buffer[i], 0x3C);
  EXPECT_EQ(device_.memset(other, 0x11, 64), Status::kSuccess);
  std::vector<unsigned char> back(64);
  EXPECT_EQ(device_.memcpy(back.data(), other, 64, MemcpyKind::kDeviceToHost), Status::kSuccess);
  for (unsigned char v : back) EXPECT_EQ(v, 0x11);
  device_.free(buffer);
  device_.free(other);
}

// --- Arrays -------------------------------------------------------------------

TEST_F(CpuDeviceTest, ArrayLimitsAndDescriptions) {
  Array* a = nullptr;
  // The limits of the oldest GPU the CUDA build runs on, which the CUDA
  // device's runtime applies too.
  namespace lim = kestrix::runtime::limits;
  EXPECT_EQ(device_.mallocArray(&a, &kByte, lim::kMaxArray2DWidth, 2, 0), Status::kSuccess);
  EXPECT_EQ(device_.freeArray(a), Status::kSuccess);
  EXPECT_EQ(device_.mallocArray(&a, &kByte, 1, lim::kMaxArray2DHeight, 0), Status::kSuccess);
  EXPECT_EQ(device_.freeArray(a), Status::kSuccess);
  EXPECT_EQ(device_.mallocArray(&a, &kByte, lim::kMaxArray1DWidth, 0, 0), Status::kSuccess);
  EXPECT_EQ(device_.freeArray(a), Status::kSuccess);

  EXPECT_EQ(device_.mallocArray(&a, &kByte, lim::kMaxArray2DWidth + 1, 2, 0), Status::kInvalidValue);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(device_.mallocArray(&a, &kByte, lim::kMaxArray1DWidth + 1, 0, 0), Status::kInvalidValue);
  EXPECT_EQ(device_.mallocArray(&a, &kByte, 1, lim::kMaxArray2DHeight + 1, 0), Status::kInvalidValue);
  EXPECT_EQ(device_.mallocArray(&a, &kByte, 0, 16, 0), Status::kInvalidValue);
  EXPECT_EQ(device_.mallocArray(&a, &kByte, static_cast<std::size_t>(-68), 16, 0), Status::kInvalidValue);
  EXPECT_EQ(device_.mallocArray(&a, &kByte, 16, 16, 1), Status::kInvalidValue) << "flags";
  const ChannelDesc none{0, 0, 0, 0, ChannelFormatKind::kUnsigned};
  const ChannelDesc odd{7, 0, 0, 0, ChannelFormatKind::kUnsigned};
  EXPECT_EQ(device_.mallocArray(&a, &none, 16, 16, 0), Status::kInvalidChannelDescriptor);
  EXPECT_EQ(device_.mallocArray(&a, &odd, 16, 16, 0), Status::kInvalidChannelDescriptor);
  EXPECT_EQ(device_.mallocArray(&a, nullptr, 16, 16, 0), Status::kInvalidChannelDescriptor);
  EXPECT_EQ(device_.liveAllocations(), 0u);

  int stranger = 0;
  EXPECT_EQ(device_.freeArray(reinterpret_cast<Array*>(&stranger)), Status::kInvalidValue);
  EXPECT_EQ(device_.freeArray(nullptr), Status::kSuccess);
}

// An array keeps the sizes it was made with and refuses a copy that is wider,
// taller or placed past its edges.
TEST_F(CpuDeviceTest, ArrayRefusesCopiesThatDoNotFit) {
  Array* a = array(60, 16);
  std::vector<unsigned char> host(80 * 17, 1);
  const auto copy = [&](std::size_t w0, std::size_t h0, std::size_t pitch, std::size_t width, std::size_t rows) {
    return device_.memcpy2DToArray(a, w0, h0, host.data(), pitch, width, rows, MemcpyKind::kHostToDevice);
  };
  EXPECT_EQ(copy(0, 0, 80, 60, 16), Status::kSuccess);
  EXPECT_EQ(copy(0, 0, 80, 61, 16), Status::kInvalidValue) << "wider";
  EXPECT_EQ(copy(0, 0, 80, 60, 17), Status::kInvalidValue) << "taller";
  EXPECT_EQ(copy(1, 0, 80, 60, 1), Status::kInvalidValue) << "offset column";
  EXPECT_EQ(copy(0, 1, 80, 60, 16), Status::kInvalidValue) << "offset row";
  EXPECT_EQ(copy(0, 0, 59, 60, 2), Status::kInvalidValue) << "rows closer than their width";
  EXPECT_EQ(copy(0, 0, static_cast<std::size_t>(-60), 60, 2), Status::kInvalidValue) << "a negative pitch";
  EXPECT_EQ(device_.memcpy2DToArray(a, 0, 0, host.data(), 80, 60, 16, MemcpyKind::kDeviceToHost),
            Status::kInvalidMemcpyDirection);
  int stranger = 0;
  EXPECT_EQ(device_.memcpy2DToArray(reinterpret_cast<Array*>(&stranger), 0, 0, host.data(), 80, 1, 1,
                                    MemcpyKind::kHostToDevice),
            Status::kInvalidValue);
  device_.freeArray(a);
}

// --- The texture ----------------------------------------------------------------

// A new array reads as zeros, and an upload of fewer columns leaves the rest so.
TEST_F(CpuDeviceTest, ArraysStartZeroFilled) {
  Array* a = array(7, 3);
  ASSERT_EQ(device_.bindTextureToArray(&kestrix::module::textSrc, a, &kByte), Status::kSuccess);
  std::vector<float> points;
  for (int v = 0; v < 3; ++v)
    for (int u = 0; u < 7; ++u) points.insert(points.end(), {static_cast<float>(u), static_cast<float>(v)});
  EXPECT_EQ(fetch(points), std::vector<int>(21, 0));

  const unsigned char rows[2 * 5] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(device_.memcpy2DToArray(a, 0, 0, rows, 5, 5, 2, MemcpyKind::kHostToDevice), Status::kSuccess);
  EXPECT_EQ(fetch(points), (std::vector<int>{1, 2, 3, 4, 5, 0, 0, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  device_.freeArray(a);
}

// Point sampling at floor(u), floor(v), clamped to the array on byte columns
// and rows, whatever channel the column belongs to.
TEST_F(CpuDeviceTest, TextureClampsOnByteColumnsAndRows) {
  // 5 bytes wide, 3 rows: byte (c, r) = 10 * r + c + 1.
  Array* a = array(5, 3);
  unsigned char bytes[15];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) bytes[r * 5 + c] = static_cast<unsigned char>(10 * r + c + 1);
  ASSERT_EQ(device_.memcpy2DToArray(a, 0, 0, bytes, 5, 5, 3, MemcpyKind::kHostToDevice), Status::kSuccess);
  ASSERT_EQ(device_.bindTextureToArray(&kestrix::module::textSrc, a, &kByte), Status::kSuccess);

  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Point {
    float u, v;
    int expected;
  } table[] = {
      {0, 0, 1},         {4, 0, 5},         {0, 2, 21},    {4, 2, 25},     {2, 1, 13},    // inside
      {2.99f, 1.5f, 13}, {0.5f, 0.999f, 1},                                               // floor
      {-1, 1, 11},       {-100, 2, 21},     {-0.5f, 0, 1},                                // left: column 0
      {5, 1, 15},        {6, 0, 5},         {1e9f, 2, 25}, {inf, 1, 15},                  // right: column 4
      {3, -1, 4},        {3, -0.25f, 4},    {3, 3, 24},    {3, 65535, 24}, {1, -inf, 2},  // rows
      {-3, -3, 1},       {9, 9, 25},        {9, -9, 5},    {-9, 9, 21},                   // corners
      {nan, 1, 11},      {2, nan, 3},                                                     // no number: 0
  };
  std::vector<float> points;
  std::vector<int> expected;
  for (const Point& p : table) {
    points.insert(points.end(), {p.u, p.v});
    expected.push_back(p.expected);
  }
  EXPECT_EQ(fetch(points), expected);

  // Freeing the array unbinds it; an unbound texture reads 0.
  EXPECT_EQ(device_.freeArray(a), Status::kSuccess);
  EXPECT_EQ(device_.boundTexture(), nullptr);
  EXPECT_EQ(fetch({2, 1}), std::vector<int>{0});
}

TEST_F(CpuDeviceTest, BindingChecksArrayAndDescription) {
  Array* a = array(8, 2);
  int stranger = 0;
  const ChannelDesc signedByte{8, 0, 0, 0, ChannelFormatKind::kSigned};
  const ChannelDesc twoBytes{8, 8, 0, 0, ChannelFormatKind::kUnsigned};
  EXPECT_EQ(device_.bindTextureToArray(nullptr, a, &kByte), Status::kInvalidTexture);
  EXPECT_EQ(device_.bindTextureToArray(&kestrix::module::textSrc, a, nullptr), Status::kInvalidChannelDescriptor);
  EXPECT_EQ(device_.bindTextureToArray(&kestrix::module::textSrc, a, &signedByte), Status::kInvalidChannelDescriptor);
  EXPECT_EQ(device_.bindTextureToArray(&kestrix::module::textSrc, a, &twoBytes), Status::kInvalidChannelDescriptor);
  EXPECT_EQ(device_.bindTextureToArray(&kestrix::module::textSrc, reinterpret_cast<Array*>(&stranger), &kByte),
            Status::kInvalidValue);
  EXPECT_EQ(device_.boundTexture(), nullptr);
  EXPECT_EQ(device_.bindTextureToArray(&kestrix::module::textSrc, a, &kByte), Status::kSuccess);
  EXPECT_EQ(device_.boundTexture(), &kestrix::module::textSrc);
  EXPECT_EQ(device_.unbindTexture(&kestrix::module::textSrc), Status::kSuccess);
  EXPECT_EQ(device_.boundTexture(), nullptr);
  device_.freeArray(a);
}

TEST_F(CpuDeviceTest, ResetFreesEverything) {
  void* buffer = alloc(1000);
  alloc(24);
  Array* a = array(640, 480);
  array(3, 1);
  ASSERT_EQ(device_.bindTextureToArray(&kestrix::module::textSrc, a, &kByte), Status::kSuccess);
  ASSERT_EQ(device_.configureCall({1, 1, 1}, {1, 1, 1}, 0, nullptr), Status::kSuccess);
  EXPECT_EQ(device_.liveAllocations(), 4u);

  EXPECT_EQ(device_.deviceReset(), Status::kSuccess);
  EXPECT_EQ(device_.liveAllocations(), 0u);
  EXPECT_EQ(device_.liveBytes(), 0u);
  EXPECT_EQ(device_.boundTexture(), nullptr);
  EXPECT_EQ(device_.free(buffer), Status::kInvalidDevicePointer) << "gone with the reset";
  EXPECT_EQ(device_.freeArray(a), Status::kInvalidValue);
  EXPECT_EQ(device_.launch(&kTestKernels[0]), Status::kInvalidConfiguration) << "the pending launch went too";
  // The module stays registered: a reset releases memory and state only.
  EXPECT_EQ(device_.findFunction("fetch_points"), &kTestKernels[0]);
  EXPECT_EQ(fetch({0, 0}), std::vector<int>{0});
}

TEST_F(CpuDeviceTest, OneDeviceOfComputeCapabilityTwo) {
  int count = 0;
  EXPECT_EQ(device_.getDeviceCount(&count), Status::kSuccess);
  EXPECT_EQ(count, 1);
  kestrix::runtime::DeviceProperties props{};
  EXPECT_EQ(device_.getDeviceProperties(&props, 0), Status::kSuccess);
  EXPECT_GE(props.major, 2);
  EXPECT_NE(props.name[0], '\0');
  EXPECT_EQ(device_.getDeviceProperties(&props, 1), Status::kInvalidDevice);
  EXPECT_EQ(device_.setDevice(0), Status::kSuccess);
  EXPECT_EQ(device_.setDevice(1), Status::kInvalidDevice);
  EXPECT_EQ(device_.setDeviceFlags(kestrix::runtime::kDeviceScheduleBlockingSync), Status::kSuccess);
}

// --- Worker threads -----------------------------------------------------------

// Runs mix_pixels over a w x h texture on a device with `threads` workers.
std::vector<unsigned char> mixed(int threads, int w, int h) {
  CpuDevice device(threads);
  const auto handle = device.registerFatBinary(&kTestModule);
  device.registerFunction(handle, &kTestKernels[1]);
  std::vector<unsigned char> texture(static_cast<std::size_t>(w * 4 * h));
  std::mt19937 random(static_cast<unsigned>(w * 131 + h));
  for (unsigned char& b : texture) b = static_cast<unsigned char>(random());
  Array* a = nullptr;
  EXPECT_EQ(device.mallocArray(&a, &kByte, static_cast<std::size_t>(w * 4), static_cast<std::size_t>(h), 0),
            Status::kSuccess);
  EXPECT_EQ(
      device.memcpy2DToArray(a, 0, 0, texture.data(), static_cast<std::size_t>(w * 4), static_cast<std::size_t>(w * 4),
                             static_cast<std::size_t>(h), MemcpyKind::kHostToDevice),
      Status::kSuccess);
  EXPECT_EQ(device.bindTextureToArray(&kestrix::module::textSrc, a, &kByte), Status::kSuccess);
  void* out = nullptr;
  EXPECT_EQ(device.malloc(&out, static_cast<std::size_t>(w * h)), Status::kSuccess);
  EXPECT_TRUE(kestrix::runtime::launch(
      device, &kTestKernels[1], Index3{static_cast<unsigned>((w + 15) / 16), static_cast<unsigned>((h + 15) / 16), 1},
      Index3{16, 16, 1}, static_cast<unsigned char*>(out), w, h));
  std::vector<unsigned char> bytes(static_cast<std::size_t>(w * h));
  EXPECT_EQ(device.memcpy(bytes.data(), out, bytes.size(), MemcpyKind::kDeviceToHost), Status::kSuccess);
  device.unregisterFatBinary(handle);
  return bytes;
}

TEST(CpuDeviceThreads, OneAndManyWorkersGiveTheSameBytes) {
  const int edges[] = {1, 15, 16, 17, 31, 32, 33, 200};
  for (int w : edges) {
    for (int h : edges) {
      const std::vector<unsigned char> one = mixed(1, w, h);
      EXPECT_EQ(mixed(3, w, h), one) << w << "x" << h;
      EXPECT_EQ(mixed(8, w, h), one) << w << "x" << h;
    }
  }
}

// The module's converters too: the pool splits a real kernel's grid the same way.
TEST(CpuDeviceThreads, ModuleKernelsGiveTheSameBytes) {
  for (int size : {1, 17, 33, 64}) {
    std::vector<std::vector<unsigned char>> results;
    for (int threads : {1, 6}) {
      CpuDevice device(threads);
      kestrix::module::Registration registration(device);
      const int w = size, h = size + 2;
      std::vector<unsigned char> image(static_cast<std::size_t>(w * h * 4));
      std::mt19937 random(static_cast<unsigned>(size));
      for (unsigned char& b : image) b = static_cast<unsigned char>(random());
      void *rgb = nullptr, *yuv = nullptr;
      const std::size_t yuvBytes = static_cast<std::size_t>(w * h * 3 / 2);
      ASSERT_EQ(device.malloc(&rgb, image.size()), Status::kSuccess);
      ASSERT_EQ(device.malloc(&yuv, yuvBytes), Status::kSuccess);
      ASSERT_EQ(device.memcpy(rgb, image.data(), image.size(), MemcpyKind::kHostToDevice), Status::kSuccess);
      std::vector<unsigned char> out;
      for (const char* name : {"cuda_img_to_yuv", "cuda_img_to_nv12"}) {
        ASSERT_EQ(device.memset(yuv, 0, yuvBytes), Status::kSuccess);
        ASSERT_TRUE(kestrix::runtime::launch(
            device, device.findFunction(name),
            Index3{static_cast<unsigned>((w + 15) / 16), static_cast<unsigned>((h + 15) / 16), 1}, Index3{16, 16, 1},
            static_cast<unsigned char*>(rgb), w, h, w * 4, static_cast<unsigned char*>(yuv)));
        std::vector<unsigned char> frame(yuvBytes);
        ASSERT_EQ(device.memcpy(frame.data(), yuv, yuvBytes, MemcpyKind::kDeviceToHost), Status::kSuccess);
        out.insert(out.end(), frame.begin(), frame.end());
      }
      results.push_back(out);
    }
    EXPECT_EQ(results[0], results[1]) << size;
  }
}

// Chunks a run gave its task, in the order they started.
struct Chunks {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> taken;
  static void record(void* self, std::size_t begin, std::size_t end) {
    auto& c = *static_cast<Chunks*>(self);
    std::lock_guard<std::mutex> lock(c.mutex);
    c.taken.emplace_back(begin, end);
  }
};

// The pool's guided runs (the fused frame's bands) give every item to one
// chunk exactly once, no chunk longer than a 2 * threads-th of what was left
// when it was taken, so the last ones are single items; a fixed run after a
// guided one on the same pool keeps its own chunk size.
TEST(CpuDeviceThreads, GuidedRunsShareOutEveryItemOnceInShrinkingChunks) {
  for (const int threads : {1, 2, 5}) {
    kestrix::runtime::WorkerPool pool(threads);
    for (const std::size_t count : {1u, 2u, 7u, 40u, 1000u}) {
      Chunks guided;
      pool.run_guided(count, &Chunks::record, &guided);
      std::sort(guided.taken.begin(), guided.taken.end());
      std::size_t next = 0;
      for (const auto& [begin, end] : guided.taken) {
        EXPECT_EQ(begin, next) << threads << " threads, " << count << " items";
        EXPECT_LT(begin, end);
        const std::size_t left = count - begin;
        // The caller alone takes everything in one call.
        if (threads > 1) {
          EXPECT_LE(end - begin, std::max<std::size_t>(1, left / (2 * threads))) << begin;
        }
        next = end;
      }
      EXPECT_EQ(next, count) << threads << " threads, " << count << " items";
      if (threads > 1 && count >= 40) {
        EXPECT_EQ(guided.taken.back().second - guided.taken.back().first, 1u);
      }

      Chunks fixed;
      pool.run(count, 3, &Chunks::record, &fixed);
      std::sort(fixed.taken.begin(), fixed.taken.end());
      next = 0;
      for (const auto& [begin, end] : fixed.taken) {
        EXPECT_EQ(begin, next);
        if (threads > 1) {
          EXPECT_EQ(end, std::min(count, begin + 3)) << threads << " threads, " << count << " items";
        }
        next = end;
      }
      EXPECT_EQ(next, count);
    }
  }
}

// --- Running out of host memory ---------------------------------------------------

// The bookkeeping's own allocations can fail; the device then reports
// kMemoryAllocation and holds nothing more than before.
TEST_F(CpuDeviceTest, BookkeepingOutOfMemoryIsAStatus) {
  void* p = nullptr;
  failing_new_countdown = 1;
  const Status linear = device_.malloc(&p, 256);
  failing_new_countdown = 0;
  EXPECT_EQ(linear, Status::kMemoryAllocation);
  EXPECT_EQ(p, nullptr);

  for (int nth : {1, 2}) {  // the array record, then its tracking node
    Array* a = nullptr;
    failing_new_countdown = nth;
    const Status status = device_.mallocArray(&a, &kByte, 64, 64, 0);
    failing_new_countdown = 0;
    EXPECT_EQ(status, Status::kMemoryAllocation) << nth;
    EXPECT_EQ(a, nullptr);
  }
  EXPECT_EQ(device_.liveAllocations(), 0u);
  EXPECT_EQ(device_.liveBytes(), 0u);

  // Registration that cannot be recorded leaves the kernel unknown, and a
  // launch of it is refused rather than run.
  constexpr KernelEntry late = HostKernel<&fetch_points<HostThread>>::entry("late");
  failing_new_countdown = 1;
  device_.registerFunction(handle_, &late);
  failing_new_countdown = 0;
  EXPECT_EQ(device_.findFunction("late"), nullptr);
  ASSERT_EQ(device_.configureCall({1, 1, 1}, {1, 1, 1}, 0, nullptr), Status::kSuccess);
  EXPECT_EQ(device_.launch(&late), Status::kInvalidDeviceFunction);
}

// Through the exports: the library's own device running out of memory fails
// the frame with -1, and a runtime that throws is stopped at the export.
TEST(CpuDeviceOutOfMemory, NoExceptionLeavesAnExport) {
  cu_cleanup();
  std::vector<unsigned char> src(32 * 16 * 4, 9), dst(16 * 8 * 3 / 2);
  failing_new_countdown = 1;  // the tracking node of the first allocation
  const int result = cu_processing(1, 0, src.data(), 32, 16, 128, dst.data(), 16, 8, 0);
  failing_new_countdown = 0;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(kestrix::scaler_state().imgDstRGB, nullptr);
  EXPECT_EQ(cu_processing(1, 0, src.data(), 32, 16, 128, dst.data(), 16, 8, 0), 1);
  cu_cleanup();

  // The test device records every call in a vector, which throws when it
  // cannot grow: an exception from inside the runtime.
  kestrix::testing::ScopedTestDevice device;
  const std::vector<unsigned char> picture(4 * 16, 1);
  for (int nth = 1; nth <= 3; ++nth) {
    failing_new_countdown = nth;
    const int frame = cu_processing(1, 0, src.data(), 32, 16, 128, dst.data(), 16, 8, 0);
    failing_new_countdown = nth;
    const int overlay = cu_set_alpha(picture.data(), 4, 4, 16);
    failing_new_countdown = nth;
    cu_set_alpha_flag(1);
    cu_cleanup();
    failing_new_countdown = nth;
    const int init = cu_initialized();
    failing_new_countdown = 0;
    EXPECT_TRUE(frame == 1 || frame == -1) << nth;
    EXPECT_TRUE(overlay == 1 || overlay == 0) << nth;
    EXPECT_TRUE(init == 1 || init == -1) << nth;
  }
  device->clearCalls();
  cu_cleanup();
  EXPECT_EQ(device->liveAllocations(), 0u);
}

// A pitch past the device's array width is refused at the array, before the
// host memory for the row ends past each row's pixels (nearly the whole
// frame's size) is asked for; a valid frame's row ends are still made.
TEST(CpuDeviceOutOfMemory, APitchPastTheArrayLimitTakesNoHostMemoryForRowEnds) {
  CpuDevice device(1);
  kestrix::module::Registration registration(device);
  kestrix::runtime::install(&device);
  const int pitch = 2 * static_cast<int>(kestrix::runtime::limits::kMaxArray2DWidth);
  const std::size_t spare = static_cast<std::size_t>(pitch) - 2 * 3;
  std::vector<unsigned char> src(static_cast<std::size_t>(pitch) * 2, 0x40);
  std::vector<unsigned char> dst(8 * 4 * 3 / 2);
  largest_new = 0;
  EXPECT_EQ(cu_processing(0, 0, src.data(), 2, 2, pitch, dst.data(), 8, 4, 0), -1);
  EXPECT_LT(largest_new, spare);
  largest_new = 0;
  EXPECT_EQ(cu_processing(0, 0, src.data(), 2, 2, pitch / 4, dst.data(), 8, 4, 0), 1);
  EXPECT_GE(largest_new, 2 * (static_cast<std::size_t>(pitch / 4) - 2 * 3));
  cu_cleanup();
  kestrix::runtime::install(nullptr);
}

// A frame script whose widths change while its rows stay, through the area
// and bicubic fast paths, with each allocation of the script failed in turn.
// A plan build that fails must leave no trace: the frame that saw the failure
// returns -1 or the right bytes, and every later frame the right bytes.
TEST(CpuDeviceOutOfMemory, AFailedPlanBuildLeavesNoTrace) {
  struct Frame {
    int srcW, srcH, dstW, dstH, format;
  };
  // Each geometry twice: the second frame runs on the tables the first built.
  // Whole-quarter weights (ratios 2, 2.5, 4, 1.25 across, 2 down) make the
  // area plan build its exact-division tables, whose sizes change with the
  // columns left to the pixel path.
  std::vector<Frame> script;
  for (int dstW : {40, 32, 20, 64, 25, 50, 33, 45, 71, 17, 80, 9}) {
    script.push_back({80, 24, dstW, 12, 0});
    script.push_back({80, 24, dstW, 12, 11});
  }
  script.push_back({30, 12, 70, 31, 0});  // the bicubic plan too
  script.push_back({30, 12, 70, 31, 11});
  std::vector<unsigned char> src(80 * 24 * 4);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 37 + i / 7);
  struct Result {
    int status;
    std::vector<unsigned char> bytes;
  };
  // Runs the script on a fresh device; the nth allocation from the first
  // frame on fails (0: none). Returns the allocations made.
  auto run = [&](int nth, std::vector<Result>& results) {
    CpuDevice device(2);
    kestrix::module::Registration registration(device);
    kestrix::runtime::install(&device);
    results.clear();
    long made = 0;
    int countdown = nth;
    for (const Frame& f : script) {
      std::vector<unsigned char> dst(static_cast<std::size_t>(f.dstW * f.dstH * 3 / 2), 0xEE);
      // Only the library's allocations count and fail.
      const long before = new_calls;
      failing_new_countdown = countdown;
      const int status =
          cu_processing(1, f.format, src.data(), f.srcW, f.srcH, f.srcW * 4, dst.data(), f.dstW, f.dstH, 0);
      countdown = failing_new_countdown;
      failing_new_countdown = 0;
      made += new_calls - before;
      results.push_back(Result{status, std::move(dst)});
    }
    cu_cleanup();
    kestrix::runtime::install(nullptr);
    return made;
  };
  std::vector<Result> expected, actual;
  kestrix::runtime::set_reference_kernels(true);
  run(0, expected);
  kestrix::runtime::set_reference_kernels(false);
  for (const Result& r : expected) ASSERT_EQ(r.status, 1);
  const long allocations = run(0, actual);
  ASSERT_GT(allocations, 0);
  for (int nth = 1; nth <= allocations; ++nth) {
    run(nth, actual);
    bool failedYet = false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      const bool failed = actual[i].status != 1;
      if (failed) {
        EXPECT_FALSE(failedYet) << "allocation " << nth << ": frame " << i << " failed after an earlier one";
        EXPECT_EQ(actual[i].status, -1) << "allocation " << nth << ", frame " << i;
        failedYet = true;
        continue;
      }
      EXPECT_EQ(actual[i].bytes, expected[i].bytes) << "allocation " << nth << ", frame " << i;
    }
  }
}

}  // namespace
