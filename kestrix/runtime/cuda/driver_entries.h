// The CUDA driver entry points kestrix uses, as one list macro; the types it
// names are those of driver_api.h.
#pragma once

// Every entry point the library resolves, as X(name exported by the driver,
// member name, return type, parameters). One list serves the loader's table,
// its symbol names and the stand-in driver's definitions.
#define KX_CUDA_DRIVER_ENTRIES(X)                                                                                   \
  X(cuInit, init, (unsigned flags))                                                                                 \
  X(cuDriverGetVersion, driverGetVersion, (int* version))                                                           \
  X(cuGetErrorName, getErrorName, (CUresult error, const char** name))                                              \
  X(cuGetErrorString, getErrorString, (CUresult error, const char** text))                                          \
  X(cuDeviceGetCount, deviceGetCount, (int* count))                                                                 \
  X(cuDeviceGet, deviceGet, (CUdevice * device, int ordinal))                                                       \
  X(cuDeviceGetName, deviceGetName, (char* name, int length, CUdevice device))                                      \
  X(cuDeviceGetAttribute, deviceGetAttribute, (int* value, CUdevice_attribute attribute, CUdevice device))          \
  X(cuDeviceTotalMem_v2, deviceTotalMem, (std::size_t * bytes, CUdevice device))                                    \
  X(cuDevicePrimaryCtxRetain, primaryCtxRetain, (CUcontext * context, CUdevice device))                             \
  X(cuDevicePrimaryCtxRelease_v2, primaryCtxRelease, (CUdevice device))                                             \
  X(cuDevicePrimaryCtxGetState, primaryCtxGetState, (CUdevice device, unsigned* flags, int* active))                \
  X(cuDevicePrimaryCtxSetFlags_v2, primaryCtxSetFlags, (CUdevice device, unsigned flags))                           \
  X(cuCtxPushCurrent_v2, ctxPushCurrent, (CUcontext context))                                                       \
  X(cuCtxPopCurrent_v2, ctxPopCurrent, (CUcontext * context))                                                       \
  X(cuModuleLoadDataEx, moduleLoadDataEx,                                                                           \
    (CUmodule * module, const void* image, unsigned count, CUjit_option* options, void** values))                   \
  X(cuModuleUnload, moduleUnload, (CUmodule module))                                                                \
  X(cuModuleGetFunction, moduleGetFunction, (CUfunction * function, CUmodule module, const char* name))             \
  X(cuModuleGetGlobal_v2, moduleGetGlobal,                                                                          \
    (CUdeviceptr * address, std::size_t * bytes, CUmodule module, const char* name))                                \
  X(cuMemAlloc_v2, memAlloc, (CUdeviceptr * address, std::size_t bytes))                                            \
  X(cuMemFree_v2, memFree, (CUdeviceptr address))                                                                   \
  X(cuMemsetD8Async, memsetD8Async, (CUdeviceptr address, unsigned char value, std::size_t count, CUstream s))      \
  X(cuMemcpyHtoDAsync_v2, memcpyHtoDAsync, (CUdeviceptr dst, const void* src, std::size_t bytes, CUstream s))       \
  X(cuMemcpyDtoHAsync_v2, memcpyDtoHAsync, (void* dst, CUdeviceptr src, std::size_t bytes, CUstream s))             \
  X(cuMemcpy2DAsync_v2, memcpy2DAsync, (const CUDA_MEMCPY2D* copy, CUstream s))                                     \
  X(cuTexObjectCreate, texObjectCreate,                                                                             \
    (CUtexObject * object, const CUDA_RESOURCE_DESC* resource, const CUDA_TEXTURE_DESC* texture, const void* view)) \
  X(cuTexObjectDestroy, texObjectDestroy, (CUtexObject object))                                                     \
  X(cuStreamCreate, streamCreate, (CUstream * stream, unsigned flags))                                              \
  X(cuStreamDestroy_v2, streamDestroy, (CUstream stream))                                                           \
  X(cuStreamSynchronize, streamSynchronize, (CUstream stream))                                                      \
  X(cuStreamWaitEvent, streamWaitEvent, (CUstream stream, CUevent event, unsigned flags))                           \
  X(cuEventCreate, eventCreate, (CUevent * event, unsigned flags))                                                  \
  X(cuEventDestroy_v2, eventDestroy, (CUevent event))                                                               \
  X(cuEventRecord, eventRecord, (CUevent event, CUstream stream))                                                   \
  X(cuEventSynchronize, eventSynchronize, (CUevent event))                                                          \
  X(cuCtxSynchronize, ctxSynchronize, ())                                                                           \
  X(cuMemHostAlloc, memHostAlloc, (void** pointer, std::size_t bytes, unsigned flags))                              \
  X(cuMemFreeHost, memFreeHost, (void* pointer))                                                                    \
  X(cuMemHostGetFlags, memHostGetFlags, (unsigned* flags, void* pointer))                                           \
  X(cuLaunchKernel, launchKernel,                                                                                   \
    (CUfunction function, unsigned gridX, unsigned gridY, unsigned gridZ, unsigned blockX, unsigned blockY,         \
     unsigned blockZ, unsigned sharedBytes, CUstream stream, void** parameters, void** extra))
