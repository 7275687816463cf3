// A scriptable device for tests.
//
// It runs everything on an inner CPU device, and on top of it can pretend to
// have any number of devices with chosen compute-capability majors, fail the
// Nth call of any operation, and record every call in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/runtime.h"

namespace kestrix::testing {

enum class Op {
  kGetDeviceCount,
  kGetDeviceProperties,
  kSetDevice,
  kSetDeviceFlags,
  kMalloc,
  kFree,
  kMemset,
  kMemcpy,
  kCreateChannelDesc,
  kMallocArray,
  kFreeArray,
  kMemcpy2DToArray,
  kBindTexture,
  kUnbindTexture,
  kConfigureCall,
  kSetupArgument,
  kLaunch,
  kThreadSynchronize,
  kDeviceReset,
  // Module registration, recorded but never failed.
  kRegisterFatBinary,
  kRegisterFunction,
  kRegisterTexture,
  kRegisterVar,
  kUnregisterFatBinary,
};
const char* op_name(Op op);

struct Call {
  Op op;
  runtime::Status status;        // what the caller got
  std::size_t bytes = 0;         // size, count or width in bytes, where the operation has one
  std::size_t rows = 0;          // array and copy heights
  const char* kernel = nullptr;  // for launches; the name given to a registration
  runtime::Index3 grid{};        // for configureCall
  runtime::Index3 block{};
  // The device object the call worked on: the buffer of malloc (as returned),
  // free, memset and the device side of memcpy; the array of mallocArray (as
  // returned), freeArray, memcpy2DToArray and bindTexture.
  const void* device = nullptr;
  const void* texture = nullptr;  // bindTexture, unbindTexture
  int kind = 0;                   // memcpy direction
  std::size_t pitch = 0;          // memcpy2DToArray source pitch; setupArgument offset
  std::uint64_t value = 0;        // memset value, device index, flags, an argument's bytes
  runtime::ChannelDesc desc{};    // mallocArray, bindTexture, createChannelDesc
  std::size_t sharedMem = 0;      // configureCall
  const void* stream = nullptr;   // configureCall
};

// One kernel launch as the record shows it: the configuration, the arguments
// handed over after it, and the kernel, null when no launch followed.
struct LaunchRecord {
  runtime::Index3 grid{};
  runtime::Index3 block{};
  bool configured = false;               // the configuration was accepted
  std::vector<std::uint64_t> arguments;  // raw bytes of each accepted argument
  const char* kernel = nullptr;
};

inline int argument_int(std::uint64_t raw) { return static_cast<int>(static_cast<std::uint32_t>(raw)); }
float argument_float(std::uint64_t raw);
inline const void* argument_pointer(std::uint64_t raw) {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(raw));
}

class TestDevice final : public runtime::Runtime {
 public:
  // One device per entry, with that compute-capability major.
  explicit TestDevice(std::vector<int> majors = {2}, int workerThreads = 2);
  ~TestDevice() override;

  // The device-count query fails with this status when set.
  void failDeviceCount(runtime::Status s) { device_count_status_ = s; }
  // The nth call of `op` from now on (1 = the next one) fails.
  void failNth(Op op, int nth, runtime::Status s = runtime::Status::kUnknown);
  // The nth call of any operation from now on fails.
  void failNthCall(int nth, runtime::Status s = runtime::Status::kUnknown);

  const std::vector<Call>& calls() const { return calls_; }
  void clearCalls() { calls_.clear(); }
  int count(Op op) const;
  // Operations in call order, e.g. "malloc memset malloc memset mallocArray".
  std::string trace() const;
  // Every configureCall of the record with what followed it.
  std::vector<LaunchRecord> launches() const;

  runtime::CpuDevice& inner() { return inner_; }
  std::size_t liveAllocations() const { return inner_.liveAllocations(); }
  bool textureBound() const { return inner_.boundTexture() != nullptr; }
  int currentDevice() const { return current_device_; }
  unsigned flags() const { return flags_; }

  runtime::Status getDeviceCount(int* count) override;
  runtime::Status getDeviceProperties(runtime::DeviceProperties* props, int device) override;
  runtime::Status setDevice(int device) override;
  runtime::Status setDeviceFlags(unsigned flags) override;
  runtime::Status malloc(void** devPtr, std::size_t size) override;
  runtime::Status free(void* devPtr) override;
  runtime::Status memset(void* devPtr, int value, std::size_t count) override;
  runtime::Status memcpy(void* dst, const void* src, std::size_t count, runtime::MemcpyKind kind) override;
  runtime::ChannelDesc createChannelDesc(int x, int y, int z, int w, runtime::ChannelFormatKind f) override;
  runtime::Status mallocArray(runtime::Array** array, const runtime::ChannelDesc* desc, std::size_t width,
                              std::size_t height, unsigned flags) override;
  runtime::Status freeArray(runtime::Array* array) override;
  runtime::Status memcpy2DToArray(runtime::Array* dst, std::size_t wOffset, std::size_t hOffset, const void* src,
                                  std::size_t spitch, std::size_t width, std::size_t height,
                                  runtime::MemcpyKind kind) override;
  runtime::Status bindTextureToArray(const runtime::TextureReference* tex, const runtime::Array* array,
                                     const runtime::ChannelDesc* desc) override;
  runtime::Status unbindTexture(const runtime::TextureReference* tex) override;
  runtime::Status configureCall(runtime::Index3 gridDim, runtime::Index3 blockDim, std::size_t sharedMem,
                                void* stream) override;
  runtime::Status setupArgument(const void* arg, std::size_t size, std::size_t offset) override;
  runtime::Status launch(const runtime::KernelEntry* entry) override;
  runtime::Status threadSynchronize() override;
  runtime::Status deviceReset() override;
  // Not recorded: a frame's record is the same whether or not the device
  // holds work back.
  void beginFrame() override { inner_.beginFrame(); }
  void endFrame() override { inner_.endFrame(); }
  runtime::ModuleHandle registerFatBinary(const runtime::ModuleImage* image) override;
  void registerFunction(runtime::ModuleHandle module, const runtime::KernelEntry* entry) override;
  void registerTexture(runtime::ModuleHandle module, const runtime::TextureReference* tex, const char* name, int dim,
                       bool normalized, bool external) override;
  void registerVar(runtime::ModuleHandle module, const runtime::VariableEntry* var) override;
  void unregisterFatBinary(runtime::ModuleHandle module) override;
  const runtime::KernelEntry* findFunction(const char* name) override;

 private:
  // Counts the call and tells whether it must fail, and with what.
  bool injected(Op op, runtime::Status* status);
  runtime::Status record(Call call);

  runtime::CpuDevice inner_;
  module::Registration registration_{inner_};
  std::vector<int> majors_;
  runtime::Status device_count_status_ = runtime::Status::kSuccess;
  int current_device_ = 0;
  unsigned flags_ = 0;

  struct Fault {
    bool anyOp;
    Op op;
    int remaining;
    runtime::Status status;
  };
  std::vector<Fault> faults_;
  std::vector<Call> calls_;
};

// The library's state as plain values, to compare before and after a call.
struct ScalerFields {
  const void *imgDstRGB, *imgDstYuv, *srcArray, *imgAlpha;
  int srcW, srcH, dstW, dstH, aW, aH, aStride, alphaFlag;
  bool operator==(const ScalerFields&) const = default;
};
ScalerFields scaler_fields();

// Installs a test device as the library's runtime for a scope. The library's
// buffers are released before and after, so no state crosses devices.
class ScopedTestDevice {
 public:
  explicit ScopedTestDevice(std::vector<int> majors = {2});
  ~ScopedTestDevice();
  TestDevice& operator*() { return device_; }
  TestDevice* operator->() { return &device_; }

 private:
  TestDevice device_;
};

}  // namespace kestrix::testing
