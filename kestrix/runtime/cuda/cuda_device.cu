#include "kestrix/runtime/cuda/cuda_device.h"

#include <cuda_runtime.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "kestrix/runtime/cuda/device_kernels.h"
#include "kestrix/runtime/device_records.h"

namespace kestrix::runtime {

const DeviceKernel* find_device_kernel(const char* name) {
  if (name == nullptr) return nullptr;
  const DeviceKernelTable table = device_kernels();
  for (std::size_t i = 0; i < table.count; ++i) {
    if (std::strcmp(table.kernels[i].name, name) == 0) return &table.kernels[i];
  }
  return nullptr;
}
namespace {

static_assert(std::is_same_v<cudaTextureObject_t, unsigned long long>);

// What an Array handle of this device points at. The handle type stays
// opaque to the rest of the library, so the record is only ever reached
// through a handle found in the device's own set.
struct CudaArray {
  cudaArray_t handle;
  ChannelDesc desc;
  std::size_t elementBytes;
  std::size_t width;   // elements
  std::size_t height;  // rows
};

CudaArray* record(Array* array) { return reinterpret_cast<CudaArray*>(array); }
const CudaArray* record(const Array* array) { return reinterpret_cast<const CudaArray*>(array); }

// Runtime errors keep their meaning as statuses; the rest are kUnknown.
Status to_status(cudaError_t e) {
  switch (e) {
    case cudaSuccess:
      return Status::kSuccess;
    case cudaErrorInvalidValue:
    case cudaErrorInvalidPitchValue:
    case cudaErrorInvalidSymbol:
      return Status::kInvalidValue;
    case cudaErrorMemoryAllocation:
      return Status::kMemoryAllocation;
    case cudaErrorInitializationError:
      return Status::kInitialization;
    case cudaErrorInvalidConfiguration:
      return Status::kInvalidConfiguration;
    case cudaErrorInvalidDevicePointer:
      return Status::kInvalidDevicePointer;
    case cudaErrorInvalidTexture:
      return Status::kInvalidTexture;
    case cudaErrorInvalidChannelDescriptor:
      return Status::kInvalidChannelDescriptor;
    case cudaErrorInvalidMemcpyDirection:
      return Status::kInvalidMemcpyDirection;
    case cudaErrorStubLibrary:
      return Status::kNoDriver;
    case cudaErrorInsufficientDriver:
      return Status::kInsufficientDriver;
    case cudaErrorDevicesUnavailable:
      return Status::kDevicesUnavailable;
    case cudaErrorInvalidDeviceFunction:
      return Status::kInvalidDeviceFunction;
    case cudaErrorNoDevice:
      return Status::kNoDevice;
    case cudaErrorInvalidDevice:
      return Status::kInvalidDevice;
    case cudaErrorNoKernelImageForDevice:
    case cudaErrorInvalidKernelImage:
    case cudaErrorInvalidPtx:
    case cudaErrorUnsupportedPtxVersion:
      return Status::kNoKernelImage;
    case cudaErrorInvalidResourceHandle:
      return Status::kInvalidResourceHandle;
    case cudaErrorIllegalAddress:
      return Status::kIllegalAddress;
    case cudaErrorLaunchOutOfResources:
      return Status::kLaunchOutOfResources;
    case cudaErrorLaunchTimeout:
      return Status::kLaunchTimeout;
    case cudaErrorMisalignedAddress:
      return Status::kMisalignedAddress;
    case cudaErrorLaunchFailure:
      return Status::kLaunchFailure;
    default:
      return Status::kUnknown;
  }
}

cudaChannelFormatKind to_cuda(ChannelFormatKind f) {
  switch (f) {
    case ChannelFormatKind::kSigned:
      return cudaChannelFormatKindSigned;
    case ChannelFormatKind::kUnsigned:
      return cudaChannelFormatKindUnsigned;
    case ChannelFormatKind::kFloat:
      return cudaChannelFormatKindFloat;
  }
  return cudaChannelFormatKindNone;
}

cudaTextureAddressMode to_cuda(AddressMode m) {
  return m == AddressMode::kWrap ? cudaAddressModeWrap : cudaAddressModeClamp;
}

// Makes `device` current on the calling thread for the scope's lifetime and
// then restores the device the thread had: a host application that uses CUDA
// itself keeps its own current device across our calls. A negative device
// leaves the thread's device as it is.
class DeviceScope {
 public:
  explicit DeviceScope(int device) {
    if (device < 0) return;
    int previous = -1;
    if (cudaGetDevice(&previous) != cudaSuccess) previous = -1;
    if (previous == device) return;
    error_ = cudaSetDevice(device);
    if (error_ == cudaSuccess) previous_ = previous;
  }
  ~DeviceScope() {
    if (previous_ >= 0) cudaSetDevice(previous_);
  }
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;
  cudaError_t error() const { return error_; }

 private:
  int previous_ = -1;
  cudaError_t error_ = cudaSuccess;
};

void describe(cudaError_t e, char* why, std::size_t size) {
  if (why != nullptr && size > 0) std::snprintf(why, size, "%s: %s", cudaGetErrorName(e), cudaGetErrorString(e));
}

// The runtime's error for a device the module cannot run on, or 0. A device
// qualifies when the library's kernels can run there: the compute mode lets
// this process in and the runtime finds code for every kernel.
int can_run_module(int device) {
  int mode = cudaComputeModeDefault;
  cudaError_t e = cudaDeviceGetAttribute(&mode, cudaDevAttrComputeMode, device);
  if (e != cudaSuccess) return e;
  if (mode == cudaComputeModeProhibited) return cudaErrorDevicesUnavailable;
  DeviceScope scope(device);
  if (scope.error() != cudaSuccess) return scope.error();
  const DeviceKernelTable table = device_kernels();
  for (std::size_t i = 0; i < table.count; ++i) {
    cudaFuncAttributes attributes;
    std::memset(&attributes, 0, sizeof(attributes));
    e = cudaFuncGetAttributes(&attributes, table.kernels[i].function);
    if (e != cudaSuccess) return e;
  }
  return cudaSuccess;
}

// Like the CPU device it tracks what it hands out, so a stray pointer, a copy
// past the end of a buffer or a foreign array handle is refused with a status
// before it reaches the driver.
class CudaDevice final : public DeviceCore {
 public:
  // The driver applies the GPU's own limits at the launch; it reads the
  // arguments through one pointer per parameter.
  CudaDevice() : DeviceCore(LaunchChecks{false, true}) {}
  // Only a test or tool destroys a device; the library's default one lives on.
  ~CudaDevice() override { destroy_texture_locked(); }
  CudaDevice(const CudaDevice&) = delete;
  CudaDevice& operator=(const CudaDevice&) = delete;

  Status getDeviceCount(int* count) override {
    if (count == nullptr) return Status::kInvalidValue;
    return to_status(cudaGetDeviceCount(count));
  }

  Status getDeviceProperties(DeviceProperties* props, int device) override {
    if (props == nullptr) return Status::kInvalidValue;
    cudaDeviceProp p;
    std::memset(&p, 0, sizeof(p));
    cudaError_t e = cudaGetDeviceProperties(&p, device);
    // A device that cannot run the library's code does not qualify.
    if (e == cudaSuccess) e = static_cast<cudaError_t>(can_run_module(device));
    if (e != cudaSuccess) return to_status(e);
    std::memset(props, 0, sizeof(*props));
    static_assert(sizeof(props->name) == sizeof(p.name));
    std::memcpy(props->name, p.name, sizeof(props->name));
    props->name[sizeof(props->name) - 1] = '\0';
    props->major = p.major;
    props->minor = p.minor;
    props->multiProcessorCount = p.multiProcessorCount;
    props->totalGlobalMem = p.totalGlobalMem;
    return Status::kSuccess;
  }

  // Records the device every later operation runs on; the calling thread's own
  // current device stays as it was.
  Status setDevice(int device) override {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceScope scope(device);
    if (scope.error() != cudaSuccess) return to_status(scope.error());
    chosen_device_ = device;
    return Status::kSuccess;
  }

  Status setDeviceFlags(unsigned flags) override {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceScope scope(chosen_device_);
    if (scope.error() != cudaSuccess) return to_status(scope.error());
    return to_status(cudaSetDeviceFlags(flags));
  }

  Status malloc(void** devPtr, std::size_t size) override {
    if (devPtr == nullptr) return Status::kInvalidValue;
    *devPtr = nullptr;
    if (size == 0) return Status::kSuccess;
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceScope scope(chosen_device_);
    if (scope.error() != cudaSuccess) return to_status(scope.error());
    void* p = nullptr;
    const cudaError_t e = cudaMalloc(&p, size);
    if (e != cudaSuccess) return to_status(e);
    if (!track_allocation(p, size)) {
      cudaFree(p);
      return Status::kMemoryAllocation;
    }
    *devPtr = p;
    return Status::kSuccess;
  }

  Status free(void* devPtr) override {
    if (devPtr == nullptr) return Status::kSuccess;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = allocations_.find(static_cast<const unsigned char*>(devPtr));
    if (it == allocations_.end()) return Status::kInvalidDevicePointer;
    DeviceScope scope(chosen_device_);
    if (scope.error() != cudaSuccess) return to_status(scope.error());
    allocations_.erase(it);
    return to_status(cudaFree(devPtr));
  }

  Status memset(void* devPtr, int value, std::size_t count) override {
    if (count == 0) return Status::kSuccess;
    std::lock_guard<std::mutex> lock(mutex_);
    if (devPtr == nullptr || !inside_allocation(allocations_, devPtr, count)) return Status::kInvalidValue;
    DeviceScope scope(chosen_device_);
    if (scope.error() != cudaSuccess) return to_status(scope.error());
    return to_status(cudaMemset(devPtr, value, count));
  }

  Status memcpy(void* dst, const void* src, std::size_t count, MemcpyKind kind) override {
    if (count == 0) return Status::kSuccess;
    if (dst == nullptr || src == nullptr) return Status::kInvalidValue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Status s = check_copy(allocations_, dst, src, count, kind); !ok(s)) return s;
    const cudaMemcpyKind direction =
        kind == MemcpyKind::kHostToDevice ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
    DeviceScope scope(chosen_device_);
    if (scope.error() != cudaSuccess) return to_status(scope.error());
    return to_status(cudaMemcpy(dst, src, count, direction));
  }

  Status mallocArray(Array** array, const ChannelDesc* desc, std::size_t width, std::size_t height,
                     unsigned flags) override {
    std::size_t element = 0;
    if (const Status s = check_array_request(array, desc, &element); !ok(s)) return s;
    if (width == 0) return Status::kInvalidValue;
    const std::size_t rows = height == 0 ? 1 : height;  // a 1D array
    if (width > SIZE_MAX / element / rows) return Status::kMemoryAllocation;

    auto* made = new (std::nothrow) CudaArray{nullptr, *desc, element, width, rows};
    if (made == nullptr) return Status::kMemoryAllocation;
    // Zero-filled from host memory: bytes past what an upload writes read as 0,
    // as on every device of the library.
    auto* zeros = static_cast<unsigned char*>(std::calloc(rows, width * element));
    if (zeros == nullptr) {
      delete made;
      return Status::kMemoryAllocation;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    DeviceScope scope(chosen_device_);
    if (scope.error() != cudaSuccess) return to_status(scope.error());
    const cudaChannelFormatDesc format =
        cudaCreateChannelDesc(desc->x, desc->y, desc->z, desc->w, to_cuda(desc->f));
    cudaError_t e = cudaMallocArray(&made->handle, &format, width, height, flags);
    if (e == cudaSuccess) {
      e = cudaMemcpy2DToArray(made->handle, 0, 0, zeros, width * element, width * element, rows,
                              cudaMemcpyHostToDevice);
      if (e != cudaSuccess) cudaFreeArray(made->handle);
    }
    std::free(zeros);
    if (e != cudaSuccess) {
      delete made;
      return to_status(e);
    }
    auto* handle = reinterpret_cast<Array*>(made);
    if (!track_array(handle)) {
      cudaFreeArray(made->handle);
      delete made;
      return Status::kMemoryAllocation;
    }
    *array = handle;
    return Status::kSuccess;
  }

  Status freeArray(Array* array) override {
    if (array == nullptr) return Status::kSuccess;
    std::lock_guard<std::mutex> lock(mutex_);
    if (arrays_.count(array) == 0) return Status::kInvalidValue;
    DeviceScope scope(chosen_device_);
    if (scope.error() != cudaSuccess) return to_status(scope.error());
    arrays_.erase(array);
    CudaArray* a = record(array);
    // The texture object would outlive the array it reads.
    if (bound_array_ == array) destroy_texture_locked();
    const cudaError_t e = cudaFreeArray(a->handle);
    delete a;
    return to_status(e);
  }

  Status memcpy2DToArray(Array* dst, std::size_t wOffset, std::size_t hOffset, const void* src, std::size_t spitch,
                         std::size_t width, std::size_t height, MemcpyKind kind) override {
    if (kind != MemcpyKind::kHostToDevice) return Status::kInvalidMemcpyDirection;
    std::lock_guard<std::mutex> lock(mutex_);
    if (known_array(dst) == nullptr) return Status::kInvalidValue;
    if (width == 0 || height == 0) return Status::kSuccess;
    if (src == nullptr || spitch < width) return Status::kInvalidValue;
    const CudaArray* a = record(dst);
    const std::size_t rowBytes = a->width * a->elementBytes;
    if (wOffset > rowBytes || width > rowBytes - wOffset) return Status::kInvalidValue;
    if (hOffset > a->height || height > a->height - hOffset) return Status::kInvalidValue;
    DeviceScope scope(chosen_device_);
    if (scope.error() != cudaSuccess) return to_status(scope.error());
    return to_status(
        cudaMemcpy2DToArray(a->handle, wOffset, hOffset, src, spitch, width, height, cudaMemcpyHostToDevice));
  }

  Status bindTextureToArray(const TextureReference* tex, const Array* array, const ChannelDesc* desc) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const CudaArray* a = known_array(array) != nullptr ? record(array) : nullptr;
    if (const Status s = check_texture_binding(tex, desc, a); !ok(s)) return s;
    DeviceScope scope(chosen_device_);
    if (scope.error() != cudaSuccess) return to_status(scope.error());
    destroy_texture_locked();

    cudaResourceDesc resource;
    std::memset(&resource, 0, sizeof(resource));
    resource.resType = cudaResourceTypeArray;
    resource.res.array.array = a->handle;

    // The reference's fixed settings: point sampling, clamping, integer reads
    // and unnormalised coordinates for textSrc.
    cudaTextureDesc sampling;
    std::memset(&sampling, 0, sizeof(sampling));
    for (int axis = 0; axis < 3; ++axis) sampling.addressMode[axis] = to_cuda(tex->addressMode[axis]);
    sampling.filterMode = tex->filterMode == FilterMode::kLinear ? cudaFilterModeLinear : cudaFilterModePoint;
    sampling.readMode =
        tex->readMode == ReadMode::kNormalizedFloat ? cudaReadModeNormalizedFloat : cudaReadModeElementType;
    sampling.normalizedCoords = tex->normalized ? 1 : 0;

    cudaTextureObject_t object = 0;
    cudaError_t e = cudaCreateTextureObject(&object, &resource, &sampling, nullptr);
    if (e != cudaSuccess) return to_status(e);
    e = set_source_texture(object);
    if (e != cudaSuccess) {
      cudaDestroyTextureObject(object);
      return to_status(e);
    }
    bound_texture_ = tex;
    bound_array_ = array;
    texture_object_ = object;
    return Status::kSuccess;
  }

  Status unbindTexture(const TextureReference* tex) override {
    if (tex == nullptr) return Status::kInvalidTexture;
    std::lock_guard<std::mutex> lock(mutex_);
    if (bound_texture_ == tex) {
      DeviceScope scope(chosen_device_);
      if (scope.error() != cudaSuccess) return to_status(scope.error());
      destroy_texture_locked();
    }
    return Status::kSuccess;
  }

  Status launch(const KernelEntry* entry) override {
    std::lock_guard<std::mutex> serial(launch_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a registered entry's name is read.
    const DeviceKernel* kernel = modules_.registered(entry) ? find_device_kernel(entry->name) : nullptr;
    const ParameterLayout layout = kernel != nullptr ? ParameterLayout{kernel->offsets, kernel->argumentCount}
                                                     : ParameterLayout{nullptr, 0};
    if (const Status s = take_launch(entry, kernel != nullptr ? &layout : nullptr); !ok(s)) return s;
    void* pointers[LaunchSetup::kMaxArguments];
    for (std::size_t i = 0; i < setup_.count; ++i) pointers[i] = setup_.arguments + setup_.offsets[i];

    DeviceScope scope(chosen_device_);
    if (scope.error() != cudaSuccess) return to_status(scope.error());
    const dim3 grid(setup_.grid.x, setup_.grid.y, setup_.grid.z);
    const dim3 block(setup_.block.x, setup_.block.y, setup_.block.z);
    return to_status(cudaLaunchKernel(kernel->function, grid, block, pointers, setup_.sharedBytes, nullptr));
  }

  Status threadSynchronize() override {
    DeviceScope scope(chosen_device_);
    if (scope.error() != cudaSuccess) return to_status(scope.error());
    return to_status(cudaDeviceSynchronize());
  }

  Status deviceReset() override {
    std::lock_guard<std::mutex> serial(launch_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceScope scope(chosen_device_);
    if (scope.error() != cudaSuccess) return to_status(scope.error());
    // The reset releases every allocation, array and texture object of the
    // process on the device; only our records of them are left to drop.
    const cudaError_t e = cudaDeviceReset();
    forget_all_locked();
    return to_status(e);
  }

 private:
  void destroy_texture_locked() {
    if (texture_object_ != 0) cudaDestroyTextureObject(texture_object_);
    texture_object_ = 0;
    bound_texture_ = nullptr;
    bound_array_ = nullptr;
  }

  void forget_all_locked() {
    for (const Array* a : arrays_) delete record(a);
    arrays_.clear();
    allocations_.clear();
    texture_object_ = 0;
    bound_texture_ = nullptr;
    bound_array_ = nullptr;
    setup_.configured = false;
  }

  // The module's code is registered with the CUDA runtime by nvcc's own
  // start-up code for device_kernels.cu; the device only learns which entries
  // the library may launch.
  bool runnable(const KernelEntry& entry) const override { return find_device_kernel(entry.name) != nullptr; }

  // The CUDA runtime keeps the current device per host thread; every
  // operation makes the chosen one current for its own duration only.
  std::atomic<int> chosen_device_{-1};  // -1 until setDevice succeeds

  const TextureReference* bound_texture_ = nullptr;
  const Array* bound_array_ = nullptr;
  unsigned long long texture_object_ = 0;  // cudaTextureObject_t, 0 when none

  std::mutex launch_mutex_;
};

}  // namespace

Status probe_cuda_device(char* why, std::size_t size) {
  int count = 0;
  cudaError_t e = cudaGetDeviceCount(&count);
  if (e == cudaSuccess && count < 1) e = cudaErrorNoDevice;
  if (e != cudaSuccess) {
    cudaGetLastError();  // a missing driver leaves its error behind
    describe(e, why, size);
    return to_status(e);
  }
  cudaError_t last = cudaErrorNoDevice;
  for (int i = 0; i < count; ++i) {
    cudaDeviceProp props;
    std::memset(&props, 0, sizeof(props));
    e = cudaGetDeviceProperties(&props, i);
    // The chosen device must also pass the set-up's own test of the major number.
    if (e == cudaSuccess && !(props.major >= 1 && props.major < 153)) e = cudaErrorNoDevice;
    if (e == cudaSuccess) e = static_cast<cudaError_t>(can_run_module(i));
    if (e == cudaSuccess) return Status::kSuccess;
    last = e;
  }
  cudaGetLastError();
  describe(last, why, size);
  return to_status(last);
}

std::unique_ptr<Runtime> make_cuda_device() { return std::make_unique<CudaDevice>(); }

Runtime& cuda_device() {
  // Static storage, never destroyed: a library unloaded and loaded again
  // leaks no device object, and unload-time teardown still talks to it.
  alignas(CudaDevice) static unsigned char storage[sizeof(CudaDevice)];
  static CudaDevice* const device = new (storage) CudaDevice();
  return *device;
}

}  // namespace kestrix::runtime
