// Compiled, never run: the simulated runtime's layouts and codes (abi.h) are
// those of the toolkit the library's objects were compiled against.
#include <cuda_runtime.h>

#include <cstddef>

#include "tests/cuda/sim/abi.h"

namespace abi = ksim::abi;

static_assert(sizeof(cudaDeviceProp) == abi::device_prop::kSize);
static_assert(offsetof(cudaDeviceProp, name) == abi::device_prop::kName);
static_assert(offsetof(cudaDeviceProp, totalGlobalMem) == abi::device_prop::kTotalGlobalMem);
static_assert(offsetof(cudaDeviceProp, major) == abi::device_prop::kMajor);
static_assert(offsetof(cudaDeviceProp, minor) == abi::device_prop::kMinor);
static_assert(offsetof(cudaDeviceProp, multiProcessorCount) == abi::device_prop::kMultiProcessorCount);

static_assert(sizeof(cudaFuncAttributes) == abi::kFuncAttributesSize);
static_assert(offsetof(cudaFuncAttributes, sharedSizeBytes) == offsetof(abi::FuncAttributesHead, sharedSizeBytes));
static_assert(offsetof(cudaFuncAttributes, constSizeBytes) == offsetof(abi::FuncAttributesHead, constSizeBytes));
static_assert(offsetof(cudaFuncAttributes, localSizeBytes) == offsetof(abi::FuncAttributesHead, localSizeBytes));
static_assert(offsetof(cudaFuncAttributes, maxThreadsPerBlock) ==
              offsetof(abi::FuncAttributesHead, maxThreadsPerBlock));
static_assert(offsetof(cudaFuncAttributes, numRegs) == offsetof(abi::FuncAttributesHead, numRegs));
static_assert(offsetof(cudaFuncAttributes, ptxVersion) == offsetof(abi::FuncAttributesHead, ptxVersion));
static_assert(offsetof(cudaFuncAttributes, binaryVersion) == offsetof(abi::FuncAttributesHead, binaryVersion));

static_assert(sizeof(cudaResourceDesc) == abi::kResourceDescSize && sizeof(abi::ResourceDesc) == abi::kResourceDescSize);
static_assert(offsetof(cudaResourceDesc, resType) == offsetof(abi::ResourceDesc, resType));
static_assert(offsetof(cudaResourceDesc, res.array.array) == offsetof(abi::ResourceDesc, array));
static_assert(offsetof(cudaResourceDesc, flags) == offsetof(abi::ResourceDesc, flags));

static_assert(sizeof(cudaTextureDesc) == abi::kTextureDescSize && sizeof(abi::TextureDesc) == abi::kTextureDescSize);
static_assert(offsetof(cudaTextureDesc, addressMode) == offsetof(abi::TextureDesc, addressMode));
static_assert(offsetof(cudaTextureDesc, filterMode) == offsetof(abi::TextureDesc, filterMode));
static_assert(offsetof(cudaTextureDesc, readMode) == offsetof(abi::TextureDesc, readMode));
static_assert(offsetof(cudaTextureDesc, normalizedCoords) == offsetof(abi::TextureDesc, normalizedCoords));

static_assert(sizeof(cudaChannelFormatDesc) == sizeof(abi::ChannelFormatDesc));
static_assert(sizeof(dim3) == sizeof(abi::Dim3));
static_assert(sizeof(cudaTextureObject_t) == sizeof(abi::TextureObject));
static_assert(sizeof(cudaError_t) == sizeof(abi::Error));

#define SAME(ours, theirs) static_assert(static_cast<int>(abi::ours) == static_cast<int>(theirs), #theirs)
SAME(kSuccess, cudaSuccess);
SAME(kInvalidValue, cudaErrorInvalidValue);
SAME(kMemoryAllocation, cudaErrorMemoryAllocation);
SAME(kInitializationError, cudaErrorInitializationError);
SAME(kInvalidConfiguration, cudaErrorInvalidConfiguration);
SAME(kInvalidPitchValue, cudaErrorInvalidPitchValue);
SAME(kInvalidSymbol, cudaErrorInvalidSymbol);
SAME(kInvalidDevicePointer, cudaErrorInvalidDevicePointer);
SAME(kInvalidMemcpyDirection, cudaErrorInvalidMemcpyDirection);
SAME(kInvalidChannelDescriptor, cudaErrorInvalidChannelDescriptor);
SAME(kInsufficientDriver, cudaErrorInsufficientDriver);
SAME(kDevicesUnavailable, cudaErrorDevicesUnavailable);
SAME(kInvalidDeviceFunction, cudaErrorInvalidDeviceFunction);
SAME(kNoDevice, cudaErrorNoDevice);
SAME(kInvalidDevice, cudaErrorInvalidDevice);
SAME(kNoKernelImageForDevice, cudaErrorNoKernelImageForDevice);
SAME(kInvalidPtx, cudaErrorInvalidPtx);
SAME(kInvalidResourceHandle, cudaErrorInvalidResourceHandle);
SAME(kIllegalAddress, cudaErrorIllegalAddress);
SAME(kMisalignedAddress, cudaErrorMisalignedAddress);
SAME(kLaunchFailure, cudaErrorLaunchFailure);
SAME(kUnknown, cudaErrorUnknown);
SAME(kAttrMultiProcessorCount, cudaDevAttrMultiProcessorCount);
SAME(kAttrComputeMode, cudaDevAttrComputeMode);
SAME(kAttrComputeCapabilityMajor, cudaDevAttrComputeCapabilityMajor);
SAME(kAttrComputeCapabilityMinor, cudaDevAttrComputeCapabilityMinor);
SAME(kComputeModeDefault, cudaComputeModeDefault);
SAME(kComputeModeProhibited, cudaComputeModeProhibited);
SAME(kComputeModeExclusiveProcess, cudaComputeModeExclusiveProcess);
SAME(kHostToDevice, cudaMemcpyHostToDevice);
SAME(kDeviceToHost, cudaMemcpyDeviceToHost);
SAME(kMemcpyDefault, cudaMemcpyDefault);
SAME(kSigned, cudaChannelFormatKindSigned);
SAME(kUnsigned, cudaChannelFormatKindUnsigned);
SAME(kFloat, cudaChannelFormatKindFloat);
SAME(kNone, cudaChannelFormatKindNone);
SAME(kResourceArray, cudaResourceTypeArray);
SAME(kWrap, cudaAddressModeWrap);
SAME(kClamp, cudaAddressModeClamp);
SAME(kMirror, cudaAddressModeMirror);
SAME(kBorder, cudaAddressModeBorder);
SAME(kPoint, cudaFilterModePoint);
SAME(kLinear, cudaFilterModeLinear);
SAME(kElementType, cudaReadModeElementType);
SAME(kNormalizedFloat, cudaReadModeNormalizedFloat);
