// Launch mechanics of the CPU device: grid coverage, the bounds rule, argument
// passing and the configurations the device refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrix/kernels/thread.h"
#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/cpu/host_kernel.h"
#include "kestrix/runtime/kernel_abi.h"

namespace {

using kestrix::runtime::CpuDevice;
using kestrix::runtime::Index3;
using kestrix::runtime::KernelEntry;
using kestrix::runtime::ModuleImage;
using kestrix::runtime::Status;

// Counts how often each pixel of a w x h image is visited; threads outside it
// must do nothing.
template <class Ctx>
void count_pixels(const Ctx& ctx, int* counts, int w, int h) {
  const int x = kestrix::kernels::pixel_x(ctx);
  const int y = kestrix::kernels::pixel_y(ctx);
  if (x >= w || y >= h) return;
  std::atomic_ref<int>(counts[y * w + x]).fetch_add(1);
}

// Mixed argument types, to check offsets and alignment of the argument block.
template <class Ctx>
void echo_arguments(const Ctx& ctx, char c, double* out, int i, float f, double d, short s) {
  if (ctx.blockIdx.x != 0 || ctx.threadIdx.x != 0) return;
  out[0] = c;
  out[1] = i;
  out[2] = f;
  out[3] = d;
  out[4] = s;
}

using kestrix::kernels::HostThread;
using kestrix::runtime::HostKernel;
constexpr KernelEntry kCount = HostKernel<&count_pixels<HostThread>>::entry("count_pixels");
constexpr KernelEntry kEcho = HostKernel<&echo_arguments<HostThread>>::entry("echo_arguments");
constexpr KernelEntry kKernels[] = {kCount, kEcho};
const ModuleImage kModule{"launch_test", kKernels, 2};

class LaunchTest : public ::testing::TestWithParam<int> {
 protected:
  LaunchTest() : device_(GetParam()) {
    handle_ = device_.registerFatBinary(&kModule);
    for (const KernelEntry& k : kKernels) device_.registerFunction(handle_, &k);
  }
  CpuDevice device_;
  kestrix::runtime::ModuleHandle handle_;
};

TEST_P(LaunchTest, EveryPixelOnceAtBlockEdges) {
  for (int w : {1, 15, 16, 17, 31, 32, 33}) {
    for (int h : {1, 16, 17, 33}) {
      std::vector<int> counts(static_cast<size_t>(w * h) + 64, 0);  // tail catches stray writes
      const Index3 grid{static_cast<unsigned>(kestrix::kernels::blocks_for(w)),
                        static_cast<unsigned>(kestrix::kernels::blocks_for(h)), 1};
      const KernelEntry* k = device_.findFunction("count_pixels");
      ASSERT_NE(k, nullptr);
      ASSERT_TRUE(kestrix::runtime::launch(device_, k, grid, Index3{16, 16, 1}, counts.data(), w, h));
      for (int i = 0; i < w * h; ++i) ASSERT_EQ(counts[static_cast<size_t>(i)], 1) << w << "x" << h << " at " << i;
      for (size_t i = static_cast<size_t>(w * h); i < counts.size(); ++i) ASSERT_EQ(counts[i], 0);
    }
  }
}

TEST_P(LaunchTest, ArgumentsArriveInDeclarationOrder) {
  double out[5] = {};
  ASSERT_TRUE(kestrix::runtime::launch(device_, &kKernels[1], Index3{1, 1, 1}, Index3{1, 1, 1}, 'k', out, -7, 2.5f,
                                       1e100, static_cast<short>(-300)));
  EXPECT_EQ(out[0], 'k');
  EXPECT_EQ(out[1], -7);
  EXPECT_EQ(out[2], 2.5);
  EXPECT_EQ(out[3], 1e100);
  EXPECT_EQ(out[4], -300);
}

TEST_P(LaunchTest, RefusesWhatTheCudaRuntimeRefuses) {
  struct Case {
    Index3 grid, block;
  } refused[] = {
      {{0, 1, 1}, {16, 16, 1}},         {{1, 0, 1}, {16, 16, 1}},   {{1, 1, 1}, {0, 16, 1}},
      {{1, 1, 1}, {32, 33, 1}},         {{1, 65536, 1}, {1, 1, 1}}, {{1, 1, 65536}, {1, 1, 1}},
      {{2147483648u, 1, 1}, {1, 1, 1}}, {{1, 1, 1}, {1, 1, 65}},
  };
  int counts[4] = {};
  for (const Case& c : refused) {
    EXPECT_EQ(device_.configureCall(c.grid, c.block, 0, nullptr), Status::kInvalidConfiguration);
    EXPECT_FALSE(kestrix::runtime::launch(device_, &kKernels[0], c.grid, c.block, counts, 2, 2));
  }
  EXPECT_EQ(device_.configureCall({1, 1, 1}, {1024, 1, 1}, 0, nullptr), Status::kSuccess);
  EXPECT_EQ(device_.configureCall({2147483647u, 65535, 65535}, {1, 1, 1}, 0, nullptr), Status::kSuccess);
  EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], 0);
}

TEST_P(LaunchTest, UnregisteredKernelIsNotRun) {
  constexpr KernelEntry stranger = HostKernel<&count_pixels<HostThread>>::entry("stranger");
  int counts[1] = {};
  ASSERT_EQ(device_.configureCall({1, 1, 1}, {1, 1, 1}, 0, nullptr), Status::kSuccess);
  EXPECT_EQ(device_.launch(&stranger), Status::kInvalidDeviceFunction);
  EXPECT_EQ(device_.launch(&kKernels[0]), Status::kInvalidConfiguration);  // nothing configured any more
  EXPECT_EQ(counts[0], 0);
}

// The argument checks every device makes as arguments arrive, on the CPU
// device (the CUDA device's host side holds the same).
TEST_P(LaunchTest, ArgumentsOutsideTheBlockAreRefusedAsTheyArrive) {
  constexpr std::size_t kBlock = kestrix::runtime::kMaxArgumentBytes;
  int value = 7;
  EXPECT_EQ(device_.setupArgument(&value, sizeof(value), 0), Status::kInvalidConfiguration) << "nothing configured";
  ASSERT_EQ(device_.configureCall({1, 1, 1}, {1, 1, 1}, 0, nullptr), Status::kSuccess);
  const struct {
    const void* arg;
    std::size_t size, offset;
    Status status;
  } table[] = {
      {&value, 4, kBlock - 4, Status::kSuccess},      {&value, 4, kBlock - 2, Status::kInvalidValue},
      {&value, 4, kBlock + 4, Status::kInvalidValue}, {&value, SIZE_MAX, 8, Status::kInvalidValue},
      {&value, 0, 0, Status::kInvalidValue},          {nullptr, 4, 0, Status::kInvalidValue},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::to_string(row.size) + " bytes at " + std::to_string(row.offset));
    EXPECT_EQ(device_.setupArgument(row.arg, row.size, row.offset), row.status);
  }
  // Without the layout check the argument block is all the CPU device reads:
  // more arguments than a GPU entry may have are taken as they come.
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(device_.setupArgument(&value, sizeof(value), 4 * i), Status::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(Threads, LaunchTest, ::testing::Values(1, 4));

// A module kernel's launch takes exactly its body's parameter types: one
// missing, one more, or one that would be converted does not compile.
using kestrix::module::Kernel;
template <Kernel K, class... Given>
constexpr bool kLaunches = requires(kestrix::runtime::Runtime& rt, Index3 shape, Given... args) {
  kestrix::module::launch<K>(rt, shape, shape, args...);
};
static_assert(kLaunches<Kernel::kToYuv, unsigned char*, int, int, int, unsigned char*>);
static_assert(!kLaunches<Kernel::kToYuv, unsigned char*, int, int, int>);
static_assert(!kLaunches<Kernel::kToYuv, unsigned char*, int, int, int, unsigned char*, int>);
static_assert(!kLaunches<Kernel::kToYuv, unsigned char*, int, int, unsigned, unsigned char*>);
static_assert(kLaunches<Kernel::kScaleArea, int, int, unsigned char*, int, int, int, float, float, int>);
static_assert(!kLaunches<Kernel::kScaleArea, int, int, unsigned char*, int, int, int, double, float, int>);
static_assert(!kLaunches<Kernel::kScaleCubic, int, int, unsigned char*, int, int, int, float, float, int>);

}  // namespace
