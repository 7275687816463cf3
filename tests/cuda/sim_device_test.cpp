// The CUDA device over the simulated GPU, one operation at a time: statuses
// that keep the runtime's meaning, the same limits as the CPU device, and the
// interpreter's own rules (instructions it refuses, PTX arithmetic, texture
// sampling).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/cuda/cuda_device.h"
#include "kestrix/runtime/device_limits.h"
#include "kestrix/runtime/kernel_abi.h"
#include "tests/cuda/sim/abi.h"
#include "tests/cuda/sim/ptx.h"
#include "tests/cuda/sim/sim.h"

extern "C" {
// The declarations are written out with the simulator's own types from abi.h. C linkage carries no
// parameter types in the symbol name, so the linker would accept a signature that differs from the
// definition; keep the two in step by hand.
ksim::abi::Error cudaMalloc(void** p, std::size_t size);
ksim::abi::Error cudaFree(void* p);
ksim::abi::Error cudaMemcpy(void* dst, const void* src, std::size_t count, ksim::abi::MemcpyKind kind);
ksim::abi::Error cudaMallocArray(void** array, const ksim::abi::ChannelFormatDesc* desc, std::size_t width,
                                 std::size_t height, unsigned flags);
ksim::abi::Error cudaFreeArray(void* array);
ksim::abi::Error cudaMemcpy2DToArray(void* dst, std::size_t wOffset, std::size_t hOffset, const void* src,
                                     std::size_t spitch, std::size_t width, std::size_t height,
                                     ksim::abi::MemcpyKind kind);
ksim::abi::Error cudaCreateTextureObject(ksim::abi::TextureObject* object, const ksim::abi::ResourceDesc* res,
                                         const ksim::abi::TextureDesc* tex, const void* view);
ksim::abi::Error cudaGetLastError();
ksim::abi::Error cudaPeekAtLastError();
}

namespace {

using kestrix::runtime::Array;
using kestrix::runtime::ChannelDesc;
using kestrix::runtime::ChannelFormatKind;
using kestrix::runtime::CpuDevice;
using kestrix::runtime::Index3;
using kestrix::runtime::launch;
using kestrix::runtime::probe_cuda_device;
using kestrix::runtime::Status;
namespace lim = kestrix::runtime::limits;
namespace module = kestrix::module;

// One unsigned 8-bit channel, so a texel is one byte and an array's width in texels is also its
// width in bytes.
const ChannelDesc kByte{8, 0, 0, 0, ChannelFormatKind::kUnsigned};

// Holds one CUDA device for each test. The simulator's state is shared by the whole process, so
// every test starts from a fresh machine with one default GPU, and a sticky fault or an injected
// failure cannot reach the next test.
class SimDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ksim::reset({ksim::DeviceSpec{}});
    // A fatal failure in the set-up makes GoogleTest skip the test body, so no test runs without a
    // current device.
    ASSERT_EQ(device.setDevice(0), Status::kSuccess);
  }
  // Must stay declared before `device`: members are initialised in declaration order, and the
  // reference is bound to what this pointer owns.
  std::unique_ptr<kestrix::runtime::Runtime> owned = kestrix::runtime::make_cuda_device();
  kestrix::runtime::Runtime& device = *owned;
};

TEST_F(SimDevice, RuntimeErrorsKeepTheirMeaning) {
  // Several codes may share one status (209 and 218 both mean that there is no kernel image), and
  // 12345 checks that a code outside the mapping becomes kUnknown instead of passing for success.
  const struct {
    int error;
    Status status;
  } table[] = {
      {34, Status::kNoDriver},           {35, Status::kInsufficientDriver}, {46, Status::kDevicesUnavailable},
      {100, Status::kNoDevice},          {209, Status::kNoKernelImage},     {218, Status::kNoKernelImage},
      {2, Status::kMemoryAllocation},    {700, Status::kIllegalAddress},    {716, Status::kMisalignedAddress},
      {719, Status::kLaunchFailure},     {701, Status::kLaunchOutOfResources}, {3, Status::kInitialization},
      {12345, Status::kUnknown},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.error);
    // An injected failure only returns its code and leaves no sticky fault, so the row after 700
    // still gets its own status rather than kIllegalAddress.
    ksim::fail_call("cudaMalloc", 1, row.error);
    // Starts as a non-null value, so the check below proves that the failed malloc cleared the
    // pointer and did not merely leave it alone.
    void* p = &p;
    EXPECT_EQ(device.malloc(&p, 64), row.status);
    EXPECT_EQ(p, nullptr);
  }
}

TEST_F(SimDevice, ProbeNamesTheRuntimeError) {
  char why[256] = "";
  ksim::DeviceSpec noImage;
  noImage.runsModule = false;
  ksim::reset({noImage});
  EXPECT_EQ(probe_cuda_device(why, sizeof(why)), Status::kNoKernelImage);
  // With a start position of 0, rfind can match only at index 0, which makes this a prefix test:
  // the error's name comes first and the wording after it stays free.
  EXPECT_EQ(std::string(why).rfind("cudaErrorNoKernelImageForDevice: ", 0), 0u) << why;
  // An empty list means a machine with no devices. Calling reset() without an argument would give
  // one default GPU instead.
  ksim::reset({});
  EXPECT_EQ(probe_cuda_device(why, sizeof(why)), Status::kNoDevice);
  EXPECT_EQ(std::string(why).rfind("cudaErrorNoDevice: ", 0), 0u) << why;
  ksim::reset({ksim::DeviceSpec{}});
  EXPECT_EQ(probe_cuda_device(why, sizeof(why)), Status::kSuccess);
}

// A device that cannot run the module fails its properties, so the set-up's
// loop over the devices passes it over.
TEST_F(SimDevice, ADeviceWithoutCodeForItHasNoProperties) {
  ksim::DeviceSpec noImage;
  noImage.runsModule = false;
  // The unusable GPU comes first, so success on device 1 shows that the failure on device 0 does
  // not carry over to later queries.
  ksim::reset({noImage, ksim::DeviceSpec{}});
  kestrix::runtime::DeviceProperties props;
  EXPECT_EQ(device.getDeviceProperties(&props, 0), Status::kNoKernelImage);
  ASSERT_EQ(device.getDeviceProperties(&props, 1), Status::kSuccess);
  EXPECT_EQ(props.major, 7);
  EXPECT_EQ(props.minor, 5);
}

// The same sizes pass or fail on both devices: the limits are those of the
// oldest GPU the build carries code for, and the simulated one is such a GPU.
TEST_F(SimDevice, BothDevicesAcceptTheSameArraysAndLaunches) {
  CpuDevice cpu(1);
  // Each limit is tried at its last accepted value and one past it. A height of 0 asks for a
  // one-dimensional array, which has its own width limit, while a width of 0 is refused.
  const struct {
    std::size_t width, height;
    bool accepted;
  } arrays[] = {
      {lim::kMaxArray2DWidth, 2, true},        {lim::kMaxArray2DWidth + 1, 2, false},
      {1, lim::kMaxArray2DHeight, true},       {1, lim::kMaxArray2DHeight + 1, false},
      {lim::kMaxArray1DWidth, 0, true},        {lim::kMaxArray1DWidth + 1, 0, false},
      {0, 4, false},
  };
  for (const auto& a : arrays) {
    SCOPED_TRACE(std::to_string(a.width) + " x " + std::to_string(a.height));
    Array* onGpu = nullptr;
    Array* onCpu = nullptr;
    const Status gpuStatus = device.mallocArray(&onGpu, &kByte, a.width, a.height, 0);
    EXPECT_EQ(gpuStatus == Status::kSuccess, a.accepted);
    // Compares the statuses themselves, not just acceptance, so both devices must also give the
    // same reason for a refusal.
    EXPECT_EQ(gpuStatus, cpu.mallocArray(&onCpu, &kByte, a.width, a.height, 0));
    device.freeArray(onGpu);
    cpu.freeArray(onCpu);
  }
  module::Registration onGpu(device);
  module::Registration onCpu(cpu);
  // A block is limited by its product as well as by each side: 32 x 33 x 1 is 1056 threads, over
  // 1024, though both sides are small. The last row has 3 x 2 blocks of 256 threads, 1536 in all,
  // and passes because the thread limit applies to one block and not to the launch.
  const struct {
    Index3 grid, block;
    bool accepted;
  } launches[] = {
      {{1, 1, 1}, {1024, 1, 1}, true},   {{1, 1, 1}, {1025, 1, 1}, false}, {{1, 1, 1}, {32, 33, 1}, false},
      {{1, 1, 1}, {1, 1, 64}, true},     {{1, 1, 1}, {1, 1, 65}, false},   {{1, 65535, 1}, {1, 1, 1}, true},
      {{1, 65536, 1}, {1, 1, 1}, false}, {{1, 1, 65536}, {1, 1, 1}, false}, {{3, 2, 1}, {16, 16, 1}, true},
  };
  for (const auto& l : launches) {
    SCOPED_TRACE(std::to_string(l.grid.y) + " rows of blocks " + std::to_string(l.block.x) + "x" +
                 std::to_string(l.block.y) + "x" + std::to_string(l.block.z));
    // A 0 x 0 image: every thread leaves at once.
    unsigned char* none = nullptr;
    const bool gpuRan = launch(device, device.findFunction("cuda_img_to_yuv"), l.grid, l.block, none, 0, 0, 0, none);
    const bool cpuRan = launch(cpu, cpu.findFunction("cuda_img_to_yuv"), l.grid, l.block, none, 0, 0, 0, none);
    EXPECT_EQ(gpuRan, l.accepted);
    EXPECT_EQ(gpuRan, cpuRan);
    // Checked after refused launches too: a refusal is reported by the launch itself and must
    // leave no error behind for the next call.
    EXPECT_EQ(device.threadSynchronize(), Status::kSuccess);
  }
}

// A kernel that writes outside its buffer faults at the next call, and the
// error stays until the reset.
TEST_F(SimDevice, AnOutOfBoundsStoreIsAStickyIllegalAddress) {
  module::Registration registration(device);
  void* small = nullptr;
  ASSERT_EQ(device.malloc(&small, 16), Status::kSuccess);
  auto* bytes = static_cast<unsigned char*>(small);
  // A 16 x 16 image converted into a 16-byte output frame.
  ASSERT_TRUE(launch(device, device.findFunction("cuda_img_to_yuv"), Index3{1, 1, 1}, Index3{16, 16, 1},
                     bytes, 1, 1, 4, bytes));
  EXPECT_EQ(device.threadSynchronize(), Status::kSuccess) << "a 1 x 1 image stays inside";
  // The launch is accepted, as the fault arises only while the kernel runs. With 16 rows of 64
  // bytes the source spans 1024 bytes, but the buffer holds 16, so the second row already starts
  // outside it.
  ASSERT_TRUE(launch(device, device.findFunction("cuda_img_to_yuv"), Index3{1, 1, 1}, Index3{16, 16, 1},
                     bytes, 16, 16, 64, bytes));
  EXPECT_EQ(device.threadSynchronize(), Status::kIllegalAddress);
  // Pins both the kernel and the instruction: the access that faults is a 32-bit load, made before
  // anything is stored out of bounds.
  EXPECT_NE(ksim::last_refusal().find("cuda_img_to_yuv: ld.global.u32"), std::string::npos) << ksim::last_refusal();
  void* more = nullptr;
  // This request is valid in itself; it fails only because the earlier fault is still pending on
  // the device.
  EXPECT_EQ(device.malloc(&more, 16), Status::kIllegalAddress);
  // The reset also discards the device's allocations, so `small` must not be freed after it. Only
  // `more`, allocated later, is.
  EXPECT_EQ(device.deviceReset(), Status::kSuccess);
  EXPECT_EQ(device.malloc(&more, 16), Status::kSuccess);
  device.free(more);
}

// The stand-in's own checks, as the runtime makes them, and its errors: a
// refused call is the last error until read; nothing is sticky but a fault.
TEST(SimRuntime, RefusesWhatTheRuntimeRefuses) {
  namespace abi = ksim::abi;
  // This test does not use the fixture, so it has to set up its own machine.
  ksim::reset({ksim::DeviceSpec{}});
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 64), abi::kSuccess);
  unsigned char host[256] = {};
  // Bytes 60 to 67 of a 64-byte allocation: the start is valid, but the end is 4 bytes past it, so
  // the check must cover the whole range.
  EXPECT_EQ(cudaMemcpy(static_cast<unsigned char*>(p) + 60, host, 8, abi::kHostToDevice), abi::kInvalidValue);
  EXPECT_EQ(cudaPeekAtLastError(), abi::kInvalidValue);
  EXPECT_EQ(cudaGetLastError(), abi::kInvalidValue);
  EXPECT_EQ(cudaGetLastError(), abi::kSuccess) << "read once, the error is gone";
  // Kind 3 is device to device in the CUDA API, which does not fit a destination in host memory.
  EXPECT_EQ(cudaMemcpy(host, p, 64, static_cast<abi::MemcpyKind>(3)), abi::kInvalidMemcpyDirection);
  EXPECT_EQ(cudaFree(host), abi::kInvalidValue);
  EXPECT_EQ(cudaFree(p), abi::kSuccess);
  EXPECT_EQ(cudaFree(p), abi::kInvalidValue) << "freed twice";

  const abi::ChannelFormatDesc byte{8, 0, 0, 0, abi::kUnsigned};
  // Channels are 8, 16 or 32 bits wide, so 12 is refused whatever the size of the array.
  const abi::ChannelFormatDesc odd{12, 0, 0, 0, abi::kUnsigned};
  void* array = nullptr;
  EXPECT_EQ(cudaMallocArray(&array, &odd, 16, 16, 0), abi::kInvalidChannelDescriptor);
  EXPECT_EQ(cudaMallocArray(&array, &byte, 131073, 4, 0), abi::kInvalidValue);
  EXPECT_EQ(cudaMallocArray(&array, &byte, 4, 65537, 0), abi::kInvalidValue);
  ASSERT_EQ(cudaMallocArray(&array, &byte, 16, 4, 0), abi::kSuccess);
  // The pitch is the distance between source rows; at 8 bytes it is shorter than the 16 bytes
  // copied from each row.
  EXPECT_EQ(cudaMemcpy2DToArray(array, 0, 0, host, 8, 16, 4, abi::kHostToDevice), abi::kInvalidPitchValue);
  // The offset counts towards the bounds: 4 + 16 = 20 bytes in a 16-byte row here, and 1 + 4 = 5
  // rows in an array of 4 on the next call.
  EXPECT_EQ(cudaMemcpy2DToArray(array, 4, 0, host, 16, 16, 4, abi::kHostToDevice), abi::kInvalidValue);
  EXPECT_EQ(cudaMemcpy2DToArray(array, 0, 1, host, 16, 16, 4, abi::kHostToDevice), abi::kInvalidValue);
  EXPECT_EQ(cudaMemcpy2DToArray(array, 0, 0, host, 16, 16, 4, abi::kDeviceToHost), abi::kInvalidMemcpyDirection);
  EXPECT_EQ(cudaMemcpy2DToArray(host, 0, 0, host, 16, 16, 4, abi::kHostToDevice), abi::kInvalidResourceHandle);
  EXPECT_EQ(cudaMemcpy2DToArray(array, 0, 0, host, 16, 16, 4, abi::kHostToDevice), abi::kSuccess);

  abi::ResourceDesc res{};
  res.resType = abi::kResourceArray;
  res.array = array;
  // Zero-initialised, so the read mode is the element type and texels come back as integers.
  // Linear filtering needs a floating-point result, hence the first refusal.
  abi::TextureDesc tex{};
  tex.addressMode[0] = tex.addressMode[1] = tex.addressMode[2] = abi::kClamp;
  tex.filterMode = abi::kLinear;
  abi::TextureObject object = 0;
  EXPECT_EQ(cudaCreateTextureObject(&object, &res, &tex, nullptr), abi::kInvalidValue) << "integer texels, filtered";
  // The filter is made valid before the array handle is spoilt, so each refusal has a single
  // cause.
  tex.filterMode = abi::kPoint;
  res.array = host;
  EXPECT_EQ(cudaCreateTextureObject(&object, &res, &tex, nullptr), abi::kInvalidResourceHandle);
  EXPECT_EQ(cudaFreeArray(array), abi::kSuccess);
  EXPECT_EQ(cudaFreeArray(array), abi::kInvalidResourceHandle);
  // Also shows that the refused allocations and texture creations above left no object behind.
  EXPECT_EQ(ksim::live_objects(), 0u);
}

// --- The interpreter ----------------------------------------------------------------

std::string kernel_text(const std::string& body, const std::string& regs = "") {
  // Wraps a body in a complete one-kernel module named t. On entry to the body, %rd1 holds the
  // output address, %r1 to %r3 the three arguments, and %f1 to %f3 the same bits as floats. The
  // register counts are exclusive: %r<8> declares %r0 to %r7. `regs` goes in ahead of the first
  // instruction, where declarations belong.
  return ".version 9.0\n.target sm_75\n.address_size 64\n\n.visible .entry t(\n\t.param .u64 t_param_0,\n"
         "\t.param .u32 t_param_1,\n\t.param .u32 t_param_2,\n\t.param .u32 t_param_3\n)\n{\n"
         "\t.reg .pred %p<4>;\n\t.reg .b32 %r<8>;\n\t.reg .f32 %f<8>;\n\t.reg .b64 %rd<4>;\n" +
         regs + "\tld.param.u64 %rd1, [t_param_0];\n\tld.param.u32 %r1, [t_param_1];\n"
                "\tld.param.u32 %r2, [t_param_2];\n\tld.param.u32 %r3, [t_param_3];\n"
                "\tmov.b32 %f1, %r1;\n\tmov.b32 %f2, %r2;\n\tmov.b32 %f3, %r3;\n" +
         body + "\tret;\n}\n";
}

// The interpreter's view of memory for these tests: a single range of host memory and at most one
// texture. It owns neither, so both must outlive the run.
class HostMemory final : public ksim::ptx::Device {
 public:
  HostMemory(const void* p, std::size_t n, const ksim::ptx::Texture* t = nullptr)
      : at_(reinterpret_cast<std::uintptr_t>(p)), n_(n), texture_(t) {}
  // The lower bound is tested first because the subtraction is unsigned and would wrap for an
  // address below the range. With a 4-byte range, a 4-byte access at offset 2 gives 2 + 4 = 6 and
  // is refused.
  bool global(std::uint64_t a, std::size_t bytes) override { return a >= at_ && a - at_ + bytes <= n_; }
  // Handle 1 is a convention shared with the texture test's PTX, which builds the same number.
  const ksim::ptx::Texture* texture(std::uint64_t object) override { return object == 1 ? texture_ : nullptr; }

 private:
  std::uintptr_t at_;
  std::size_t n_;
  const ksim::ptx::Texture* texture_;
};

std::uint32_t bits(float f) {
  std::uint32_t b;
  // Copies the representation instead of converting the value, so 1.0f gives 0x3F800000, and NaN
  // payloads and the sign of zero are kept.
  std::memcpy(&b, &f, 4);
  return b;
}

std::uint32_t run_one(const std::string& body, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                      const ksim::ptx::Texture* texture = nullptr) {
  std::string error;
  const auto m = ksim::ptx::Module::parse(kernel_text(body), &error);
  EXPECT_NE(m, nullptr) << error;
  // ASSERT macros work only in functions returning void, so the failure is recorded above and the
  // null module is left here by hand.
  if (m == nullptr) return 0;
  // A recognisable filler: if it comes back, the body never stored through %rd1.
  std::uint32_t out = 0xDEADBEEF;
  // Matches the parameter list in kernel_text: a 64-bit address at offset 0, then three 32-bit
  // words at 8, 12 and 16, 20 bytes in all. Changing one means changing the other.
  unsigned char params[20];
  const std::uint64_t address = reinterpret_cast<std::uintptr_t>(&out);
  std::memcpy(params, &address, 8);
  std::memcpy(params + 8, &a, 4);
  std::memcpy(params + 12, &b, 4);
  std::memcpy(params + 16, &c, 4);
  HostMemory memory(&out, sizeof(out), texture);
  std::string where;
  // One block of one thread, so exactly one execution of the body produces the result.
  EXPECT_EQ(m->run(*m->kernel("t"), {1, 1, 1}, {1, 1, 1}, params, memory, &where), ksim::ptx::Fault::kNone) << where;
  return out;
}

// Refusal happens at parse time and rejects the whole module, so no kernel runs up to an
// instruction the interpreter lacks. The full name counts, qualifiers and type included:
// add.rn.f32 runs while add.ftz.f32 is refused.
TEST(PtxInterpreter, RefusesAnyOtherInstructionByName) {
  const struct {
    const char* line;
    const char* refused;
  } table[] = {
      {"\tsin.approx.f32 %f4, %f1;\n", "unsupported PTX instruction 'sin.approx.f32'"},
      {"\tadd.ftz.f32 %f4, %f1, %f2;\n", "unsupported PTX instruction 'add.ftz.f32'"},
      {"\tdiv.approx.f32 %f4, %f1, %f2;\n", "unsupported PTX instruction 'div.approx.f32'"},
      {"\tbar.sync 0;\n", "unsupported PTX instruction 'bar.sync'"},
      {"\tatom.global.add.u32 %r4, [%rd1], 1;\n", "unsupported PTX instruction 'atom.global.add.u32'"},
      {"\tld.global.f32 %f4, [%rd1];\n", "unsupported PTX instruction 'ld.global.f32'"},
      {"\t.shared .align 4 .b8 s[64];\n", "unsupported PTX directive '.shared'"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.line);
    std::string error;
    EXPECT_EQ(ksim::ptx::Module::parse(kernel_text(row.line), &error), nullptr);
    EXPECT_NE(error.find(row.refused), std::string::npos) << error;
  }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// In the first two rows the exact product (1 + 2^-23)(1 - 2^-23) is 1 - 2^-46. A fused operation
// subtracts 1 from that and keeps -2^-46; a separate multiply first rounds the product to 1, so
// the sum is 0.
TEST(PtxInterpreter, ArithmeticFollowsThePtxRules) {
  const struct {
    const char* name;
    // Each body leaves its result in %r4. Several rows cover what plain C++ leaves undefined:
    // shifts by 32 or more, and converting NaN or 3e9 to a 32-bit int.
    const char* body;
    // Everything is compared as raw bits, which tells -0 from +0 and one NaN from another.
    // 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one, 16777216;
    // 0x10000 * 0x10000 is 2^32, whose low word is 0, so adding 5 gives 5.
    std::uint32_t a, b, c, expected;
  } table[] = {
      // One rounding for fma, two for a multiply and an add.
      {"fma.rn.f32 rounds once", "\tfma.rn.f32 %f4, %f1, %f2, %f3;\n\tmov.b32 %r4, %f4;\n", bits(1.0f + 0x1p-23f),
       bits(1.0f - 0x1p-23f), bits(-1.0f), bits(-0x1p-46f)},
      {"mul.rn then add.rn round twice", "\tmul.rn.f32 %f4, %f1, %f2;\n\tadd.rn.f32 %f4, %f4, %f3;\n\tmov.b32 %r4, %f4;\n",
       bits(1.0f + 0x1p-23f), bits(1.0f - 0x1p-23f), bits(-1.0f), bits(0.0f)},
      {"div.rn.f32 is IEEE division", "\tdiv.rn.f32 %f4, %f1, %f2;\n\tmov.b32 %r4, %f4;\n", bits(1.0f), bits(3.0f), 0,
       bits(1.0f / 3.0f)},
      {"cvt.rzi.s32.f32 truncates", "\tcvt.rzi.s32.f32 %r4, %f1;\n", bits(-2.75f), 0, 0, static_cast<std::uint32_t>(-2)},
      {"cvt.rzi.s32.f32 saturates", "\tcvt.rzi.s32.f32 %r4, %f1;\n", bits(3e9f), 0, 0, 0x7FFFFFFFu},
      {"cvt.rzi.s32.f32 of NaN is 0", "\tcvt.rzi.s32.f32 %r4, %f1;\n", bits(kNaN), 0, 0, 0},
      {"cvt.rmi.f32.f32 is floor", "\tcvt.rmi.f32.f32 %f4, %f1;\n\tmov.b32 %r4, %f4;\n", bits(-0.5f), 0, 0, bits(-1.0f)},
      {"cvt.rn.f32.s32 rounds to nearest even", "\tcvt.rn.f32.s32 %f4, %r1;\n\tmov.b32 %r4, %f4;\n", 16777217u, 0, 0,
       bits(16777216.0f)},
      {"shr.u32 past the width is 0", "\tshr.u32 %r4, %r1, %r2;\n", 0x80000000u, 40, 0, 0},
      {"shr.s32 past the width is the sign", "\tshr.s32 %r4, %r1, %r2;\n", 0x80000000u, 40, 0, 0xFFFFFFFFu},
      {"shl.b32 past the width is 0", "\tshl.b32 %r4, %r1, %r2;\n", 1, 32, 0, 0},
      {"min.f32 of NaN is the other", "\tmin.f32 %f4, %f1, %f2;\n\tmov.b32 %r4, %f4;\n", bits(kNaN), bits(2.0f), 0,
       bits(2.0f)},
      {"max.f32 orders -0 below +0", "\tmax.f32 %f4, %f1, %f2;\n\tmov.b32 %r4, %f4;\n", bits(-0.0f), bits(0.0f), 0,
       bits(0.0f)},
      {"mad.lo.s32 wraps", "\tmad.lo.s32 %r4, %r1, %r2, %r3;\n", 0x10000u, 0x10000u, 5, 5},
      {"neg.f32 flips the sign of NaN too", "\tneg.f32 %f4, %f1;\n\tmov.b32 %r4, %f4;\n", 0x7FC00000u, 0, 0,
       0xFFC00000u},
      {"predicated branch", "\tsetp.lt.s32 %p1, %r1, %r2;\n\tmov.u32 %r4, 7;\n\t@%p1 bra $L__x;\n\tmov.u32 %r4, 9;\n$L__x:\n",
       1, 2, 0, 7},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // The store is appended here, after any label in the body, so both paths of the branch row
    // reach it. There 1 < 2 takes the branch and keeps 7; falling through would give 9.
    EXPECT_EQ(run_one(std::string(row.body) + "\tst.global.u32 [%rd1], %r4;\n", row.a, row.b, row.c), row.expected);
  }
}

// Point sampling at unnormalised coordinates: the texel whose cell holds the
// coordinate, clamped or wrapped as the object says, integer texels.
TEST(PtxInterpreter, TextureFetchFollowsTheObjectsSettings) {
  // Each value names its place: the tens digit is the row plus one and the units digit the column,
  // so 22 is row 1, column 2.
  const unsigned char texels[2][4] = {{10, 11, 12, 13}, {20, 21, 22, 23}};
  ksim::ptx::Texture clamp;
  clamp.data = &texels[0][0];
  clamp.width = 4;
  clamp.height = 2;
  clamp.pitch = 4;
  // The copies share the texels and differ only in their settings, so a different result comes
  // from the addressing alone.
  ksim::ptx::Texture border = clamp;
  border.addressMode[0] = border.addressMode[1] = 3;
  ksim::ptx::Texture wrap = clamp;
  // Wrapping goes with normalised coordinates, where 1.0 spans the whole texture. For (1.3, 0.75),
  // the fraction 0.3 of 4 columns is 1.2 and 0.75 of 2 rows is 1.5, so the texel is row 1, column
  // 1, which holds 21.
  wrap.normalized = true;
  wrap.addressMode[0] = wrap.addressMode[1] = 0;
  // Builds handle 1 in %rd2, the number HostMemory answers to. The fetch writes four components
  // and may overwrite %r5, as the handle has already been copied; only the first component, in
  // %r4, is stored.
  const char* fetch =
      "\tmov.u32 %r5, 1;\n\tcvt.u64.u32 %rd2, %r5;\n\ttex.2d.v4.u32.f32 {%r4, %r5, %r6, %r7}, [%rd2, {%f1, %f2}];\n"
      "\tst.global.u32 [%rd1], %r4;\n";
  const struct {
    const char* name;
    const ksim::ptx::Texture* texture;
    // The coordinate is floored, not rounded: 2.99 lies in the cell of column 2 and reads 12,
    // where rounding would read 13.
    float u, v;
    std::uint32_t expected;
  } table[] = {
      {"inside", &clamp, 2.0f, 1.0f, 22},        {"cell, not nearest", &clamp, 2.99f, 0.5f, 12},
      {"left edge clamps", &clamp, -7.0f, 1.0f, 20}, {"right edge clamps", &clamp, 9.0f, 0.0f, 13},
      {"below clamps", &clamp, 1.0f, 5.0f, 21},  {"NaN reads the first texel", &clamp, kNaN, 0.0f, 10},
      {"border outside is 0", &border, -1.0f, 0.0f, 0}, {"border inside", &border, 3.0f, 1.0f, 23},
      {"normalised wrap", &wrap, 1.3f, 0.75f, 21},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    std::string body = fetch;
    EXPECT_EQ(run_one(body, bits(row.u), bits(row.v), 0, row.texture), row.expected);
  }
}

}  // namespace
