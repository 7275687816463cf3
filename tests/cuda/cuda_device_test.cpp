// The CUDA device's host side, on any machine. Its own bookkeeping (launch
// set-up, argument layout, handle and range checks) refuses bad requests
// before the driver is asked; without a usable GPU every driver call fails
// with a status, and the exports on this device fail cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kestrix/debug_log.h"
#include "kestrix/kestrix.h"
#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/cuda/cuda_device.h"
#include "kestrix/runtime/cuda/device_kernels.h"

namespace {

using kestrix::runtime::make_cuda_device;
using kestrix::runtime::probe_cuda_device;
using kestrix::runtime::Runtime;
using kestrix::runtime::Index3;
using kestrix::runtime::Status;
namespace module = kestrix::module;

// Two by two blocks of 16 by 16 threads, a launch shape the device accepts, so a refusal in a test
// that uses both comes from the one thing that test changes.
const Index3 kGrid{2, 2, 1};
const Index3 kBlock{16, 16, 1};

// The count check ties the image to the Kernel enumeration first; the loop then looks up each
// entry by name, as a launch has to.
TEST(CudaDeviceKernels, EveryModuleKernelHasACompiledEntryWithItsLayout) {
  const auto& image = module::image();
  ASSERT_EQ(image.kernelCount, static_cast<std::size_t>(module::Kernel::kCount));
  for (std::size_t i = 0; i < image.kernelCount; ++i) {
    const auto& entry = image.kernels[i];
    SCOPED_TRACE(entry.name);
    // offsets holds one value more than argumentCount: the last is where the argument block ends,
    // so it can be compared with the entry's total size.
    const kestrix::runtime::DeviceKernel* kernel = kestrix::runtime::find_device_kernel(entry.name);
    ASSERT_NE(kernel, nullptr);
    EXPECT_STREQ(kernel->name, entry.name);
    EXPECT_NE(kernel->function, nullptr);
    // The host packs the block the CUDA entry will read.
    EXPECT_EQ(kernel->offsets[kernel->argumentCount], entry.argumentBytes);
  }
  // An unknown name and a null name both have to come back as null.
  EXPECT_EQ(kestrix::runtime::find_device_kernel("cuda_img_missing"), nullptr);
  EXPECT_EQ(kestrix::runtime::find_device_kernel(nullptr), nullptr);
}

// Each test gets a fresh device, so no registration or half-built launch carries over from another
// test. The device is not installed, and the tests call it directly.
class CudaDeviceBookkeeping : public ::testing::Test {
 protected:
  // Must stay declared before the reference below, which is bound by dereferencing it.
  std::unique_ptr<Runtime> owned = make_cuda_device();
  Runtime& device = *owned;
};

TEST_F(CudaDeviceBookkeeping, RegistrationMakesTheKernelsFindable) {
  EXPECT_EQ(device.findFunction("cuda_img_to_yuv"), nullptr);
  {
    // The inner scope is the test: the entries are findable while this object lives and gone once
    // its destructor has run.
    module::Registration registration(device);
    for (std::size_t i = 0; i < module::image().kernelCount; ++i) {
      const auto& entry = module::image().kernels[i];
      // Compares addresses, not contents: the device has to hand back the image's own entry.
      EXPECT_EQ(device.findFunction(entry.name), &entry) << entry.name;
    }
  }
  EXPECT_EQ(device.findFunction("cuda_img_to_yuv"), nullptr);  // unregistered with the module
}

// The cases share one device and run in order. Each launch uses up the configuration before it, so
// every new case starts with its own configureCall.
TEST_F(CudaDeviceBookkeeping, LaunchesAreRefusedBeforeTheDriverIsAsked) {
  module::Registration registration(device);
  const auto* toYuv = device.findFunction("cuda_img_to_yuv");
  ASSERT_NE(toYuv, nullptr);
  int value = 7;

  EXPECT_EQ(device.launch(toYuv), Status::kInvalidConfiguration);  // nothing configured
  EXPECT_EQ(device.setupArgument(&value, sizeof(value), 0), Status::kInvalidConfiguration);

  // Any non-null stream is refused, so the address of a local is enough to stand for one.
  int stream = 0;
  EXPECT_EQ(device.configureCall(kGrid, kBlock, 0, &stream), Status::kInvalidValue);
  // A zero extent on one axis, first of the grid and then of the block, is a bad configuration and
  // not a bad value.
  EXPECT_EQ(device.configureCall({0, 1, 1}, kBlock, 0, nullptr), Status::kInvalidConfiguration);
  EXPECT_EQ(device.configureCall(kGrid, {16, 0, 1}, 0, nullptr), Status::kInvalidConfiguration);

  // An entry the device never registered.
  const auto stranger = module::image().kernels[0];
  // stranger is a copy with the same contents as a registered entry but another address, so the
  // refusal shows that the device knows entries by address.
  ASSERT_EQ(device.configureCall(kGrid, kBlock, 0, nullptr), Status::kSuccess);
  EXPECT_EQ(device.launch(&stranger), Status::kInvalidDeviceFunction);

  // Arguments that do not match the entry's parameters: too few, and one at
  // the wrong offset. The driver would read past them.
  ASSERT_EQ(device.configureCall(kGrid, kBlock, 0, nullptr), Status::kSuccess);
  ASSERT_EQ(device.setupArgument(&value, sizeof(value), 0), Status::kSuccess);
  EXPECT_EQ(device.launch(toYuv), Status::kInvalidValue);

  const kestrix::runtime::DeviceKernel* kernel = kestrix::runtime::find_device_kernel("cuda_img_to_yuv");
  ASSERT_NE(kernel, nullptr);
  ASSERT_EQ(device.configureCall(kGrid, kBlock, 0, nullptr), Status::kSuccess);
  // Only argument 1 is moved, by four bytes. setupArgument accepts it because it has no entry to
  // compare with yet; the mismatch can only show at the launch.
  for (std::size_t i = 0; i < kernel->argumentCount; ++i) {
    const std::size_t offset = i == 1 ? kernel->offsets[i] + 4 : kernel->offsets[i];
    ASSERT_EQ(device.setupArgument(&value, sizeof(value), offset), Status::kSuccess);
  }
  EXPECT_EQ(device.launch(toYuv), Status::kInvalidValue);

  // A launch consumes its configuration, refused or not.
  EXPECT_EQ(device.launch(toYuv), Status::kInvalidConfiguration);
  // Arguments beyond the block are refused as they arrive.
  ASSERT_EQ(device.configureCall(kGrid, kBlock, 0, nullptr), Status::kSuccess);
  // Four bytes starting two before the limit end two bytes past it, so the range check has to
  // count the size as well as the offset.
  EXPECT_EQ(device.setupArgument(&value, sizeof(value), kestrix::runtime::kMaxArgumentBytes - 2),
            Status::kInvalidValue);
  EXPECT_EQ(device.setupArgument(nullptr, sizeof(value), 0), Status::kInvalidValue);
}

// One host buffer plays every kind of foreign object. The device has to look each pointer up among
// its own before using it.
TEST_F(CudaDeviceBookkeeping, ForeignPointersAndHandlesAreRefused) {
  unsigned char host[64] = {};
  EXPECT_EQ(device.memset(host, 0, sizeof(host)), Status::kInvalidValue);
  // Both 16-byte halves of the copy lie within the 64-byte buffer, so what is wrong in each
  // direction is only that the device side is not device memory.
  EXPECT_EQ(device.memcpy(host, host + 32, 16, kestrix::runtime::MemcpyKind::kHostToDevice), Status::kInvalidValue);
  EXPECT_EQ(device.memcpy(host, host + 32, 16, kestrix::runtime::MemcpyKind::kDeviceToHost), Status::kInvalidValue);
  EXPECT_EQ(device.free(host), Status::kInvalidDevicePointer);

  // The cast forges a handle; the bytes behind it are zeros and not an array, so a device that
  // read them before checking would work on nonsense.
  auto* notAnArray = reinterpret_cast<kestrix::runtime::Array*>(host);
  const auto channel = device.createChannelDesc(8, 0, 0, 0, kestrix::runtime::ChannelFormatKind::kUnsigned);
  EXPECT_EQ(device.freeArray(notAnArray), Status::kInvalidValue);
  // Two rows of 8 bytes fit the host buffer and the pitch equals the width, which leaves the array
  // handle as the only fault.
  EXPECT_EQ(device.memcpy2DToArray(notAnArray, 0, 0, host, 8, 8, 2, kestrix::runtime::MemcpyKind::kHostToDevice),
            Status::kInvalidValue);
  EXPECT_EQ(device.bindTextureToArray(&module::textSrc, notAnArray, &channel), Status::kInvalidValue);
  EXPECT_EQ(device.unbindTexture(&module::textSrc), Status::kSuccess);  // nothing bound

  // Starts non-null so the check below proves that a refused mallocArray clears the output. The
  // 12-bit channel is what gets it refused.
  kestrix::runtime::Array* array = notAnArray;
  const kestrix::runtime::ChannelDesc odd{12, 0, 0, 0, kestrix::runtime::ChannelFormatKind::kUnsigned};
  EXPECT_EQ(device.mallocArray(&array, &odd, 16, 16, 0), Status::kInvalidChannelDescriptor);
  EXPECT_EQ(array, nullptr);
  // Also starts non-null: a request for zero bytes succeeds and must still store null.
  void* none = host;
  EXPECT_EQ(device.malloc(&none, 0), Status::kSuccess);
  EXPECT_EQ(none, nullptr);
}

// What the library does on a machine whose CUDA runtime finds no usable GPU.
class CudaDeviceWithoutGpu : public ::testing::Test {
 protected:
  // The debug sink is a plain function pointer without a context argument, so the list has to be
  // static. It outlives each test, which is why SetUp clears it.
  static std::vector<std::string>& messages() {
    static std::vector<std::string> list;
    return list;
  }
  static void capture(const char* text) { messages().emplace_back(text); }

  void SetUp() override {
    // A skip here returns before anything is installed and the test body does not run. TearDown
    // still does, and only sets null again.
    if (ok(probe_cuda_device(nullptr, 0))) GTEST_SKIP() << "a usable GPU is present";
    messages().clear();
    kestrix::set_debug_sink(&capture);
    // The cu_ exports take no device argument; they work on the installed one.
    kestrix::runtime::install(&device);
  }
  void TearDown() override {
    // The fixture owns the device and destroys it after this, so leaving it installed would leave
    // a dangling pointer behind.
    kestrix::runtime::install(nullptr);
    kestrix::set_debug_sink(nullptr);
  }

  std::unique_ptr<Runtime> owned = make_cuda_device();
  Runtime& device = *owned;
};

// Only "not success" is checked, because the exact status depends on why this machine has no
// usable GPU.
TEST_F(CudaDeviceWithoutGpu, DriverCallsFailWithAStatus) {
  int count = 5;
  EXPECT_NE(device.getDeviceCount(&count), Status::kSuccess);
  // Points at a real object first, so the null check shows that the failed call cleared it.
  void* p = &count;
  EXPECT_NE(device.malloc(&p, 1024), Status::kSuccess);
  EXPECT_EQ(p, nullptr);
  kestrix::runtime::Array* array = nullptr;
  const auto channel = device.createChannelDesc(8, 0, 0, 0, kestrix::runtime::ChannelFormatKind::kUnsigned);
  EXPECT_NE(device.mallocArray(&array, &channel, 64, 16, 0), Status::kSuccess);
  EXPECT_EQ(array, nullptr);
  EXPECT_NE(device.setDevice(0), Status::kSuccess);
}

TEST_F(CudaDeviceWithoutGpu, ExportsFailCleanly) {
  EXPECT_EQ(cu_initialized(), -1);
  EXPECT_EQ(messages(), std::vector<std::string>{"cuda_check_device() error!"});

  // A 32 by 16 source with four bytes a pixel, and 32 * 16 * 3 / 2 = 768 output bytes filled with
  // a pattern that would give away any write.
  std::vector<unsigned char> src(32 * 16 * 4, 100), dst(32 * 16 * 3 / 2, 0xA5);
  EXPECT_EQ(cu_processing(1, KESTRIX_FORMAT_I420, src.data(), 32, 16, 32 * 4, dst.data(), 32, 16, 0), -1);
  EXPECT_EQ(dst, std::vector<unsigned char>(dst.size(), 0xA5));
  // This export reports failure as 0, where cu_processing uses -1. The overlay's stride is 8
  // pixels of four bytes.
  EXPECT_EQ(cu_set_alpha(src.data(), 8, 8, 32), 0);
  // Neither call returns a status to check here; they have to get through without a working device
  // and without adding a message.
  cu_set_alpha_flag(1);
  cu_cleanup();
  EXPECT_EQ(messages().size(), 1u);  // only the set-up writes messages
}

// On a machine with a GPU that can run the module: frames through the CUDA
// device give the CPU device's bytes. Elsewhere this says why it did not run.
TEST(CudaDeviceOnAGpu, FramesGiveTheCpuDeviceBytes) {
  char why[512] = "";
  if (!ok(probe_cuda_device(why, sizeof(why)))) GTEST_SKIP() << "skipped: no GPU that can run the kernels (" << why << ")";
  // The cases mix a negative height, odd sizes, scaling up and down, and padded rows. Rows with
  // alpha 1 have room for four bytes a pixel, the others for three: 641 * 3 = 1923 in a stride of
  // 1925, and 33 * 4 = 132 in 140.
  struct Frame {
    int alpha, format, srcW, srcH, stride, dstW, dstH;
  } frames[] = {{1, 0, 1280, -720, 5120, 640, 360}, {0, 11, 641, 359, 1925, 1280, 720}, {1, 0, 33, 17, 140, 31, 33},
                {0, 0, 1920, 1080, 5760, 1280, 1080}, {1, 11, 640, 480, 2560, 1280, 240}};
  std::unique_ptr<Runtime> cuda = make_cuda_device();
  kestrix::runtime::CpuDevice cpu;
  std::vector<unsigned char> overlay(100 * 50 * 4);
  // Every fourth byte is 200 and the rest run through 0 to 149, so byte 3 is 200, byte 150 is 0
  // and byte 151 is 200 again.
  for (std::size_t i = 0; i < overlay.size(); ++i) overlay[i] = static_cast<unsigned char>(i % 4 == 3 ? 200 : i % 150);
  for (const Frame& f : frames) {
    SCOPED_TRACE(std::to_string(f.srcW) + "x" + std::to_string(f.srcH) + " -> " + std::to_string(f.dstW) + "x" +
                 std::to_string(f.dstH));
    // The sign of the height is not part of the size: -720 still needs 720 rows of source.
    const int rows = f.srcH < 0 ? -f.srcH : f.srcH;
    std::vector<unsigned char> src(static_cast<std::size_t>(f.stride) * rows);
    // A fixed scrambled pattern, the same on every run and for both devices: byte 0 is 0 and byte
    // 1 is 187.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    std::vector<unsigned char> out[2];
    kestrix::runtime::Runtime* devices[2] = {cuda.get(), &cpu};
    for (int d = 0; d < 2; ++d) {
      // Must come before the Registration, which is given no device and so depends on the
      // installed one.
      kestrix::runtime::install(devices[d]);
      kestrix::module::Registration registration;
      ASSERT_EQ(cu_initialized(), 1);
      ASSERT_EQ(cu_set_alpha(overlay.data(), 100, 50, 400), 1);
      cu_set_alpha_flag(1);
      // Both outputs start at zero, so a byte that neither device writes compares equal. The 31 by
      // 33 case gets 1023 * 3 / 2 = 1534 bytes.
      out[d].assign(static_cast<std::size_t>(f.dstW) * f.dstH * 3 / 2, 0);
      EXPECT_EQ(cu_processing(f.alpha, f.format, src.data(), f.srcW, f.srcH, f.stride, out[d].data(), f.dstW, f.dstH,
                              0),
                1);
      // Flag and set-up are put back so the second device starts from the same state as the first.
      cu_set_alpha_flag(0);
      cu_cleanup();
      kestrix::runtime::install(nullptr);
    }
    // A plain == keeps a mismatch from printing two whole frames, which EXPECT_EQ on the vectors
    // would do.
    EXPECT_TRUE(out[0] == out[1]) << "the GPU's bytes differ from the CPU device's";
  }
}

}  // namespace
