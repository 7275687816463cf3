// The GPU runtime layer: every device operation the library issues.
//
// The frame pipeline talks only to this interface. Implementations: the CPU
// device (host memory and worker threads, the default), the scriptable test
// device of the test suite, and a CUDA device. Every operation returns a
// status and none of them aborts, throws or prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrix/kernels/thread.h"
#include "kestrix/runtime/frame_planes.h"

namespace kestrix::runtime {

enum class Status : int {
  kSuccess = 0,
  kInvalidValue = 1,
  kMemoryAllocation = 2,
  kInitialization = 3,
  kInvalidConfiguration = 9,
  kInvalidDevicePointer = 17,
  kInvalidTexture = 18,
  kInvalidChannelDescriptor = 20,
  kInvalidMemcpyDirection = 21,
  kNoDriver = 34,            // the driver is a stub: none installed
  kInsufficientDriver = 35,  // no driver, or one older than the runtime
  kDevicesUnavailable = 46,  // the compute mode forbids our use
  kInvalidDeviceFunction = 98,
  kNoDevice = 100,
  kInvalidDevice = 101,
  kNoKernelImage = 209,  // no code in the library this device can run
  kInvalidResourceHandle = 400,
  kIllegalAddress = 700,  // a kernel touched memory it does not own
  kLaunchOutOfResources = 701,
  kLaunchTimeout = 702,
  kMisalignedAddress = 716,
  kLaunchFailure = 719,
  kUnknown = 999,
};

inline bool ok(Status s) { return s == Status::kSuccess; }

enum class MemcpyKind : int { kHostToDevice = 1, kDeviceToHost = 2 };

enum class ChannelFormatKind : int { kSigned = 0, kUnsigned = 1, kFloat = 2 };

struct ChannelDesc {
  int x = 0, y = 0, z = 0, w = 0;
  ChannelFormatKind f = ChannelFormatKind::kSigned;
  bool operator==(const ChannelDesc&) const = default;
};

// The fields of the device record that callers rely on.
struct DeviceProperties {
  char name[256];
  int major;
  int minor;
  int multiProcessorCount;
  std::size_t totalGlobalMem;
};

// Host waits for the device on a synchronisation primitive instead of spinning.
inline constexpr unsigned kDeviceScheduleBlockingSync = 4;

using kernels::Index3;

// A 2D byte array; its layout is the device's business.
struct Array;

// A texture reference and its fixed sampling settings. The device records the
// array it is bound to.
enum class AddressMode : int { kWrap = 0, kClamp = 1 };
enum class FilterMode : int { kPoint = 0, kLinear = 1 };
enum class ReadMode : int { kElementType = 0, kNormalizedFloat = 1 };

struct TextureReference {
  bool normalized = false;
  FilterMode filterMode = FilterMode::kPoint;
  AddressMode addressMode[3] = {AddressMode::kClamp, AddressMode::kClamp, AddressMode::kClamp};
  ReadMode readMode = ReadMode::kElementType;
  ChannelDesc channelDesc{};
};

// The CPU device's code for a kernel (runtime/cpu/host_kernel.h).
struct HostCode;

// One kernel of the device module. Each device finds its own code for it:
// the CPU device through `host`, a CUDA device its compiled entry by the name.
struct KernelEntry {
  const char* name;
  std::size_t argumentBytes;       // size of the packed argument block
  const HostCode* host = nullptr;  // null where the kernel has no host code
  // Where each parameter starts in the argument block (parameterCount + 1
  // offsets, the last the block's size): a GPU driver takes one pointer per
  // parameter. Null where the layout is not known.
  const std::size_t* parameterOffsets = nullptr;
  std::size_t parameterCount = 0;
};

// One device variable of the module (the constants).
struct VariableEntry {
  const char* name;
  const void* hostAddress;
  std::size_t size;
  bool constant;
};

// The device module as registered at load.
struct ModuleImage {
  const char* name;
  const KernelEntry* kernels;
  std::size_t kernelCount;
};

using ModuleHandle = void*;

inline constexpr std::size_t kMaxArgumentBytes = 256;

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Device query and selection.
  virtual Status getDeviceCount(int* count) = 0;
  virtual Status getDeviceProperties(DeviceProperties* props, int device) = 0;
  virtual Status setDevice(int device) = 0;
  virtual Status setDeviceFlags(unsigned flags) = 0;

  // Linear memory.
  virtual Status malloc(void** devPtr, std::size_t size) = 0;
  virtual Status free(void* devPtr) = 0;
  virtual Status memset(void* devPtr, int value, std::size_t count) = 0;
  virtual Status memcpy(void* dst, const void* src, std::size_t count, MemcpyKind kind) = 0;
  // A frame's copy back for a bottom-up frame: device to host as memcpy,
  // with the rows of each of the frame's planes reversed (frame_planes.h).
  // A device that lays the rows down itself as it writes them overrides it;
  // this one copies, then reverses them in place.
  virtual Status memcpyFlipped(void* dst, const void* src, std::size_t count, const FramePlanes& frame);

  // 2D arrays.
  virtual ChannelDesc createChannelDesc(int x, int y, int z, int w, ChannelFormatKind f) = 0;
  virtual Status mallocArray(Array** array, const ChannelDesc* desc, std::size_t width, std::size_t height,
                             unsigned flags) = 0;
  virtual Status freeArray(Array* array) = 0;
  virtual Status memcpy2DToArray(Array* dst, std::size_t wOffset, std::size_t hOffset, const void* src,
                                 std::size_t spitch, std::size_t width, std::size_t height, MemcpyKind kind) = 0;

  // Textures.
  virtual Status bindTextureToArray(const TextureReference* tex, const Array* array, const ChannelDesc* desc) = 0;
  virtual Status unbindTexture(const TextureReference* tex) = 0;

  // Kernel launch: configure, hand over the arguments, launch.
  virtual Status configureCall(Index3 gridDim, Index3 blockDim, std::size_t sharedMem, void* stream) = 0;
  virtual Status setupArgument(const void* arg, std::size_t size, std::size_t offset) = 0;
  virtual Status launch(const KernelEntry* entry) = 0;

  virtual Status threadSynchronize() = 0;
  virtual Status deviceReset() = 0;

  // A frame's calls come between these two, from one thread. A device may
  // hold back work inside a frame (the CPU device queues launches and the
  // upload, and may run them as one pass), but none after endFrame: no host
  // memory a call was given is read once the frame has ended.
  virtual void beginFrame() {}
  virtual void endFrame() {}

  // Device module registration.
  virtual ModuleHandle registerFatBinary(const ModuleImage* image) = 0;
  virtual void registerFunction(ModuleHandle module, const KernelEntry* entry) = 0;
  virtual void registerTexture(ModuleHandle module, const TextureReference* tex, const char* name, int dim,
                               bool normalized, bool external) = 0;
  virtual void registerVar(ModuleHandle module, const VariableEntry* var) = 0;
  virtual void unregisterFatBinary(ModuleHandle module) = 0;

  // A registered kernel by its name, or null.
  virtual const KernelEntry* findFunction(const char* name) = 0;

  // The device that runs this runtime's work: itself, or, for a runtime that
  // picks a device at its first operation, the one it picked (picking now).
  virtual Runtime& chosen() { return *this; }
};

// The runtime the library uses. Defaults to the build's device; tests may
// install another one while no device resource is held.
Runtime& current();

// Brackets a frame's calls on a runtime for a scope.
class FrameScope {
 public:
  explicit FrameScope(Runtime& rt) : rt_(rt) { rt_.beginFrame(); }
  ~FrameScope() { rt_.endFrame(); }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  Runtime& rt_;
};

void install(Runtime* runtime);  // null restores the default
Runtime& defaultRuntime();

}  // namespace kestrix::runtime
