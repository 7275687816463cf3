// The binary interface of the CUDA runtime functions that kestrix_cuda calls,
// as the simulated GPU implements them: the C linkage names, the layouts the
// library's objects were compiled against and the numeric codes. Written here
// from the runtime's documented interface; abi_check.cu holds every layout
// and value against the toolkit's own declarations at build time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ksim::abi {

// cudaError_t values the simulator returns.
enum Error : int {
  kSuccess = 0,
  kInvalidValue = 1,
  kMemoryAllocation = 2,
  kInitializationError = 3,
  kInvalidConfiguration = 9,
  kInvalidPitchValue = 12,
  kInvalidSymbol = 13,
  kInvalidDevicePointer = 17,
  kInvalidMemcpyDirection = 21,
  kInvalidChannelDescriptor = 20,
  kInsufficientDriver = 35,
  kDevicesUnavailable = 46,
  kInvalidDeviceFunction = 98,
  kNoDevice = 100,
  kInvalidDevice = 101,
  kNoKernelImageForDevice = 209,
  kInvalidPtx = 218,
  kInvalidResourceHandle = 400,
  kIllegalAddress = 700,
  kMisalignedAddress = 716,
  kLaunchFailure = 719,
  kUnknown = 999,
};

enum DeviceAttr : int {
  kAttrMultiProcessorCount = 16,
  kAttrComputeMode = 20,
  kAttrComputeCapabilityMajor = 75,
  kAttrComputeCapabilityMinor = 76,
};

enum ComputeMode : int { kComputeModeDefault = 0, kComputeModeProhibited = 2, kComputeModeExclusiveProcess = 3 };

enum MemcpyKind : int { kHostToDevice = 1, kDeviceToHost = 2, kMemcpyDefault = 4 };
enum ChannelFormatKind : int { kSigned = 0, kUnsigned = 1, kFloat = 2, kNone = 3 };
enum ResourceType : int { kResourceArray = 0 };
enum AddressMode : int { kWrap = 0, kClamp = 1, kMirror = 2, kBorder = 3 };
enum FilterMode : int { kPoint = 0, kLinear = 1 };
enum ReadMode : int { kElementType = 0, kNormalizedFloat = 1 };

struct Dim3 {
  unsigned x, y, z;
};

struct ChannelFormatDesc {
  int x, y, z, w;
  ChannelFormatKind f;
};

// The device-properties record: only the fields the library reads, at their
// offsets in the record the caller allocates.
namespace device_prop {
inline constexpr std::size_t kSize = 1008;
inline constexpr std::size_t kName = 0;  // char[256]
inline constexpr std::size_t kTotalGlobalMem = 288;
inline constexpr std::size_t kMajor = 360;
inline constexpr std::size_t kMinor = 364;
inline constexpr std::size_t kMultiProcessorCount = 384;
}  // namespace device_prop

// cudaFuncAttributes: the leading fields, then more the simulator zeroes.
struct FuncAttributesHead {
  std::size_t sharedSizeBytes;
  std::size_t constSizeBytes;
  std::size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int ptxVersion;
  int binaryVersion;
};
inline constexpr std::size_t kFuncAttributesSize = 144;

// cudaResourceDesc for an array resource.
struct ResourceDesc {
  ResourceType resType;
  void* array;  // cudaArray_t, first member of the union at offset 8
  unsigned char rest[120];
  unsigned flags;
};
inline constexpr std::size_t kResourceDescSize = 144;

struct TextureDesc {
  AddressMode addressMode[3];
  FilterMode filterMode;
  ReadMode readMode;
  int sRGB;
  float borderColor[4];
  int normalizedCoords;
  unsigned char rest[28];
};
inline constexpr std::size_t kTextureDescSize = 72;

using TextureObject = unsigned long long;

}  // namespace ksim::abi
