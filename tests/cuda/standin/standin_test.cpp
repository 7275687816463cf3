// The stand-in driver's own behaviour, through its exported entry points and
// control panel, on the library's real device code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/kernels/convert.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/runtime/cuda/driver_api.h"
#include "tests/cuda/standin/control.h"
#include "tests/cuda/standin/fatbin.h"

using namespace kestrix::cuda;

// Turns the driver's entry list into plain extern "C" prototypes, so the tests call the exported
// symbols directly, with no function table in between. The `member` argument is not used in this
// expansion.
#define KSIM_DECLARE(symbol, member, params) extern "C" CUresult KX_CUDA_API symbol params;
KX_CUDA_DRIVER_ENTRIES(KSIM_DECLARE)
#undef KSIM_DECLARE

namespace {

// Reads in binary mode and keeps embedded zero bytes, which the fat binaries need. A path that
// cannot be opened yields an empty string rather than an error, so a missing image shows up later
// as a failed load.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string image_path(const std::string& name) { return std::string(KSIM_IMAGE_DIR) + "/" + name; }
std::string ptx_of(const std::string& arch) { return slurp(image_path("kernels_" + arch + ".ptx")); }

// Splits the comma-separated list the build passes in: "75,90" gives {"75", "90"}. An empty list
// gives an empty vector, and a loop over it then runs no case.
std::vector<std::string> ptx_archs() {
  std::vector<std::string> out;
  std::stringstream s(KSIM_PTX_ARCHS);
  for (std::string a; std::getline(s, a, ',');) out.push_back(a);
  return out;
}

// Asks for the length first with a null buffer, then fetches the text into a string one byte
// longer to leave room for the terminator, which pop_back removes again. With no refusal recorded
// the result is empty.
std::string refusal() {
  std::string s(static_cast<std::size_t>(ksim_last_refusal(nullptr, 0)) + 1, '\0');
  ksim_last_refusal(s.data(), static_cast<int>(s.size()));
  s.pop_back();
  return s;
}

// Returns the recorded driver calls, one name per line and in call order, read up to the first
// zero byte of a 4096-byte buffer. A test that compares the whole list has to clear the record
// first, because start() makes driver calls of its own.
std::vector<std::string> calls() {
  std::string s(4096, '\0');
  ksim_calls(s.data(), static_cast<int>(s.size()));
  std::vector<std::string> out;
  std::stringstream in(s.c_str());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Copies the bits instead of casting the pointer, which would break the aliasing rules. The probe
// stores a raw 32-bit word, so float fetches are compared by exact bit pattern.
std::uint32_t float_bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Reads the texture at (u, v) and stores the first component's bits.
const char kProbePtx[] = R"(.version 9.0
.target sm_75
.address_size 64

.visible .entry probe(
	.param .u64 probe_param_0,
	.param .u64 probe_param_1,
	.param .f32 probe_param_2,
	.param .f32 probe_param_3
)
{
	.reg .b32 %r<5>;
	.reg .f32 %f<3>;
	.reg .b64 %rd<4>;
	ld.param.u64 %rd1, [probe_param_0];
	ld.param.u64 %rd2, [probe_param_1];
	ld.param.f32 %f1, [probe_param_2];
	ld.param.f32 %f2, [probe_param_3];
	tex.2d.v4.u32.f32 {%r1, %r2, %r3, %r4}, [%rd1, {%f1, %f2}];
	cvta.to.global.u64 %rd3, %rd2;
	st.global.u32 [%rd3], %r1;
	ret;
}
)";

// Gives each test a simulated machine with one primary context retained and pushed on the calling
// thread. The helpers work on whichever context is current, and the machine's state is shared by
// the whole process, so a test that needs other devices or fresh counters calls start() again.
class Standin : public ::testing::Test {
 protected:
  void SetUp() override { start(nullptr, 0); }
  // Empties this thread's context stack, which outlives the fixture object; otherwise the next
  // test would begin with a stale context on it.
  void TearDown() override {
    while (ksim_current_context_depth() > 0) cuCtxPopCurrent_v2(nullptr);
  }

  // A fresh machine, initialised, with device 0's primary context current.
  void start(const ksim_device* devices, int count) {
    while (ksim_current_context_depth() > 0) cuCtxPopCurrent_v2(nullptr);
    // The stack is emptied before the reset, so no entry from the old machine stays current on the
    // new one. A null list with count 0 selects the default machine.
    ksim_reset(devices, count);
    // An ASSERT here returns from start() alone. After a failure in SetUp the test body is
    // skipped, but a test that calls start() itself carries on to its next line.
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    // This retain counts as one live object and is the sole reference to the context, so a single
    // release in a test destroys it.
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&context_, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxPushCurrent_v2(context_), CUDA_SUCCESS);
  }

  CUmodule load(const std::string& image) {
    CUmodule m = nullptr;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The same holds
    // for the other helpers that return a value.
    EXPECT_EQ(cuModuleLoadDataEx(&m, image.c_str(), 0, nullptr, nullptr), CUDA_SUCCESS) << refusal();
    return m;
  }

  // Returns 0 if the allocation fails. The memory holds 0xCD bytes until something writes it, and
  // tests rely on that to recognise a read that came too early.
  CUdeviceptr alloc(std::size_t bytes) {
    CUdeviceptr p = 0;
    EXPECT_EQ(cuMemAlloc_v2(&p, bytes), CUDA_SUCCESS);
    return p;
  }

  // A pitched 1-channel texture over `bytes`, rows of `width` bytes.
  CUresult make_texture(CUtexObject* t, CUdeviceptr memory, std::size_t width, std::size_t height, std::size_t pitch,
                        const CUDA_TEXTURE_DESC& desc) {
    // Zeroing first matters: the driver rejects descriptors whose flags are set, so fields left
    // uninitialised could turn a good texture into a refused one.
    CUDA_RESOURCE_DESC r{};
    r.resType = CU_RESOURCE_TYPE_PITCH2D;
    // Width is given in elements, which equals bytes here because there is one channel. A 4-byte
    // pixel image is therefore described as four times as wide.
    r.res.pitch2D = {memory, CU_AD_FORMAT_UNSIGNED_INT8, 1, width, height, pitch};
    return cuTexObjectCreate(t, &r, &desc, nullptr);
  }

  static CUDA_TEXTURE_DESC integer_clamped() {
    CUDA_TEXTURE_DESC d{};
    d.addressMode[0] = d.addressMode[1] = d.addressMode[2] = CU_TR_ADDRESS_MODE_CLAMP;
    d.filterMode = CU_TR_FILTER_MODE_POINT;
    d.flags = CU_TRSF_READ_AS_INTEGER;
    return d;
  }

  // Runs the probe on `texture` at (u, v) and returns the stored word.
  std::uint32_t probe(CUtexObject texture, float u, float v) {
    // The module is loaded and unloaded on every call, so a probe leaves neither a module nor an
    // output buffer behind and works after any start().
    CUmodule m = load(kProbePtx);
    CUfunction f = nullptr;
    EXPECT_EQ(cuModuleGetFunction(&f, m, "probe"), CUDA_SUCCESS);
    const CUdeviceptr out = alloc(4);
    // One pointer per kernel parameter, in the order the PTX declares them: texture, output
    // address, u, v. The driver reads each value through its pointer, hence the cast to drop
    // const.
    void* args[] = {&texture, const_cast<CUdeviceptr*>(&out), &u, &v};
    EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
    std::uint32_t word = 0;
    EXPECT_EQ(cuMemcpyDtoHAsync_v2(&word, out, 4, nullptr), CUDA_SUCCESS);
    // Launch and copy are only queued until this point. `word` is a local that the queued copy
    // writes to, so the wait has to come before the function returns and before the output buffer
    // is freed.
    EXPECT_EQ(cuStreamSynchronize(nullptr), CUDA_SUCCESS) << refusal();
    cuMemFree_v2(out);
    cuModuleUnload(m);
    return word;
  }

  // The context retained by the latest start(); an earlier value is replaced when a test starts a
  // new machine.
  CUcontext context_ = nullptr;
};

// Checks the order init, then query: before cuInit device calls report NOT_INITIALIZED, and after
// a failed cuInit they repeat the error it gave. The rest compares device properties with the
// descriptions passed to the reset.
TEST_F(Standin, InitialisationAndDevices) {
  // Undoes the initialisation SetUp performed, so the uninitialised state can be observed.
  ksim_reset(nullptr, 0);
  int count = 0;
  EXPECT_EQ(cuDeviceGetCount(&count), CUDA_ERROR_NOT_INITIALIZED);
  ksim_set_init_error(CUDA_ERROR_NO_DEVICE);
  EXPECT_EQ(cuInit(0), CUDA_ERROR_NO_DEVICE);
  EXPECT_EQ(cuDeviceGetCount(&count), CUDA_ERROR_NO_DEVICE);
  ksim_set_init_error(0);

  // The fields are compute capability major and minor, compute mode, multiprocessor count and
  // memory size. Device 1 thus reports 8, 6, prohibited, 84 and 2 GiB, which the table and the
  // checks below read back.
  const ksim_device two[] = {{7, 5, 0, 40, 1ull << 30}, {8, 6, CU_COMPUTEMODE_PROHIBITED, 84, 2ull << 30}};
  ksim_reset(two, 2);
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  ASSERT_EQ(cuDeviceGetCount(&count), CUDA_SUCCESS);
  EXPECT_EQ(count, 2);
  int version = 0;
  EXPECT_EQ(cuDriverGetVersion(&version), CUDA_SUCCESS);
  // CUDA encodes versions as major * 1000 + minor * 10, so 13000 is 13.0.
  EXPECT_EQ(version, 13000);
  char name[64];
  ASSERT_EQ(cuDeviceGetName(name, sizeof name, 1), CUDA_SUCCESS);
  EXPECT_STREQ(name, "kestrix stand-in sm_86");
  struct Attribute {
    int attribute, device, value;
  };
  // Each row names an attribute, the device to ask and the value expected. Rows on device 1 mostly
  // check values taken from its description; the limits are asked of either device.
  const Attribute table[] = {
      {CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 0, 1024},
      {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z, 0, 64},
      {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X, 0, 2147483647},
      {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y, 1, 65535},
      {CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, 0, 49152},
      {CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT, 0, 512},
      {CU_DEVICE_ATTRIBUTE_TEXTURE_PITCH_ALIGNMENT, 0, 32},
      {CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 1, 84},
      {CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, 1, 2},
      {CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 1, 8},
      {CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, 1, 6},
      // The 2D linear texture limits, by the driver's attribute numbers.
      {70, 0, 131072},
      {71, 0, 65000},
      {72, 0, (1 << 21) - 32},
  };
  for (const Attribute& a : table) {
    // Starts at a value no row expects, so a call that succeeds without writing its result still
    // fails the check.
    int value = -1;
    EXPECT_EQ(cuDeviceGetAttribute(&value, static_cast<CUdevice_attribute>(a.attribute), a.device), CUDA_SUCCESS);
    EXPECT_EQ(value, a.value) << "attribute " << a.attribute;
  }
  std::size_t bytes = 0;
  EXPECT_EQ(cuDeviceTotalMem_v2(&bytes, 1), CUDA_SUCCESS);
  EXPECT_EQ(bytes, 2ull << 30);
  CUcontext c = nullptr;
  EXPECT_EQ(cuDevicePrimaryCtxRetain(&c, 1), 46);  // prohibited: CUDA_ERROR_DEVICE_UNAVAILABLE
  // Two devices have ordinals 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(cuDevicePrimaryCtxRetain(&c, 2), CUDA_ERROR_INVALID_DEVICE);

  const char* text = nullptr;
  EXPECT_EQ(cuGetErrorName(CUDA_ERROR_INVALID_VALUE, &text), CUDA_SUCCESS);
  EXPECT_STREQ(text, "CUDA_ERROR_INVALID_VALUE");
  EXPECT_EQ(cuGetErrorName(CUDA_ERROR_NO_BINARY_FOR_GPU, &text), CUDA_SUCCESS);
  EXPECT_STREQ(text, "CUDA_ERROR_NO_BINARY_FOR_GPU");
  EXPECT_EQ(cuGetErrorString(CUDA_ERROR_ILLEGAL_ADDRESS, &text), CUDA_SUCCESS);
  EXPECT_STREQ(text, "an illegal memory access was encountered");
  // An error code the driver does not know is itself refused, instead of getting a made-up name.
  EXPECT_EQ(cuGetErrorName(12345, &text), CUDA_ERROR_INVALID_VALUE);
}

// The context belongs to the process, but being current belongs to a thread. The second half
// covers scheduling flags and what remains of a context after its last release.
TEST_F(Standin, ContextStackIsPerThread) {
  EXPECT_EQ(ksim_current_context_depth(), 1);
  CUcontext popped = nullptr;
  ASSERT_EQ(cuCtxPopCurrent_v2(&popped), CUDA_SUCCESS);
  EXPECT_EQ(popped, context_);
  // The stack held one entry, so the second pop finds it empty; with nothing current, allocation
  // fails in the same way.
  EXPECT_EQ(cuCtxPopCurrent_v2(&popped), CUDA_ERROR_INVALID_CONTEXT);
  CUdeviceptr p = 0;
  EXPECT_EQ(cuMemAlloc_v2(&p, 16), CUDA_ERROR_INVALID_CONTEXT);
  ASSERT_EQ(cuCtxPushCurrent_v2(context_), CUDA_SUCCESS);
  // Pushing the same context twice makes two entries, not one, so the depth becomes 2.
  ASSERT_EQ(cuCtxPushCurrent_v2(context_), CUDA_SUCCESS);
  EXPECT_EQ(ksim_current_context_depth(), 2);
  // The new thread sees depth 0 although this thread has two entries, and cannot allocate until it
  // pushes a context itself.
  std::thread other([&] {
    CUdeviceptr q = 0;
    EXPECT_EQ(ksim_current_context_depth(), 0);
    EXPECT_EQ(cuMemAlloc_v2(&q, 16), CUDA_ERROR_INVALID_CONTEXT);
  });
  other.join();

  unsigned flags = 0;
  int active = 0;
  ASSERT_EQ(cuDevicePrimaryCtxSetFlags_v2(0, CU_CTX_SCHED_BLOCKING_SYNC), CUDA_SUCCESS);
  // The two bits ask for two scheduling policies at once, which is refused. The state read next
  // shows that the refused call left the earlier flags in place.
  EXPECT_EQ(cuDevicePrimaryCtxSetFlags_v2(0, CU_CTX_SCHED_SPIN | CU_CTX_SCHED_YIELD), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
  EXPECT_EQ(flags, CU_CTX_SCHED_BLOCKING_SYNC);
  EXPECT_EQ(active, 1);
  // Drops the one retain taken by start(), which makes the context inactive. Releasing again
  // further down therefore has nothing left to drop.
  ASSERT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
  EXPECT_EQ(active, 0);
  // The released context is still on the stack, and unusable.
  EXPECT_EQ(cuMemAlloc_v2(&p, 16), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_ERROR_INVALID_CONTEXT);
}

// Counts objects to show that releasing the primary context also destroys what was created in it.
// Most handles here are deliberately not freed one by one.
TEST_F(Standin, LiveObjectsReturnToZeroOnRelease) {
  EXPECT_EQ(ksim_live_objects(), 1u);  // the retain
  CUmodule m = load(ptx_of("75"));
  alloc(1000);
  void* host = nullptr;
  ASSERT_EQ(cuMemHostAlloc(&host, 64, CU_MEMHOSTALLOC_PORTABLE), CUDA_SUCCESS);
  unsigned flags = 0;
  // An address 8 bytes into the block still finds its allocation, while an ordinary stack address
  // belongs to none and is refused.
  EXPECT_EQ(cuMemHostGetFlags(&flags, static_cast<char*>(host) + 8), CUDA_SUCCESS);
  EXPECT_EQ(flags, CU_MEMHOSTALLOC_PORTABLE);
  int stack = 0;
  EXPECT_EQ(cuMemHostGetFlags(&flags, &stack), CUDA_ERROR_INVALID_VALUE);
  CUstream s = nullptr;
  CUevent e = nullptr;
  ASSERT_EQ(cuStreamCreate(&s, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
  ASSERT_EQ(cuEventCreate(&e, CU_EVENT_DISABLE_TIMING), CUDA_SUCCESS);
  CUtexObject t = 0;
  ASSERT_EQ(make_texture(&t, alloc(4096), 64, 64, 64, integer_clamped()), CUDA_SUCCESS);
  // Eight objects: the retain, the module, the 1000-byte buffer, the host block, the stream, the
  // event, the texture's memory and the texture object itself.
  EXPECT_EQ(ksim_live_objects(), 8u);
  ASSERT_EQ(cuModuleUnload(m), CUDA_SUCCESS);
  EXPECT_EQ(ksim_live_objects(), 7u);
  ASSERT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  // One release takes the count from 7 to 0, so the remaining objects went with the context.
  EXPECT_EQ(ksim_live_objects(), 0u);
}

// Queued operations do nothing until the host waits, so a test can see a forgotten wait in the
// bytes. The second part checks fresh memory, pitches and the bounds of 2D copies.
TEST_F(Standin, AsyncWorkWaitsForSynchronisation) {
  const CUdeviceptr d = alloc(8);
  unsigned char source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char back[8];
  // A marker that appears in neither the source nor fresh device memory, so finding it unchanged
  // proves the copy back has not run.
  std::memset(back, 0x11, sizeof back);
  ASSERT_EQ(cuMemcpyHtoDAsync_v2(d, source, 8, nullptr), CUDA_SUCCESS);
  source[0] = 42;  // read when the copy runs, not when it was issued
  ASSERT_EQ(cuMemcpyDtoHAsync_v2(back, d, 8, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(back[0], 0x11);
  EXPECT_EQ(ksim_pending_operations(), 2u);
  // Index 1 counts bytes copied from host to device and index 2 from device to host; both grow
  // when a copy runs, not when it is queued.
  EXPECT_EQ(ksim_bytes_copied(2), 0u);
  CUevent e = nullptr;
  ASSERT_EQ(cuEventCreate(&e, 0), CUDA_SUCCESS);
  // The record is queued behind both copies on stream 0, so waiting for the event runs both, and
  // the host is charged one wait.
  ASSERT_EQ(cuEventRecord(e, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuEventSynchronize(e), CUDA_SUCCESS);
  EXPECT_EQ(back[0], 42);
  EXPECT_EQ(back[7], 8);
  EXPECT_EQ(ksim_host_waits(), 1u);
  EXPECT_EQ(ksim_bytes_copied(1), 8u);
  EXPECT_EQ(ksim_bytes_copied(2), 8u);

  // Fresh memory is junk, and a 2D copy honours both pitches.
  const CUdeviceptr fresh = alloc(64);
  unsigned char raw[64];
  // Offset 8 is the start of source row 1 at a pitch of 8. With a destination pitch of 16 that row
  // lands at raw[16], which the check below looks for.
  ASSERT_EQ(cuMemsetD8Async(fresh + 8, 0x5A, 4, nullptr), CUDA_SUCCESS);
  CUDA_MEMCPY2D c{};
  c.srcMemoryType = CU_MEMORYTYPE_DEVICE;
  c.srcDevice = fresh;
  c.srcPitch = 8;
  c.dstMemoryType = CU_MEMORYTYPE_HOST;
  c.dstHost = raw;
  c.dstPitch = 16;
  c.WidthInBytes = 8;
  c.Height = 4;
  std::memset(raw, 0, sizeof raw);
  ASSERT_EQ(cuMemcpy2DAsync_v2(&c, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  EXPECT_EQ(raw[0], 0xCD);
  EXPECT_EQ(raw[16], 0x5A);  // source row 1 lands at destination row 1
  EXPECT_EQ(raw[8], 0);      // destination padding untouched
  // Nine rows of 8 bytes need 72 bytes, and the allocation has 64. The bounds are checked when the
  // copy is issued, before any wait.
  c.Height = 9;              // past the allocation
  EXPECT_EQ(cuMemcpy2DAsync_v2(&c, nullptr), CUDA_ERROR_INVALID_VALUE);
  // Back to a height that fits, so the array memory type is the only reason left to refuse.
  c.Height = 1;
  c.srcMemoryType = CU_MEMORYTYPE_ARRAY;
  EXPECT_EQ(cuMemcpy2DAsync_v2(&c, nullptr), CUDA_ERROR_NOT_SUPPORTED);
}

// A device-to-device copy on `s`: reads `src` when it runs.
CUresult copy_on(CUstream s, CUdeviceptr dst, CUdeviceptr src, std::size_t bytes) {
  // A single-row 2D copy, so both pitches are simply the row length. Nothing is read until the
  // copy runs, which lets the stream tests observe whether `src` was ready by then.
  CUDA_MEMCPY2D c{};
  c.srcMemoryType = CU_MEMORYTYPE_DEVICE;
  c.srcDevice = src;
  c.srcPitch = bytes;
  c.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  c.dstDevice = dst;
  c.dstPitch = bytes;
  c.WidthInBytes = bytes;
  c.Height = 1;
  return cuMemcpy2DAsync_v2(&c, s);
}

CUstream new_stream(unsigned flags) {
  CUstream s = nullptr;
  EXPECT_EQ(cuStreamCreate(&s, flags), CUDA_SUCCESS);
  return s;
}

CUevent new_event() {
  CUevent e = nullptr;
  EXPECT_EQ(cuEventCreate(&e, CU_EVENT_DISABLE_TIMING), CUDA_SUCCESS);
  return e;
}

// Two streams sharing a buffer, with or without the event wait between them:
// a read after an upload (the consumer must wait for the producer), and an
// upload over a buffer still being read (the producer must wait for the reader).
TEST_F(Standin, CrossStreamWaitsDecideTheBytes) {
  // Each row combines a hazard, a schedule and the presence of the wait with whether the bytes
  // come out right. Under schedule 0 a missing wait goes unnoticed; under schedule 1 it gives
  // wrong bytes.
  struct Case {
    bool overwrite;  // false: read after upload; true: upload over a read
    int schedule;
    bool wait;
    bool right;
  };
  const Case cases[] = {
      {false, 0, false, true}, {false, 0, true, true}, {false, 1, false, false}, {false, 1, true, true},
      {true, 0, false, true},  {true, 0, true, true},  {true, 1, false, false},  {true, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.overwrite ? "overwrite" : "read") + " schedule " + std::to_string(c.schedule) +
                 (c.wait ? " with" : " without") + " the wait");
    // A new machine per case, so queued work, events and memory contents of one case cannot
    // influence the next.
    start(nullptr, 0);
    ksim_set_schedule(c.schedule);
    const CUstream up = new_stream(CU_STREAM_NON_BLOCKING), compute = new_stream(CU_STREAM_NON_BLOCKING);
    const CUevent e = new_event();
    const CUdeviceptr a = alloc(16), b = alloc(16);
    unsigned char first[16], second[16], back[16];
    std::memset(first, 1, sizeof first);
    std::memset(second, 2, sizeof second);
    // Zero differs from the 1s and 2s of the uploads and from the 0xCD of fresh memory, so the
    // first byte in a failure message tells which data was read.
    std::memset(back, 0, sizeof back);
    if (!c.overwrite) {
      ASSERT_EQ(cuMemcpyHtoDAsync_v2(a, first, 16, up), CUDA_SUCCESS);
      // The record has to follow the upload and precede the wait: a wait on an event not yet
      // recorded waits for nothing.
      ASSERT_EQ(cuEventRecord(e, up), CUDA_SUCCESS);
      if (c.wait) {
        ASSERT_EQ(cuStreamWaitEvent(compute, e, 0), CUDA_SUCCESS);
      }
      ASSERT_EQ(copy_on(compute, b, a, 16), CUDA_SUCCESS);
      ASSERT_EQ(cuMemcpyDtoHAsync_v2(back, b, 16, compute), CUDA_SUCCESS);
      // Runs the compute stream and what it depends on. Without the event wait, schedule 1 leaves
      // the upload queued, so the copy takes the 0xCD bytes of `a` and the comparison fails as
      // expected.
      ASSERT_EQ(cuStreamSynchronize(compute), CUDA_SUCCESS);
    } else {
      ASSERT_EQ(cuMemcpyHtoDAsync_v2(a, first, 16, nullptr), CUDA_SUCCESS);
      // Settles the first upload before the hazard is set up, so `a` holds 1s and the only open
      // question is whether the read comes before the 2s arrive.
      ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
      ASSERT_EQ(cuMemcpyDtoHAsync_v2(back, a, 16, compute), CUDA_SUCCESS);
      ASSERT_EQ(cuEventRecord(e, compute), CUDA_SUCCESS);
      if (c.wait) {
        ASSERT_EQ(cuStreamWaitEvent(up, e, 0), CUDA_SUCCESS);
      }
      ASSERT_EQ(cuMemcpyHtoDAsync_v2(a, second, 16, up), CUDA_SUCCESS);
      // Both streams are drained here. Under schedule 1 without the wait the second upload
      // overtakes the read, and `back` receives 2s instead of 1s.
      ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
    }
    // Compares in both directions: the cases without a needed wait must give wrong bytes,
    // otherwise the simulator would be hiding the missing synchronisation.
    EXPECT_EQ(std::memcmp(back, first, 16) == 0, c.right) << "first byte " << int(back[0]);
  }
}

// Follows one event through being unrecorded, recorded, recorded again, completed and destroyed,
// using the count of pending operations to show exactly what each wait ran.
TEST_F(Standin, EventRecordWaitAndSynchronize) {
  // Under this schedule a wait runs only the work it depends on, which the pending counts below
  // rely on.
  ksim_set_schedule(1);
  const CUstream up = new_stream(CU_STREAM_NON_BLOCKING), compute = new_stream(CU_STREAM_NON_BLOCKING);
  const CUevent e = new_event();
  // Never recorded: nothing to wait for.
  EXPECT_EQ(cuEventSynchronize(e), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamWaitEvent(compute, e, 0), CUDA_SUCCESS);
  // Waiting on an event that was not recorded returns at once and is not counted as a host wait.
  EXPECT_EQ(ksim_host_waits(), 0u);

  const CUdeviceptr a = alloc(8), b = alloc(8), out = alloc(16);
  const unsigned char one[8] = {1, 1, 1, 1, 1, 1, 1, 1}, two[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  ASSERT_EQ(cuMemcpyHtoDAsync_v2(a, one, 8, up), CUDA_SUCCESS);
  ASSERT_EQ(cuEventRecord(e, up), CUDA_SUCCESS);
  // The wait takes the record made before it, not the one after.
  ASSERT_EQ(cuStreamWaitEvent(compute, e, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuMemcpyHtoDAsync_v2(b, two, 8, up), CUDA_SUCCESS);
  // Recording again moves the event to a later point, but the wait queued on `compute` keeps the
  // first record. It covers the upload to `a` and not the one to `b`.
  ASSERT_EQ(cuEventRecord(e, up), CUDA_SUCCESS);
  ASSERT_EQ(copy_on(compute, out, a, 8), CUDA_SUCCESS);
  ASSERT_EQ(copy_on(compute, out + 8, b, 8), CUDA_SUCCESS);
  unsigned char back[16] = {};
  ASSERT_EQ(cuMemcpyDtoHAsync_v2(back, out, 16, compute), CUDA_SUCCESS);
  ASSERT_EQ(cuStreamSynchronize(compute), CUDA_SUCCESS);
  // The first half comes from `a`, whose upload the wait forced; the second half was copied from
  // `b` while its upload was still queued.
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[8], 0xCD);                  // b was not uploaded yet
  EXPECT_EQ(ksim_pending_operations(), 2u);  // the second upload and record
  // The event's latest record, and only what it needs.
  ASSERT_EQ(cuMemsetD8Async(out, 0, 16, compute), CUDA_SUCCESS);
  // Runs the second upload and its record on `up` and leaves the memset on `compute` queued, so
  // the two earlier pending operations become one. It is host wait number two, after the stream
  // synchronisation above.
  ASSERT_EQ(cuEventSynchronize(e), CUDA_SUCCESS);
  EXPECT_EQ(ksim_pending_operations(), 1u);
  EXPECT_EQ(ksim_host_waits(), 2u);
  // Its record has run: synchronising on it, on its empty stream or waiting
  // for it again is free.
  EXPECT_EQ(cuEventSynchronize(e), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamSynchronize(up), CUDA_SUCCESS);
  // The record has already run, so this wait adds no operation to the queue and the pending count
  // stays at 1.
  ASSERT_EQ(cuStreamWaitEvent(compute, e, 0), CUDA_SUCCESS);
  EXPECT_EQ(ksim_pending_operations(), 1u);
  EXPECT_EQ(ksim_host_waits(), 2u);
  // Clears the leftover memset, so the pending count in the next part starts from zero.
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);

  // A record on stream 0 comes after the blocking streams' earlier work.
  const CUstream blocking = new_stream(CU_STREAM_DEFAULT);
  ASSERT_EQ(cuMemcpyHtoDAsync_v2(a, two, 8, blocking), CUDA_SUCCESS);
  // Stream 0 has no work of its own here. The upload runs only because a record on stream 0 also
  // waits for earlier work on blocking streams.
  ASSERT_EQ(cuEventRecord(e, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuEventSynchronize(e), CUDA_SUCCESS);
  EXPECT_EQ(ksim_pending_operations(), 0u);
  // The flags argument has to be zero. The event is still usable after this refusal and is
  // destroyed on the next line.
  EXPECT_EQ(cuStreamWaitEvent(compute, e, 1), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuEventDestroy_v2(e), CUDA_SUCCESS);
  // A destroyed handle is refused, not treated as an event without a record.
  EXPECT_EQ(cuEventRecord(e, up), CUDA_ERROR_INVALID_HANDLE);
}

// Stream 0 and a blocking stream wait for one another's earlier work; a
// non-blocking stream waits for neither.
TEST_F(Standin, LegacyStreamAgainstBlockingAndNonBlockingStreams) {
  struct Case {
    // When true, stream 0 uploads and the other stream reads; when false the roles are swapped.
    // Testing both directions shows that the waiting is mutual.
    bool uploadOnZero;  // the producer on stream 0, the reader on the other
    unsigned flags;
    bool right;
  };
  const Case cases[] = {
      {false, CU_STREAM_DEFAULT, true},
      {false, CU_STREAM_NON_BLOCKING, false},
      {true, CU_STREAM_DEFAULT, true},
      {true, CU_STREAM_NON_BLOCKING, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uploadOnZero ? "upload on 0" : "read on 0") +
                 (c.flags ? ", non-blocking" : ", blocking"));
    start(nullptr, 0);
    ksim_set_schedule(1);
    const CUstream other = new_stream(c.flags);
    const CUdeviceptr a = alloc(8);
    const unsigned char data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    unsigned char back[8] = {};
    const CUstream producer = c.uploadOnZero ? nullptr : other, reader = c.uploadOnZero ? other : nullptr;
    ASSERT_EQ(cuMemcpyHtoDAsync_v2(a, data, 8, producer), CUDA_SUCCESS);
    ASSERT_EQ(cuMemcpyDtoHAsync_v2(back, a, 8, reader), CUDA_SUCCESS);
    // Only the reader is waited for. On a blocking pair this pulls in the producer's upload; with
    // a non-blocking stream the reader copies fresh 0xCD memory, which does not match the data.
    ASSERT_EQ(cuStreamSynchronize(reader), CUDA_SUCCESS);
    EXPECT_EQ(std::memcmp(back, data, 8) == 0, c.right) << "first byte " << int(back[0]);
    // The stream-0 wait covers the blocking streams, never the non-blocking.
    ASSERT_EQ(cuMemcpyHtoDAsync_v2(a, data, 8, other), CUDA_SUCCESS);
    ASSERT_EQ(cuStreamSynchronize(nullptr), CUDA_SUCCESS);
    // A blocking stream's upload has been run by the wait on stream 0, leaving nothing pending,
    // while a non-blocking stream's upload is still queued.
    EXPECT_EQ(ksim_pending_operations() == 0, c.flags == CU_STREAM_DEFAULT);
  }
}

// Upload, compute and copy back on three streams chained by events, with one
// host wait at the end: right with both waits, wrong without either.
TEST_F(Standin, ChainAcrossThreeStreams) {
  // Tells whether stream 1 waits for stream 0, whether stream 2 waits for stream 1, and whether
  // the bytes then come back right. Each of the two waits is left out once.
  struct Case {
    bool firstWait, secondWait, right;
  };
  for (const Case& c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    SCOPED_TRACE(std::string("waits ") + (c.firstWait ? "1" : "-") + (c.secondWait ? "2" : "-"));
    start(nullptr, 0);
    ksim_set_schedule(1);
    CUstream s[3];
    CUevent e[2];
    for (CUstream& x : s) x = new_stream(CU_STREAM_NON_BLOCKING);
    for (CUevent& x : e) x = new_event();
    const CUdeviceptr a = alloc(32), b = alloc(32);
    unsigned char data[32], back[32] = {};
    // Gives 1 to 32, values that include neither the zeros `back` starts with nor 0xCD, so stale
    // data cannot pass for a correct copy.
    for (int i = 0; i < 32; ++i) data[i] = static_cast<unsigned char>(i + 1);
    ASSERT_EQ(cuMemcpyHtoDAsync_v2(a, data, 32, s[0]), CUDA_SUCCESS);
    ASSERT_EQ(cuEventRecord(e[0], s[0]), CUDA_SUCCESS);
    if (c.firstWait) {
      ASSERT_EQ(cuStreamWaitEvent(s[1], e[0], 0), CUDA_SUCCESS);
    }
    ASSERT_EQ(copy_on(s[1], b, a, 32), CUDA_SUCCESS);
    // Recorded even when the second wait is left out, so the cases differ in nothing but the
    // waits.
    ASSERT_EQ(cuEventRecord(e[1], s[1]), CUDA_SUCCESS);
    if (c.secondWait) {
      ASSERT_EQ(cuStreamWaitEvent(s[2], e[1], 0), CUDA_SUCCESS);
    }
    ASSERT_EQ(cuMemcpyDtoHAsync_v2(back, b, 32, s[2]), CUDA_SUCCESS);
    // A destroyed stream's queued work still runs when waited for.
    ASSERT_EQ(cuStreamDestroy_v2(s[0]), CUDA_SUCCESS);
    // Waiting for the last stream is enough: its dependency on e[1] runs stream 1, whose
    // dependency on e[0] runs the upload of the destroyed stream. A missing link leaves the
    // earlier stage queued and the later one reads junk.
    ASSERT_EQ(cuStreamSynchronize(s[2]), CUDA_SUCCESS);
    EXPECT_EQ(std::memcmp(back, data, 32) == 0, c.right) << "first byte " << int(back[0]);
    EXPECT_EQ(ksim_host_waits(), 1u);
    // In the cases with a missing wait some work is still queued. Draining it shows that the
    // upload did run in the end, once, although its stream was destroyed.
    ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
    EXPECT_EQ(ksim_pending_operations(), 0u);
    EXPECT_EQ(ksim_bytes_copied(1), 32u);
  }
}

TEST_F(Standin, InjectedFailuresAndCallRecord) {
  // Removes the calls made by start(), so the positions counted and the list compared begin with
  // this test's own calls.
  ksim_clear_calls();
  // Makes the second cuMemAlloc_v2 from here on fail and no other: the first and third succeed.
  ksim_fail_call("cuMemAlloc_v2", 2, CUDA_ERROR_OUT_OF_MEMORY);
  CUdeviceptr p = 0;
  EXPECT_EQ(cuMemAlloc_v2(&p, 16), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAlloc_v2(&p, 16), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(cuMemAlloc_v2(&p, 16), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
  // The failed allocation is in the record as well, so a call is logged whatever its result. The
  // control functions do not appear.
  EXPECT_EQ(calls(), (std::vector<std::string>{"cuMemAlloc_v2", "cuMemAlloc_v2", "cuMemAlloc_v2", "cuMemFree_v2"}));
  EXPECT_EQ(ksim_calls(nullptr, 0), 4);
  // A refusal without any injection: the default device cannot provide 2 GiB.
  EXPECT_EQ(cuMemAlloc_v2(&p, 2ull << 30), CUDA_ERROR_OUT_OF_MEMORY);
}

// A kernel fault belongs to the context and makes later calls on it fail, until the last reference
// is released. First an injected fault is followed through that cycle, then a real one.
TEST_F(Standin, KernelFaultIsStickyUntilTheContextGoes) {
  CUmodule m = load(ptx_of("75"));
  CUfunction f = nullptr;
  ASSERT_EQ(cuModuleGetFunction(&f, m, "cuda_img_to_yuv"), CUDA_SUCCESS);
  EXPECT_EQ(cuModuleGetFunction(&f, m, "no_such_kernel"), CUDA_ERROR_NOT_FOUND);
  // 16 x 16 pixels at 4 bytes in and 2 bytes out, which is 1024 and 512 bytes; the stride of 64 is
  // 16 * 4. These buffers fit, so the fault has to come from the injection.
  const CUdeviceptr rgb = alloc(16 * 16 * 4), yuv = alloc(16 * 16 * 2);
  int w = 16, h = 16, stride = 64;
  void* args[] = {const_cast<CUdeviceptr*>(&rgb), &w, &h, &stride, const_cast<CUdeviceptr*>(&yuv)};
  // Picks the second launch of this kernel, so the first launch and its synchronisation succeed
  // with the same arguments.
  ksim_fault_kernel("cuda_img_to_yuv", 2);
  ASSERT_EQ(cuLaunchKernel(f, 1, 1, 1, 16, 16, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuStreamSynchronize(nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuLaunchKernel(f, 1, 1, 1, 16, 16, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
  // The faulting launch itself was accepted; the error appears at the synchronisation, because
  // that is when the kernel runs.
  EXPECT_EQ(cuStreamSynchronize(nullptr), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_NE(refusal().find("cuda_img_to_yuv"), std::string::npos);
  CUdeviceptr p = 0;
  // An unrelated call fails with the same error, which is what makes the fault sticky.
  EXPECT_EQ(cuMemAlloc_v2(&p, 16), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_ILLEGAL_ADDRESS);
  // A second retain keeps the context, and its fault.
  CUcontext again = nullptr;
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&again, 0), CUDA_SUCCESS);
  // Two references are held at this point, so this release leaves one and the fault remains. The
  // next release drops the last, and the context goes with its objects.
  ASSERT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAlloc_v2(&p, 16), CUDA_ERROR_ILLEGAL_ADDRESS);
  ASSERT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  EXPECT_EQ(ksim_live_objects(), 0u);
  // A new retain gives a context without the fault. No push is needed, as the entry start() left
  // on the stack is usable again.
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&again, 0), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAlloc_v2(&p, 16), CUDA_SUCCESS);

  // A real out-of-bounds access faults too: a width past the buffers.
  CUmodule m2 = load(ptx_of("75"));
  // The earlier function handle went with the old context, so the module is loaded and the kernel
  // looked up again.
  ASSERT_EQ(cuModuleGetFunction(&f, m2, "cuda_img_to_yuv"), CUDA_SUCCESS);
  // 64 bytes hold one row of the 16-row image, so row 1 already begins past the end of the input.
  // The launch does not check this; the interpreter does, on each access.
  const CUdeviceptr small = alloc(64), out = alloc(64);
  void* wide[] = {const_cast<CUdeviceptr*>(&small), &w, &h, &stride, const_cast<CUdeviceptr*>(&out)};
  ASSERT_EQ(cuLaunchKernel(f, 1, 1, 1, 16, 16, 1, 0, nullptr, wide, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_NE(refusal().find("address outside device memory"), std::string::npos) << refusal();
}

// Covers the size limits checked at launch and the two ways of passing parameters, of which
// exactly one has to be given.
TEST_F(Standin, LaunchLimitsAndParameterPassing) {
  CUmodule m = load(kProbePtx);
  CUfunction f = nullptr;
  ASSERT_EQ(cuModuleGetFunction(&f, m, "probe"), CUDA_SUCCESS);
  const CUdeviceptr mem = alloc(64 * 4);
  CUtexObject t = 0;
  ASSERT_EQ(make_texture(&t, mem, 64, 4, 64, integer_clamped()), CUDA_SUCCESS);
  const CUdeviceptr out = alloc(4);
  float u = 0, v = 0;
  void* args[] = {&t, const_cast<CUdeviceptr*>(&out), &u, &v};
  struct Shape {
    unsigned grid[3], block[3], shared;
    CUresult expected;
  };
  // Accepted shapes sit on the limits: 8 * 8 * 16 is exactly 1024 threads per block, and 48 * 1024
  // bytes is the shared memory maximum. The refused ones go just past: 32 * 33 is 1056 threads
  // although each side is allowed alone, 65 exceeds the block depth of 64, and 65536 the grid
  // height of 65535. A zero dimension is refused too.
  const Shape shapes[] = {
      {{1, 1, 1}, {1024, 1, 1}, 48 * 1024, CUDA_SUCCESS},
      {{3, 2, 2}, {8, 8, 16}, 0, CUDA_SUCCESS},
      {{1, 1, 1}, {1025, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {32, 33, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {1, 1, 65}, 0, CUDA_ERROR_INVALID_VALUE},
      {{1, 65536, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {{0, 1, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {1, 1, 1}, 48 * 1024 + 1, CUDA_ERROR_INVALID_VALUE},
  };
  for (const Shape& s : shapes) {
    EXPECT_EQ(cuLaunchKernel(f, s.grid[0], s.grid[1], s.grid[2], s.block[0], s.block[1], s.block[2], s.shared, nullptr,
                             args, nullptr),
              s.expected)
        << s.block[0] << "x" << s.block[1] << "x" << s.block[2] << " shared " << s.shared;
  }
  // Runs the two accepted launches, so a fault in either would show here and not in the parameter
  // checks that follow.
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);

  // The same launch through `extra`: one buffer laid out as the PTX params.
  unsigned char buffer[24] = {};
  // The layout is texture at 0, output address at 8, u at 16 and v at 20, 24 bytes in all. v is
  // left at the buffer's zero, which selects row 0.
  std::memcpy(buffer, &t, 8);
  std::memcpy(buffer + 8, &out, 8);
  u = 5.5f;
  std::memcpy(buffer + 16, &u, 4);
  std::size_t size = sizeof buffer;
  // A list of key and value pairs ended by null: key 1 is followed by the parameter buffer, key 2
  // by a pointer to its size. Because the size is passed by pointer, changing `size` later changes
  // what the same list means.
  void* extra[] = {reinterpret_cast<void*>(1), buffer, reinterpret_cast<void*>(2), &size, nullptr};
  std::uint32_t word = 0;
  std::vector<unsigned char> texels(64 * 4);
  // Texel i holds i * 3, so sampling at u = 5.5 takes texel 5 and reads 15.
  for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<unsigned char>(i * 3);
  ASSERT_EQ(cuMemcpyHtoDAsync_v2(mem, texels.data(), texels.size(), nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, extra), CUDA_SUCCESS);
  std::memset(buffer, 0, sizeof buffer);  // copied at the launch
  ASSERT_EQ(cuMemcpyDtoHAsync_v2(&word, out, 4, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuStreamSynchronize(nullptr), CUDA_SUCCESS) << refusal();
  EXPECT_EQ(word, 15u);  // texel 5 of row 0
  // Four bytes fewer than the kernel's parameters need, so the launch is refused. The following
  // two calls give neither form of parameters and then both, which are refused as well.
  size = 20;
  EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, extra), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, args, extra), CUDA_ERROR_INVALID_VALUE);
}

// Samples a one-row texture inside and outside its width in each address mode, then checks float
// reads and a fetch from freed memory.
TEST_F(Standin, TextureAddressingAndReads) {
  const CUdeviceptr mem = alloc(512);
  const unsigned char row[4] = {10, 20, 30, 40};
  ASSERT_EQ(cuMemcpyHtoDAsync_v2(mem, row, 4, nullptr), CUDA_SUCCESS);
  // Only the horizontal mode varies, and u is in texels or, when normalised, a fraction of the
  // width. For texel 5 of 4, wrap takes 5 - 4 = 1 and reads 20, clamp takes 3 and reads 40, mirror
  // takes 7 - 5 = 2 and reads 30, and border returns 0. Texel -1 wraps to 3 and mirrors to 0.
  struct Case {
    CUaddress_mode mode;
    bool normalized;
    float u;
    std::uint32_t expected;
  };
  // A 4 x 1 texture; normalised u = 1.375 is texel 5, -0.125 texel -1.
  const Case cases[] = {
      {CU_TR_ADDRESS_MODE_WRAP, true, 1.375f, 20},   {CU_TR_ADDRESS_MODE_CLAMP, true, 1.375f, 40},
      {CU_TR_ADDRESS_MODE_MIRROR, true, 1.375f, 30}, {CU_TR_ADDRESS_MODE_BORDER, true, 1.375f, 0},
      {CU_TR_ADDRESS_MODE_WRAP, true, -0.125f, 40},  {CU_TR_ADDRESS_MODE_MIRROR, true, -0.125f, 10},
      {CU_TR_ADDRESS_MODE_CLAMP, false, -3.0f, 10},  {CU_TR_ADDRESS_MODE_CLAMP, false, 5.5f, 40},
      {CU_TR_ADDRESS_MODE_BORDER, false, 2.99f, 30}, {CU_TR_ADDRESS_MODE_BORDER, false, 4.0f, 0},
  };
  for (const Case& c : cases) {
    CUDA_TEXTURE_DESC d = integer_clamped();
    d.addressMode[0] = c.mode;
    if (c.normalized) d.flags |= CU_TRSF_NORMALIZED_COORDINATES;
    CUtexObject t = 0;
    ASSERT_EQ(make_texture(&t, mem, 4, 1, 32, d), CUDA_SUCCESS);
    // v = 0.5 falls in row 0 whether or not coordinates are normalised, because the texture is one
    // row high.
    EXPECT_EQ(probe(t, c.u, 0.5f), c.expected) << "mode " << c.mode << " u " << c.u;
    cuTexObjectDestroy(t);
  }
  // Without READ_AS_INTEGER the fetch is a normalised float, and so are
  // border texels (the border colour).
  CUDA_TEXTURE_DESC d = integer_clamped();
  d.flags = 0;
  d.addressMode[0] = CU_TR_ADDRESS_MODE_BORDER;
  d.borderColor[0] = 0.5f;
  CUtexObject t = 0;
  ASSERT_EQ(make_texture(&t, mem, 4, 1, 32, d), CUDA_SUCCESS);
  // Unnormalised u = 1 is texel 1, whose byte 20 is returned as 20 / 255. At u = 9 the border
  // colour comes back unscaled.
  EXPECT_EQ(probe(t, 1.0f, 0.0f), float_bits(20.0f / 255.0f));
  EXPECT_EQ(probe(t, 9.0f, 0.0f), float_bits(0.5f));
  // A texture whose memory is freed faults at the fetch.
  ASSERT_EQ(cuMemFree_v2(mem), CUDA_SUCCESS);
  // Launches by hand, because probe() expects its synchronisation to succeed and this one has to
  // fail.
  CUmodule m = load(kProbePtx);
  CUfunction f = nullptr;
  ASSERT_EQ(cuModuleGetFunction(&f, m, "probe"), CUDA_SUCCESS);
  const CUdeviceptr out = alloc(4);
  float u = 0, v = 0;
  void* args[] = {&t, const_cast<CUdeviceptr*>(&out), &u, &v};
  ASSERT_EQ(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_ILLEGAL_ADDRESS);
}

TEST_F(Standin, TextureDescriptorsRefusedLoudly) {
  const CUdeviceptr mem = alloc(64 * 64);
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each edits
    // the two descriptors it is given.
    void (*change)(CUDA_RESOURCE_DESC&, CUDA_TEXTURE_DESC&);
    CUresult expected;
  };
  const Case cases[] = {
      {"linear filter", [](CUDA_RESOURCE_DESC&, CUDA_TEXTURE_DESC& t) { t.filterMode = CU_TR_FILTER_MODE_LINEAR; },
       CUDA_ERROR_NOT_SUPPORTED},
      {"srgb", [](CUDA_RESOURCE_DESC&, CUDA_TEXTURE_DESC& t) { t.flags |= CU_TRSF_SRGB; }, CUDA_ERROR_NOT_SUPPORTED},
      {"anisotropy", [](CUDA_RESOURCE_DESC&, CUDA_TEXTURE_DESC& t) { t.maxAnisotropy = 4; }, CUDA_ERROR_NOT_SUPPORTED},
      {"mipmap bias", [](CUDA_RESOURCE_DESC&, CUDA_TEXTURE_DESC& t) { t.mipmapLevelBias = 1; },
       CUDA_ERROR_NOT_SUPPORTED},
      {"reserved", [](CUDA_RESOURCE_DESC&, CUDA_TEXTURE_DESC& t) { t.reserved[3] = 1; }, CUDA_ERROR_INVALID_VALUE},
      {"address mode",
       [](CUDA_RESOURCE_DESC&, CUDA_TEXTURE_DESC& t) { t.addressMode[1] = static_cast<CUaddress_mode>(7); },
       CUDA_ERROR_INVALID_VALUE},
      {"wrap, unnormalised",
       [](CUDA_RESOURCE_DESC&, CUDA_TEXTURE_DESC& t) { t.addressMode[0] = CU_TR_ADDRESS_MODE_WRAP; },
       CUDA_ERROR_NOT_SUPPORTED},
      {"mirror, unnormalised",
       [](CUDA_RESOURCE_DESC&, CUDA_TEXTURE_DESC& t) { t.addressMode[1] = CU_TR_ADDRESS_MODE_MIRROR; },
       CUDA_ERROR_NOT_SUPPORTED},
      {"integer border colour",
       [](CUDA_RESOURCE_DESC&, CUDA_TEXTURE_DESC& t) {
         // Border addressing alone is accepted with integer reads; it is the non-zero border
         // colour that makes the combination refused.
         t.addressMode[0] = CU_TR_ADDRESS_MODE_BORDER;
         t.borderColor[0] = 1;
       },
       CUDA_ERROR_NOT_SUPPORTED},
      {"float format", [](CUDA_RESOURCE_DESC& r, CUDA_TEXTURE_DESC&) { r.res.pitch2D.format = CU_AD_FORMAT_FLOAT; },
       CUDA_ERROR_NOT_SUPPORTED},
      {"pitch alignment", [](CUDA_RESOURCE_DESC& r, CUDA_TEXTURE_DESC&) { r.res.pitch2D.pitchInBytes = 48 + 8; },
       CUDA_ERROR_INVALID_VALUE},
      {"address alignment", [](CUDA_RESOURCE_DESC& r, CUDA_TEXTURE_DESC&) { r.res.pitch2D.devPtr += 32; },
       CUDA_ERROR_INVALID_VALUE},
      {"width above pitch", [](CUDA_RESOURCE_DESC& r, CUDA_TEXTURE_DESC&) { r.res.pitch2D.width = 65; },
       CUDA_ERROR_INVALID_VALUE},
      {"past the allocation", [](CUDA_RESOURCE_DESC& r, CUDA_TEXTURE_DESC&) { r.res.pitch2D.height = 65; },
       CUDA_ERROR_INVALID_VALUE},
      {"array", [](CUDA_RESOURCE_DESC& r, CUDA_TEXTURE_DESC&) { r.resType = CU_RESOURCE_TYPE_ARRAY; },
       CUDA_ERROR_NOT_SUPPORTED},
      {"resource flags", [](CUDA_RESOURCE_DESC& r, CUDA_TEXTURE_DESC&) { r.flags = 1; }, CUDA_ERROR_INVALID_VALUE},
  };
  // Compared after the loop to show that a refused creation leaves no object behind.
  const unsigned long long before = ksim_live_objects();
  for (const Case& c : cases) {
    CUDA_RESOURCE_DESC r{};
    r.resType = CU_RESOURCE_TYPE_PITCH2D;
    r.res.pitch2D = {mem, CU_AD_FORMAT_UNSIGNED_INT8, 1, 64, 64, 64};
    // Both descriptors are rebuilt for every case, so one case's change does not carry over into
    // the next.
    CUDA_TEXTURE_DESC t = integer_clamped();
    c.change(r, t);
    CUtexObject o = 0;
    EXPECT_EQ(cuTexObjectCreate(&o, &r, &t, nullptr), c.expected) << c.what;
    EXPECT_FALSE(refusal().empty()) << c.what;
  }
  EXPECT_EQ(ksim_live_objects(), before);
}

// Tests the selection twice: directly on the parsed image, then through module loading on devices
// of different capability.
TEST_F(Standin, FatBinaryTakesTheHighestPtxNotAboveTheDevice) {
  const std::string fat = slurp(image_path("kernels.fatbin"));
  const ksim::fatbin::Image image = ksim::fatbin::read(fat.data());
  ASSERT_EQ(image.format, ksim::fatbin::Format::kFatBinary) << image.error;
  struct Pick {
    int device, arch;  // 0: none
  };
  // The picks follow from PTX for 75 and 90: a device of 86 takes 75, one of 120 takes 90, and one
  // of 70 has nothing low enough.
  for (const Pick& p : {Pick{70, 0}, Pick{75, 75}, Pick{86, 75}, Pick{90, 90}, Pick{120, 90}}) {
    const ksim::fatbin::Entry* e = ksim::fatbin::select_ptx(image, p.device);
    EXPECT_EQ(e == nullptr ? 0 : e->arch, p.arch) << "device sm_" << p.device;
  }

  struct Load {
    int major, minor;
    const char* image;
    CUresult expected;
  };
  // Below the lowest PTX the load fails with NO_BINARY_FOR_GPU instead of falling back to a newer
  // architecture.
  const Load loads[] = {
      {7, 5, "kernels.fatbin", CUDA_SUCCESS},
      {8, 6, "kernels.fatbin", CUDA_SUCCESS},
      {9, 0, "kernels.fatbin", CUDA_SUCCESS},
      {7, 0, "kernels.fatbin", CUDA_ERROR_NO_BINARY_FOR_GPU},
      // Machine code for the very device does not help: only PTX runs here.
      {8, 6, "kernels_sm86_only.fatbin", CUDA_ERROR_NO_BINARY_FOR_GPU},
  };
  for (const Load& l : loads) {
    const ksim_device dev{l.major, l.minor, 0, 40, 1ull << 30};
    start(&dev, 1);
    // The image is passed as a bare pointer without a length, so its size has to come from its own
    // contents. `bytes` stays alive across the call.
    const std::string bytes = slurp(image_path(l.image));
    CUmodule m = nullptr;
    EXPECT_EQ(cuModuleLoadDataEx(&m, bytes.data(), 0, nullptr, nullptr), l.expected)
        << l.image << " on sm_" << l.major << l.minor << ": " << refusal();
  }
}

// Edits real PTX one detail at a time to check version, target and instruction handling, then uses
// the module's constant as a copy destination.
TEST_F(Standin, PtxTextChecks) {
  const std::string ptx = ptx_of("75");
  // Replaces the first occurrence only. If `from` is not in the text, std::string::replace throws
  // std::out_of_range, so a change in the generated PTX stops the test instead of testing
  // unchanged text.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = ptx;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  CUmodule m = nullptr;
  // An older PTX version than the text was written for is accepted; the next check goes one minor
  // version up, to 9.1, and is refused.
  EXPECT_EQ(cuModuleLoadDataEx(&m, with(".version 9.0", ".version 6.3").c_str(), 0, nullptr, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuModuleLoadDataEx(&m, with(".version 9.0", ".version 9.1").c_str(), 0, nullptr, nullptr),
            CUDA_ERROR_UNSUPPORTED_PTX_VERSION);
  EXPECT_EQ(cuModuleLoadDataEx(&m, with(".target sm_75", ".target sm_89").c_str(), 0, nullptr, nullptr),
            CUDA_ERROR_NO_BINARY_FOR_GPU);
  char log[256] = {};
  CUjit_option options[] = {CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES};
  // Values run parallel to the options. The size is passed as the pointer's own value, not as the
  // address of a variable.
  void* values[] = {log, reinterpret_cast<void*>(sizeof log)};
  // `trap` is not implemented by the interpreter, so the whole module is refused at load, although
  // no kernel has been launched. The log buffer and the refusal text both name the instruction.
  EXPECT_EQ(cuModuleLoadDataEx(&m, with("ret;", "trap;").c_str(), 2, options, values), CUDA_ERROR_INVALID_PTX);
  EXPECT_NE(std::string(log).find("'trap'"), std::string::npos) << log;
  EXPECT_NE(refusal().find("trap"), std::string::npos);

  // The texture object's constant is a device address copies can target.
  m = load(ptx);
  CUdeviceptr global = 0;
  std::size_t bytes = 0;
  ASSERT_EQ(cuModuleGetGlobal_v2(&global, &bytes, m, "textSrcObject"), CUDA_SUCCESS);
  // Eight bytes, the size of one texture object handle.
  EXPECT_EQ(bytes, 8u);
  const unsigned long long value = 77;
  EXPECT_EQ(cuMemcpyHtoDAsync_v2(global, &value, 8, nullptr), CUDA_SUCCESS);
  // A 64-byte copy into the 8-byte variable is refused when issued, so its bounds are checked like
  // those of an allocation.
  const unsigned char past[64] = {};
  EXPECT_EQ(cuMemcpyHtoDAsync_v2(global, past, sizeof past, nullptr), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuModuleGetGlobal_v2(&global, &bytes, m, "noSuchSymbol"), CUDA_ERROR_NOT_FOUND);
}

// The library's kernels on the PTX of every architecture: each form must give
// the host body's bytes.
TEST_F(Standin, EveryArchitecturesPtxGivesTheHostBytes) {
  namespace k = kestrix::kernels;
  // Neither side is a multiple of 16, so the 16 x 16 blocks at the edges contain threads outside
  // the image, which must write nothing.
  const int w = 18, h = 10, stride = w * 4;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(stride) * h);
  // i * 37 alone would repeat every 256 bytes; adding i >> 5 shifts the pattern, so reading from a
  // wrong row is more likely to change the result.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 37 + (i >> 5));
  const std::size_t yuvBytes = static_cast<std::size_t>(w) * h * 2;

  // Rows use 12 * 4 = 48 of the 64 bytes of pitch, so treating width and pitch as the same would
  // be noticed. The width grows from 12 to 17 while the height shrinks from 10 to 9.
  const int srcW = 12, srcH = 10, bpp = 4, pitch = 64, dstW = 17, dstH = 9, dstStride = dstW * bpp;
  std::vector<unsigned char> src(static_cast<std::size_t>(pitch) * srcH);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 11 + 3);
  const std::size_t scaledBytes = static_cast<std::size_t>(dstStride) * dstH;

  // The host bodies over copies of the same inputs, junk where they do not write.
  std::vector<unsigned char> hostRgb = rgb, hostYuv(yuvBytes, 0xCD), hostScaled(scaledBytes, 0xCD);
  // Width in bytes, with one channel per element, to match the texture object the device side
  // creates below.
  const k::TextureView view{src.data(), srcW * bpp, srcH, pitch};
  // Visits every thread a launch would. The column range covers the wider of the two outputs, and
  // the tests inside keep each kernel to its own block count. The row range from h serves both
  // kernels because heights 10 and 9 each fit in one row of blocks; a larger dstH would need a
  // range of its own.
  for (unsigned by = 0; by < static_cast<unsigned>(k::blocks_for(h)); ++by)
    for (unsigned bx = 0; bx < static_cast<unsigned>(k::blocks_for(std::max(w, dstW))); ++bx)
      for (unsigned ty = 0; ty < 16; ++ty)
        for (unsigned tx = 0; tx < 16; ++tx) {
          const k::HostThread t{{bx, by, 0}, {tx, ty, 0}, &view};
          if (bx < static_cast<unsigned>(k::blocks_for(w)))
            k::cuda_img_to_yuv(t, hostRgb.data(), w, h, stride, hostYuv.data());
          if (bx < static_cast<unsigned>(k::blocks_for(dstW)))
            k::cuda_img_scale_bicubic(t, srcW, srcH, hostScaled.data(), dstW, dstH, dstStride, bpp);
        }

  for (const std::string& arch : ptx_archs()) {
    SCOPED_TRACE("compute_" + arch);
    const int number = std::stoi(arch);
    // Splits the number into capability: "75" becomes 7 and 5, "120" becomes 12 and 0. The device
    // then matches the PTX's own target.
    const ksim_device dev{number / 10, number % 10, 0, 40, 1ull << 30};
    start(&dev, 1);
    CUmodule m = load(ptx_of(arch));
    CUfunction toYuv = nullptr, bicubic = nullptr;
    ASSERT_EQ(cuModuleGetFunction(&toYuv, m, "cuda_img_to_yuv"), CUDA_SUCCESS);
    ASSERT_EQ(cuModuleGetFunction(&bicubic, m, "cuda_img_scale_bicubic"), CUDA_SUCCESS);

    const CUdeviceptr dRgb = alloc(rgb.size()), dYuv = alloc(yuvBytes);
    ASSERT_EQ(cuMemcpyHtoDAsync_v2(dRgb, rgb.data(), rgb.size(), nullptr), CUDA_SUCCESS);
    // Mutable copies, because the argument array takes non-const pointers.
    int wv = w, hv = h, sv = stride;
    void* yuvArgs[] = {const_cast<CUdeviceptr*>(&dRgb), &wv, &hv, &sv, const_cast<CUdeviceptr*>(&dYuv)};
    ASSERT_EQ(cuLaunchKernel(toYuv, k::blocks_for(w), k::blocks_for(h), 1, 16, 16, 1, 0, nullptr, yuvArgs, nullptr),
              CUDA_SUCCESS);

    const CUdeviceptr dSrc = alloc(src.size()), dScaled = alloc(scaledBytes);
    ASSERT_EQ(cuMemcpyHtoDAsync_v2(dSrc, src.data(), src.size(), nullptr), CUDA_SUCCESS);
    CUtexObject tex = 0;
    ASSERT_EQ(make_texture(&tex, dSrc, srcW * bpp, srcH, pitch, integer_clamped()), CUDA_SUCCESS);
    // The scaling kernel takes its texture from the module's constant, not from a parameter. The
    // handle must be written before the launch is queued; both use stream 0, so they run in that
    // order.
    CUdeviceptr slot = 0;
    ASSERT_EQ(cuModuleGetGlobal_v2(&slot, nullptr, m, "textSrcObject"), CUDA_SUCCESS);
    ASSERT_EQ(cuMemcpyHtoDAsync_v2(slot, &tex, sizeof tex, nullptr), CUDA_SUCCESS);
    // The digit in each name is the argument's position; position 2 is the output pointer, passed
    // directly.
    int a0 = srcW, a1 = srcH, a3 = dstW, a4 = dstH, a5 = dstStride, a6 = bpp;
    void* scaleArgs[] = {&a0, &a1, const_cast<CUdeviceptr*>(&dScaled), &a3, &a4, &a5, &a6};
    ASSERT_EQ(
        cuLaunchKernel(bicubic, k::blocks_for(dstW), k::blocks_for(dstH), 1, 16, 16, 1, 0, nullptr, scaleArgs, nullptr),
        CUDA_SUCCESS);

    std::vector<unsigned char> gotRgb(rgb.size()), gotYuv(yuvBytes), gotScaled(scaledBytes);
    ASSERT_EQ(cuMemcpyDtoHAsync_v2(gotRgb.data(), dRgb, gotRgb.size(), nullptr), CUDA_SUCCESS);
    ASSERT_EQ(cuMemcpyDtoHAsync_v2(gotYuv.data(), dYuv, gotYuv.size(), nullptr), CUDA_SUCCESS);
    ASSERT_EQ(cuMemcpyDtoHAsync_v2(gotScaled.data(), dScaled, gotScaled.size(), nullptr), CUDA_SUCCESS);
    // One wait runs both kernels and all copies. The vectors being filled and the sources of the
    // uploads have to stay alive until it returns.
    ASSERT_EQ(cuStreamSynchronize(nullptr), CUDA_SUCCESS) << refusal();
    // The input buffer is compared too, since the host body also receives it as writable. Bytes a
    // kernel leaves alone match as well: fresh device memory and the host's output vectors both
    // start as 0xCD.
    EXPECT_EQ(gotRgb, hostRgb);
    EXPECT_EQ(gotYuv, hostYuv);
    EXPECT_EQ(gotScaled, hostScaled);
  }
}

// Not a check: the interpreter's speed, for the record.
TEST_F(Standin, InterpreterSpeed) {
  CUmodule m = load(ptx_of("75"));
  CUfunction f = nullptr;
  ASSERT_EQ(cuModuleGetFunction(&f, m, "cuda_img_to_yuv"), CUDA_SUCCESS);
  // 256 is a multiple of 16, so the launch is exactly 16 x 16 blocks and runs one thread per
  // pixel, 65536 in all.
  const int w = 256, h = 256, stride = w * 4;
  const CUdeviceptr rgb = alloc(static_cast<std::size_t>(stride) * h), yuv = alloc(static_cast<std::size_t>(w) * h * 2);
  int wv = w, hv = h, sv = stride;
  void* args[] = {const_cast<CUdeviceptr*>(&rgb), &wv, &hv, &sv, const_cast<CUdeviceptr*>(&yuv)};
  const unsigned long long before = ksim_threads_run();
  // The timed span includes the synchronisation, because the launch call only queues the kernel
  // and the threads run during the wait.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(cuLaunchKernel(f, w / 16, h / 16, 1, 16, 16, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const unsigned long long threads = ksim_threads_run() - before;
  // The one firm check here is the thread count; the speed is printed and not compared, so a slow
  // machine does not fail the test.
  EXPECT_EQ(threads, static_cast<unsigned long long>(w) * h);
  std::printf("cuda_img_to_yuv: %llu threads in %.3f s, %.0f threads/s\n", threads, seconds, threads / seconds);
}

}  // namespace
