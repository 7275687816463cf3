#include "kestrix/runtime/cuda/cuda_device.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/kernels/fused_frame.h"
#include "kestrix/runtime/cuda/device_image.h"
#include "kestrix/runtime/cuda/driver_loader.h"
#include "kestrix/runtime/cuda/frame_capture.h"
#include "kestrix/runtime/device_records.h"

namespace kestrix::runtime {
namespace {

using namespace kestrix::cuda;

// Driver errors keep their meaning as statuses; the rest are kUnknown.
Status to_status(CUresult e) {
  switch (e) {
    case CUDA_SUCCESS: return Status::kSuccess;
    case CUDA_ERROR_INVALID_VALUE: return Status::kInvalidValue;
    case CUDA_ERROR_OUT_OF_MEMORY: return Status::kMemoryAllocation;
    case CUDA_ERROR_NOT_INITIALIZED:
    case CUDA_ERROR_DEINITIALIZED: return Status::kInitialization;
    case CUDA_ERROR_STUB_LIBRARY: return Status::kNoDriver;
    case CUDA_ERROR_SYSTEM_DRIVER_MISMATCH: return Status::kInsufficientDriver;
    case CUDA_ERROR_NO_DEVICE: return Status::kNoDevice;
    case CUDA_ERROR_INVALID_DEVICE: return Status::kInvalidDevice;
    case CUDA_ERROR_INVALID_IMAGE:
    case CUDA_ERROR_NO_BINARY_FOR_GPU:
    case CUDA_ERROR_INVALID_PTX:
    case CUDA_ERROR_UNSUPPORTED_PTX_VERSION: return Status::kNoKernelImage;
    case CUDA_ERROR_NOT_PERMITTED:
    case CUDA_ERROR_DEVICE_UNAVAILABLE: return Status::kDevicesUnavailable;
    case CUDA_ERROR_INVALID_CONTEXT:
    case CUDA_ERROR_INVALID_HANDLE: return Status::kInvalidResourceHandle;
    case CUDA_ERROR_NOT_FOUND: return Status::kInvalidDeviceFunction;
    case CUDA_ERROR_ILLEGAL_ADDRESS: return Status::kIllegalAddress;
    case CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES: return Status::kLaunchOutOfResources;
    case CUDA_ERROR_LAUNCH_TIMEOUT: return Status::kLaunchTimeout;
    case CUDA_ERROR_MISALIGNED_ADDRESS: return Status::kMisalignedAddress;
    case CUDA_ERROR_LAUNCH_FAILED: return Status::kLaunchFailure;
    default: return Status::kUnknown;
  }
}

CUdeviceptr device_address(const void* p) { return static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(p)); }
void* host_view(CUdeviceptr p) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(p)); }

// What an Array handle of this device points at: pitched device memory that
// the source texture reads. The handle type stays opaque to the rest of the
// library, so the record is only ever reached through a handle found in the
// device's own set.
struct GpuArray {
  CUdeviceptr memory;
  ChannelDesc desc;
  std::size_t elementBytes;
  std::size_t width;   // elements
  std::size_t height;  // rows
  std::size_t pitch;   // bytes between rows, a multiple of the texture pitch alignment
  CUtexObject texture = 0;
  TextureReference sampledAs{};  // the settings `texture` was made with
  // Page-locked rows (width * elementBytes bytes apart) a fused frame stages
  // its upload in, made with the array; null where the driver had none.
  unsigned char* staging = nullptr;
};

GpuArray* record(Array* array) { return reinterpret_cast<GpuArray*>(array); }
const GpuArray* record(const Array* array) { return reinterpret_cast<const GpuArray*>(array); }

bool same_sampling(const TextureReference& a, const TextureReference& b) {
  return a.normalized == b.normalized && a.filterMode == b.filterMode && a.readMode == b.readMode &&
         a.addressMode[0] == b.addressMode[0] && a.addressMode[1] == b.addressMode[1] &&
         a.addressMode[2] == b.addressMode[2];
}

CUaddress_mode to_driver(AddressMode m) {
  return m == AddressMode::kWrap ? CU_TR_ADDRESS_MODE_WRAP : CU_TR_ADDRESS_MODE_CLAMP;
}

// KESTRIX_CUDA_DEVICE=N: only GPU N may be used; -1 when unset.
int device_override() {
  const char* value = std::getenv("KESTRIX_CUDA_DEVICE");
  if (value == nullptr || *value == '\0') return -1;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  return (*end == '\0' && n >= 0 && n < 1024) ? static_cast<int>(n) : 1024;  // junk names no device
}

// What the library holds on one GPU while it uses it: a reference to the
// device's primary context (shared with the host application, whose own work
// in it is never touched), the module, a stream of its own and the module's
// slot for the source texture object.
struct Held {
  int device = -1;
  CUdevice handle = 0;
  CUcontext context = nullptr;
  CUmodule module = nullptr;
  CUstream stream = nullptr;
  CUdeviceptr textureSlot = 0;
  bool ownFlags = false;  // the context was not active before the library made it so
  std::size_t pitchAlignment = 32;
  std::size_t maxWidth = 0, maxHeight = 0, maxPitch = 0;  // pitched 2D texture limits
  std::map<std::string, CUfunction> functions;
  // A fused frame's second stream, for the uploads, and its events: the
  // compute stream waits for each chunk of rows, the upload stream for work
  // already on the compute stream. Null fused: the image has no fused kernel.
  CUstream upload = nullptr;
  CUevent uploaded = nullptr;
  CUevent computed = nullptr;
  CUfunction fused = nullptr;
};

// KESTRIX_GPU_FUSED=0 runs every frame launch by launch; KESTRIX_GPU_BAND_ROWS
// sets a fused frame's band height in output rows (rounded up to even).
bool fused_frames_wanted() {
  const char* v = std::getenv("KESTRIX_GPU_FUSED");
  return v == nullptr || std::strcmp(v, "0") != 0;
}
int band_block_rows() {
  const char* v = std::getenv("KESTRIX_GPU_BAND_ROWS");
  const long rows = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  return rows > 0 && rows < (1L << 20) ? static_cast<int>((rows + 1) / 2) : 32;
}

// The fused kernel's tables and parameters on the device, kept while the
// frame's geometry and buffers stay the same.
struct FusedBuffers {
  kernels::FusedFrameParams params{};  // as the device holds them
  bool valid = false;
  CUdeviceptr device = 0;  // params, then the column table, then the row table
  std::size_t bytes = 0;
  std::vector<unsigned char> host;  // what was copied there (read by the queued copy)
};

// The tables depend on the sizes and ratios alone, not on the pixel size.
bool same_geometry(const kernels::FusedFrameParams& a, const kernels::FusedFrameParams& b) {
  return a.scaler == b.scaler && a.srcW == b.srcW && a.srcH == b.srcH && a.dstW == b.dstW && a.dstH == b.dstH &&
         std::memcmp(&a.fx, &b.fx, sizeof(float)) == 0 && std::memcmp(&a.fy, &b.fy, sizeof(float)) == 0;
}

bool same_frame(const kernels::FusedFrameParams& a, const kernels::FusedFrameParams& b) {
  return same_geometry(a, b) && a.bpp == b.bpp && a.format == b.format && a.out == b.out && a.alpha == b.alpha &&
         a.aW == b.aW && a.aH == b.aH && a.aStride == b.aStride;
}

// The CUDA device: every runtime operation over the driver API, with the
// bookkeeping every device shares. Work goes onto the device's own
// non-blocking stream; inside a frame the host waits once, for the copy back.
class CudaDevice final : public DeviceCore {
 public:
  // The driver applies the GPU's own limits at the launch; it reads the
  // arguments through one pointer per parameter.
  // Launches inside a frame are held back, so the GPU's limits are applied as
  // they are configured, with the driver's status; the driver reads the
  // arguments through one pointer per parameter.
  CudaDevice()
      : DeviceCore(LaunchChecks{true, true}), fusedWanted_(fused_frames_wanted()), bandBlockRows_(band_block_rows()) {
    uploads_.reserve(4);
    launches_.reserve(8);
  }
  ~CudaDevice() override { unload(); }
  CudaDevice(const CudaDevice&) = delete;
  CudaDevice& operator=(const CudaDevice&) = delete;

  Status probe(char* why, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open(why, size)) return Status::kInsufficientDriver;
    int count = 0;
    CUresult e = driver_->deviceGetCount(&count);
    if (e == CUDA_SUCCESS && count < 1) e = CUDA_ERROR_NO_DEVICE;
    if (e != CUDA_SUCCESS) {
      describe(e, "no CUDA device", why, size);
      return to_status(e);
    }
    Status last = Status::kNoDevice;
    for (int i = 0; i < count; ++i) {
      int major = 0;
      e = driver_->deviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, i);
      if (e != CUDA_SUCCESS) {
        last = to_status(e);
        describe(e, "device attributes", why, size);
        continue;
      }
      // The set-up's own rule for the major number, then the library's code.
      if (!(major >= 1 && major < 153)) {
        std::snprintf(why, size, "GPU %d has compute capability major number %d", i, major);
        continue;
      }
      last = qualify_locked(i, why, size);
      if (ok(last)) {
        char name[128] = "";
        int minor = 0;
        driver_->deviceGetName(name, sizeof(name) - 1, i);
        driver_->deviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, i);
        if (why != nullptr && size > 0)
          std::snprintf(why, size, "GPU %d, %s, compute capability %d.%d", i, name, major, minor);
        return last;
      }
    }
    return last;
  }

  Status getDeviceCount(int* count) override {
    if (count == nullptr) return Status::kInvalidValue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open(nullptr, 0)) return Status::kInsufficientDriver;
    return to_status(driver_->deviceGetCount(count));
  }

  Status getDeviceProperties(DeviceProperties* props, int device) override {
    if (props == nullptr) return Status::kInvalidValue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open(nullptr, 0)) return Status::kInsufficientDriver;
    CUdevice d = 0;
    if (const CUresult e = driver_->deviceGet(&d, device); e != CUDA_SUCCESS) return to_status(e);
    DeviceProperties p;
    std::memset(&p, 0, sizeof(p));
    CUresult e = driver_->deviceGetName(p.name, sizeof(p.name) - 1, d);
    if (e == CUDA_SUCCESS) e = driver_->deviceGetAttribute(&p.major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, d);
    if (e == CUDA_SUCCESS) e = driver_->deviceGetAttribute(&p.minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, d);
    if (e == CUDA_SUCCESS) {
      e = driver_->deviceGetAttribute(&p.multiProcessorCount, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, d);
    }
    if (e == CUDA_SUCCESS) e = driver_->deviceTotalMem(&p.totalGlobalMem, d);
    if (e != CUDA_SUCCESS) return to_status(e);
    // A device that cannot run the library's code does not qualify.
    if (const Status s = qualify_locked(device, nullptr, 0); !ok(s)) return s;
    p.name[sizeof(p.name) - 1] = '\0';
    *props = p;
    return Status::kSuccess;
  }

  // Chooses the GPU later work runs on. The calling thread's own current
  // context stays as it was.
  Status setDevice(int device) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open(nullptr, 0)) return Status::kInsufficientDriver;
    if (const Status s = qualify_locked(device, nullptr, 0); !ok(s)) return s;
    chosen_ = device;
    // Frames made before the set-up keep their GPU until cu_cleanup.
    if (held_.context != nullptr && held_.device != device && allocations_.empty() && arrays_.empty()) {
      release_all_locked();
      return acquire_locked(device, &held_, nullptr, 0);
    }
    return Status::kSuccess;
  }

  // The primary context is shared with the host: its scheduling flags are set
  // only while no one else has made it active (see acquire).
  Status setDeviceFlags(unsigned flags) override {
    std::lock_guard<std::mutex> lock(mutex_);
    flags_ = flags;
    if (held_.context == nullptr || !held_.ownFlags) return Status::kSuccess;
    return to_status(driver_->primaryCtxSetFlags(held_.handle, flags));
  }

  Status malloc(void** devPtr, std::size_t size) override {
    if (devPtr == nullptr) return Status::kInvalidValue;
    *devPtr = nullptr;
    if (size == 0) return Status::kSuccess;
    std::lock_guard<std::mutex> lock(mutex_);
    ContextScope scope(*this);
    if (!ok(scope.status())) return scope.status();
    if (const Status s = flush_locked(); !ok(s)) return s;
    CUdeviceptr p = 0;
    if (const CUresult e = driver_->memAlloc(&p, size); e != CUDA_SUCCESS) return to_status(e);
    if (!track_allocation(host_view(p), size)) {
      driver_->memFree(p);
      return Status::kMemoryAllocation;
    }
    *devPtr = host_view(p);
    return Status::kSuccess;
  }

  Status free(void* devPtr) override {
    if (devPtr == nullptr) return Status::kSuccess;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = allocations_.find(static_cast<const unsigned char*>(devPtr));
    if (it == allocations_.end()) return Status::kInvalidDevicePointer;
    ContextScope scope(*this);
    if (!ok(scope.status())) return scope.status();
    flush_locked();
    drain_locked();  // queued work may still use it
    allocations_.erase(it);
    if (outputStaging_.device == devPtr) release_output_staging_locked();
    if (fused_.valid && (static_cast<const void*>(fused_.params.out) == devPtr ||
                         static_cast<const void*>(fused_.params.alpha) == devPtr)) {
      fused_.valid = false;  // its parameters name the buffer
    }
    return to_status(driver_->memFree(device_address(devPtr)));
  }

  Status memset(void* devPtr, int value, std::size_t count) override {
    if (count == 0) return Status::kSuccess;
    std::lock_guard<std::mutex> lock(mutex_);
    if (devPtr == nullptr || !inside_allocation(allocations_, devPtr, count)) return Status::kInvalidValue;
    ContextScope scope(*this);
    if (!ok(scope.status())) return scope.status();
    if (const Status s = flush_locked(); !ok(s)) return s;
    return queued(
        driver_->memsetD8Async(device_address(devPtr), static_cast<unsigned char>(value), count, held_.stream));
  }

  Status memcpy(void* dst, const void* src, std::size_t count, MemcpyKind kind) override {
    if (count == 0) return Status::kSuccess;
    if (dst == nullptr || src == nullptr) return Status::kInvalidValue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Status s = check_copy(allocations_, dst, src, count, kind); !ok(s)) return s;
    ContextScope scope(*this);
    if (!ok(scope.status())) return scope.status();
    // A frame's copy back: its held-back work runs fused where it can.
    if (kind == MemcpyKind::kDeviceToHost && capturing() && !launches_.empty()) {
      Status fusedResult = Status::kSuccess;
      if (run_fused_locked(dst, src, count, &fusedResult)) return fusedResult;
    }
    if (const Status s = flush_locked(); !ok(s)) return s;
    if (kind == MemcpyKind::kHostToDevice) {
      const Status s = queued(driver_->memcpyHtoDAsync(device_address(dst), src, count, held_.stream));
      // The caller's memory may go as soon as we return, except within a
      // frame, whose end waits for everything the frame queued.
      return ok(s) && !inFrame_ ? drain_locked() : s;
    }
    const Status s = queued(driver_->memcpyDtoHAsync(dst, device_address(src), count, held_.stream));
    return ok(s) ? drain_locked() : s;
  }

  // A fused frame comes back through the host staging, and the copy out of
  // it reverses the rows: the same two copies as a top-down frame. Any other
  // copy back is copied, then reversed in place.
  Status memcpyFlipped(void* dst, const void* src, std::size_t count, const FramePlanes& frame) override {
    if (count == 0) return Status::kSuccess;
    if (dst == nullptr || src == nullptr || planes_end(frame) > count) return Status::kInvalidValue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const Status s = check_copy(allocations_, dst, src, count, MemcpyKind::kDeviceToHost); !ok(s)) return s;
      ContextScope scope(*this);
      if (!ok(scope.status())) return scope.status();
      if (capturing() && !launches_.empty()) {
        Status fusedResult = Status::kSuccess;
        if (run_fused_locked(dst, src, count, &fusedResult, &frame)) return fusedResult;
      }
    }
    return Runtime::memcpyFlipped(dst, src, count, frame);
  }

  Status mallocArray(Array** array, const ChannelDesc* desc, std::size_t width, std::size_t height,
                     unsigned flags) override {
    std::size_t element = 0;
    if (const Status s = check_array_request(array, desc, &element); !ok(s)) return s;
    if (width == 0 || flags != 0) return Status::kInvalidValue;
    const std::size_t rows = height == 0 ? 1 : height;  // a 1D array
    std::lock_guard<std::mutex> lock(mutex_);
    ContextScope scope(*this);
    if (!ok(scope.status())) return scope.status();
    if (const Status s = flush_locked(); !ok(s)) return s;
    // The texture unit's limits for pitched memory.
    if (width > held_.maxWidth || rows > held_.maxHeight || width > SIZE_MAX / element) return Status::kInvalidValue;
    const std::size_t rowBytes = width * element;
    const std::size_t pitch = (rowBytes + held_.pitchAlignment - 1) / held_.pitchAlignment * held_.pitchAlignment;
    if (pitch > held_.maxPitch || pitch > SIZE_MAX / rows) return Status::kInvalidValue;

    auto* made = new (std::nothrow) GpuArray{0, *desc, element, width, rows, pitch};
    if (made == nullptr) return Status::kMemoryAllocation;
    CUresult e = driver_->memAlloc(&made->memory, pitch * rows);
    // Zero on the device: bytes past what an upload writes read as 0, as on
    // every device of the library, without sending zeros over the bus.
    if (e == CUDA_SUCCESS) {
      e = driver_->memsetD8Async(made->memory, 0, pitch * rows, held_.stream);
      if (e != CUDA_SUCCESS) driver_->memFree(made->memory);
    }
    if (e != CUDA_SUCCESS) {
      delete made;
      return to_status(e);
    }
    pending_ = true;
    // Fused frames stage their rows here; without it they run in order.
    if (fusedWanted_ && held_.fused != nullptr && element == 1) {
      void* staging = nullptr;
      if (driver_->memHostAlloc(&staging, rowBytes * rows, 0) == CUDA_SUCCESS) {
        made->staging = static_cast<unsigned char*>(staging);
      }
    }
    auto* handle = reinterpret_cast<Array*>(made);
    if (!track_array(handle)) {
      drain_locked();
      if (made->staging != nullptr) driver_->memFreeHost(made->staging);
      driver_->memFree(made->memory);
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
    ContextScope scope(*this);
    if (!ok(scope.status())) return scope.status();
    flush_locked();
    drain_locked();
    arrays_.erase(array);
    if (boundArray_ == array) boundArray_ = nullptr;
    GpuArray* a = record(array);
    if (a->staging != nullptr) driver_->memFreeHost(a->staging);
    if (a->texture != 0) driver_->texObjectDestroy(a->texture);
    if (slotHolds_ == a->texture) slotHolds_ = 0;
    const CUresult e = driver_->memFree(a->memory);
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
    const GpuArray* a = record(dst);
    const std::size_t rowBytes = a->width * a->elementBytes;
    if (wOffset > rowBytes || width > rowBytes - wOffset) return Status::kInvalidValue;
    if (hOffset > a->height || height > a->height - hOffset) return Status::kInvalidValue;
    ContextScope scope(*this);
    if (!ok(scope.status())) return scope.status();
    // A frame's upload is held back with its launches; an upload after a
    // launch lets the launches run first, to keep the calls' order.
    if (capturing()) {
      if (!launches_.empty()) {
        if (const Status s = flush_locked(); !ok(s)) return s;
      }
      if (uploads_.size() < uploads_.capacity()) {
        uploads_.push_back(
            gpu::CapturedUpload{dst, wOffset, hOffset, static_cast<const unsigned char*>(src), spitch, width, height});
        return Status::kSuccess;
      }
    }
    CUDA_MEMCPY2D copy;
    std::memset(&copy, 0, sizeof(copy));
    copy.srcMemoryType = CU_MEMORYTYPE_HOST;
    copy.srcHost = src;
    copy.srcPitch = spitch;
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.dstDevice = a->memory;
    copy.dstXInBytes = wOffset;
    copy.dstY = hOffset;
    copy.dstPitch = a->pitch;
    copy.WidthInBytes = width;
    copy.Height = height;
    const Status s = queued(driver_->memcpy2DAsync(&copy, held_.stream));
    return ok(s) && !inFrame_ ? drain_locked() : s;
  }

  // The texture object is made with the buffer's first binding and kept with
  // it; binding it again costs no driver call.
  Status bindTextureToArray(const TextureReference* tex, const Array* array, const ChannelDesc* desc) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const GpuArray* known = known_array(array) != nullptr ? record(array) : nullptr;
    if (const Status s = check_texture_binding(tex, desc, known); !ok(s)) return s;
    ContextScope scope(*this);
    if (!ok(scope.status())) return scope.status();
    GpuArray* a = record(const_cast<Array*>(array));
    // Held-back launches read the slot as it is now.
    if (!launches_.empty() && (a->texture == 0 || !same_sampling(a->sampledAs, *tex) || slotHolds_ != a->texture)) {
      if (const Status s = flush_locked(); !ok(s)) return s;
    }
    if (a->texture == 0 || !same_sampling(a->sampledAs, *tex)) {
      CUDA_RESOURCE_DESC resource;
      std::memset(&resource, 0, sizeof(resource));
      resource.resType = CU_RESOURCE_TYPE_PITCH2D;
      resource.res.pitch2D.devPtr = a->memory;
      resource.res.pitch2D.format = CU_AD_FORMAT_UNSIGNED_INT8;
      resource.res.pitch2D.numChannels = 1;
      resource.res.pitch2D.width = a->width;
      resource.res.pitch2D.height = a->height;
      resource.res.pitch2D.pitchInBytes = a->pitch;
      CUDA_TEXTURE_DESC sampling;
      std::memset(&sampling, 0, sizeof(sampling));
      for (int axis = 0; axis < 3; ++axis) sampling.addressMode[axis] = to_driver(tex->addressMode[axis]);
      sampling.filterMode = tex->filterMode == FilterMode::kLinear ? CU_TR_FILTER_MODE_LINEAR : CU_TR_FILTER_MODE_POINT;
      if (tex->readMode == ReadMode::kElementType) sampling.flags |= CU_TRSF_READ_AS_INTEGER;
      if (tex->normalized) sampling.flags |= CU_TRSF_NORMALIZED_COORDINATES;
      CUtexObject object = 0;
      if (const CUresult e = driver_->texObjectCreate(&object, &resource, &sampling, nullptr); e != CUDA_SUCCESS) {
        return to_status(e);
      }
      if (a->texture != 0) {
        drain_locked();
        driver_->texObjectDestroy(a->texture);
        if (slotHolds_ == a->texture) slotHolds_ = 0;
      }
      a->texture = object;
      a->sampledAs = *tex;
    }
    if (slotHolds_ != a->texture) {
      // The kernels read the object from the module's constant; the copy
      // reads slotValue_ when it runs, so an earlier one must have run.
      if (slotCopyQueued_) drain_locked();
      slotValue_ = a->texture;
      const Status s =
          queued(driver_->memcpyHtoDAsync(held_.textureSlot, &slotValue_, sizeof(slotValue_), held_.stream));
      if (!ok(s)) return s;
      slotCopyQueued_ = true;
      slotHolds_ = a->texture;
    }
    boundTexture_ = tex;
    boundArray_ = array;
    return Status::kSuccess;
  }

  Status unbindTexture(const TextureReference* tex) override {
    if (tex == nullptr) return Status::kInvalidTexture;
    std::lock_guard<std::mutex> lock(mutex_);
    if (boundTexture_ == tex) {
      boundTexture_ = nullptr;
      boundArray_ = nullptr;
    }
    return Status::kSuccess;
  }

  Status launch(const KernelEntry* entry) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a registered entry's name and layout are read.
    const bool registered = modules_.registered(entry);
    const ParameterLayout layout = registered && entry->parameterOffsets != nullptr
                                       ? ParameterLayout{entry->parameterOffsets, entry->parameterCount}
                                       : ParameterLayout{nullptr, 0};
    if (const Status s = take_launch(entry, layout.offsets != nullptr ? &layout : nullptr); !ok(s)) return s;
    ContextScope scope(*this);
    if (!ok(scope.status())) return scope.status();
    CUfunction function = nullptr;
    if (const Status s = function_locked(entry->name, &function); !ok(s)) return s;
    // Inside a frame the launch waits for the copy back, which runs the
    // frame fused when it is the frame pattern.
    if (capturing() && launches_.size() < launches_.capacity() && setup_.sharedBytes == 0) {
      gpu::CapturedLaunch l{entry, setup_.grid, setup_.block, boundArray_, {}, setup_.count, {}};
      std::memcpy(l.args.data(), setup_.arguments, sizeof(setup_.arguments));
      for (std::size_t i = 0; i < setup_.count && i < l.offsets.size(); ++i) l.offsets[i] = setup_.offsets[i];
      launches_.push_back(l);
      return Status::kSuccess;
    }
    if (const Status s = flush_locked(); !ok(s)) return s;
    void* pointers[LaunchSetup::kMaxArguments];
    for (std::size_t i = 0; i < setup_.count; ++i) pointers[i] = setup_.arguments + setup_.offsets[i];
    return queued(driver_->launchKernel(function, setup_.grid.x, setup_.grid.y, setup_.grid.z, setup_.block.x,
                                        setup_.block.y, setup_.block.z, static_cast<unsigned>(setup_.sharedBytes),
                                        held_.stream, pointers, nullptr));
  }

  // Within a frame the stream keeps the stages in order and the copy back
  // waits for them all, so a stage's wait costs nothing; outside one it waits
  // for the library's own stream, never for the host's work.
  Status threadSynchronize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inFrame_ || held_.context == nullptr) return Status::kSuccess;
    ContextScope scope(*this);
    if (!ok(scope.status())) return scope.status();
    return drain_locked();
  }

  // Releases everything the library made on the GPU, and its reference to
  // the primary context. Unlike a device reset, it leaves the context and
  // everything the host application made in it alone.
  Status deviceReset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    release_all_locked();
    return Status::kSuccess;
  }

  void beginFrame() override {
    std::lock_guard<std::mutex> lock(mutex_);
    inFrame_ = true;
    frameThread_ = std::this_thread::get_id();
    // One push for the whole frame; an error shows at the frame's first call.
    if (ok(ready_locked()) && driver_->ctxPushCurrent(held_.context) == CUDA_SUCCESS) framePushed_ = true;
  }

  void endFrame() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Work the frame held back runs now, in order (a frame that failed before
    // its copy back); no host memory of the frame is read after it ends.
    if (held_.context != nullptr && (!uploads_.empty() || !launches_.empty())) {
      ContextScope scope(*this);
      flush_locked();
    }
    uploads_.clear();
    launches_.clear();
    if (held_.context != nullptr && pending_) {
      if (!framePushed_) {
        ContextScope scope(*this);
        drain_locked();
      } else {
        drain_locked();
      }
    }
    if (framePushed_) {
      CUcontext popped = nullptr;
      driver_->ctxPopCurrent(&popped);
    }
    framePushed_ = false;
    inFrame_ = false;
  }

  // Everything held, at the library's unload; the device object itself
  // lives in static storage that goes with the library.
  void unload() {
    std::lock_guard<std::mutex> lock(mutex_);
    release_all_locked();
    std::vector<int>().swap(verdicts_);
    std::vector<std::string>().swap(reasons_);
    std::vector<gpu::CapturedUpload>().swap(uploads_);
    std::vector<gpu::CapturedLaunch>().swap(launches_);
    std::vector<unsigned char>().swap(fused_.host);
    driver_ = nullptr;
  }

 private:
  // Makes the held context current on the calling thread for one operation
  // and then restores the thread's own: inside a frame the frame's push
  // serves. Acquires the GPU first if the library holds nothing.
  class ContextScope {
   public:
    explicit ContextScope(CudaDevice& d) : d_(d) {
      status_ = d_.ready_locked();
      if (!ok(status_)) return;
      if (d_.framePushed_ && d_.frameThread_ == std::this_thread::get_id()) return;
      const CUresult e = d_.driver_->ctxPushCurrent(d_.held_.context);
      status_ = to_status(e);
      pushed_ = e == CUDA_SUCCESS;
    }
    ~ContextScope() {
      if (!pushed_) return;
      CUcontext popped = nullptr;
      d_.driver_->ctxPopCurrent(&popped);
    }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    Status status() const { return status_; }

   private:
    CudaDevice& d_;
    Status status_ = Status::kSuccess;
    bool pushed_ = false;
  };

  bool runnable(const KernelEntry&) const override { return true; }  // the image holds every kernel

  bool open(char* why, std::size_t size) {
    if (driver_ == nullptr) driver_ = driver(why, size);
    return driver_ != nullptr;
  }

  static void describe(CUresult e, const char* what, char* why, std::size_t size) {
    if (why == nullptr || size == 0) return;
    const Driver* d = driver(nullptr, 0);
    char buffer[32];
    std::snprintf(why, size, "%s: %s", what, d != nullptr ? error_name(*d, e, buffer, sizeof(buffer)) : "no driver");
  }

  // Whether `device` can run the library: allowed by KESTRIX_CUDA_DEVICE and
  // its compute mode, and the module loads there. The answer is kept; the
  // GPU that passes is held until another is asked for, so that choosing it
  // costs nothing more.
  Status qualify_locked(int device, char* why, std::size_t size) {
    const int only = device_override();
    if (only >= 0 && device != only) {
      if (why != nullptr)
        std::snprintf(why, size, "KESTRIX_CUDA_DEVICE=%s passes over GPU %d", std::getenv("KESTRIX_CUDA_DEVICE"),
                      device);
      return Status::kInvalidDevice;
    }
    if (device < 0) return Status::kInvalidDevice;
    if (static_cast<std::size_t>(device) < verdicts_.size() && verdicts_[device] != kUnknown) {
      if (why != nullptr && verdicts_[device] != 0)
        std::snprintf(why, size, "GPU %d: %s", device, reasons_[device].c_str());
      return static_cast<Status>(verdicts_[device]);
    }
    if (held_.device == device) return Status::kSuccess;
    char reason[256] = "";
    Held trial;
    Status s = Status::kSuccess;
    if (held_.context == nullptr) {
      s = acquire_locked(device, &held_, reason, sizeof(reason));
    } else {
      // What is held stays held while another GPU is tried.
      s = acquire_locked(device, &trial, reason, sizeof(reason));
      release_held_locked(&trial);
    }
    try {
      if (verdicts_.size() <= static_cast<std::size_t>(device)) {
        verdicts_.resize(static_cast<std::size_t>(device) + 1, kUnknown);
        reasons_.resize(static_cast<std::size_t>(device) + 1);
      }
      verdicts_[device] = static_cast<int>(s);
      reasons_[device] = reason;
    } catch (...) {
    }
    if (why != nullptr && !ok(s)) std::snprintf(why, size, "GPU %d: %s", device, reason);
    return s;
  }

  // Retains `device`'s primary context and loads the module there: the fat
  // binary, else the PTX alone (a driver too old for the machine code can
  // still compile it), and makes the stream.
  CUresult acquire_core(int device, Held* h, char* why, std::size_t size) {
    CUresult e = driver_->deviceGet(&h->handle, device);
    if (e != CUDA_SUCCESS) return describe(e, "cuDeviceGet", why, size), e;
    int mode = CU_COMPUTEMODE_DEFAULT;
    e = driver_->deviceGetAttribute(&mode, CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, h->handle);
    if (e != CUDA_SUCCESS) return describe(e, "compute mode", why, size), e;
    if (mode == CU_COMPUTEMODE_PROHIBITED) {
      std::snprintf(why, size, "its compute mode is prohibited");
      return CUDA_ERROR_NOT_PERMITTED;
    }
    unsigned flags = 0;
    int active = 0;
    e = driver_->primaryCtxGetState(h->handle, &flags, &active);
    if (e != CUDA_SUCCESS) return describe(e, "cuDevicePrimaryCtxGetState", why, size), e;
    // The host's context keeps its own flags; a context no one had made yet
    // gets the scheduling the library asks for.
    h->ownFlags = !active;
    if (!active && flags_ != 0) {
      e = driver_->primaryCtxSetFlags(h->handle, flags_);
      if (e != CUDA_SUCCESS) return describe(e, "cuDevicePrimaryCtxSetFlags", why, size), e;
    }
    e = driver_->primaryCtxRetain(&h->context, h->handle);
    if (e != CUDA_SUCCESS) {
      h->context = nullptr;
      return describe(e, "cuDevicePrimaryCtxRetain", why, size), e;
    }
    h->device = device;
    e = driver_->ctxPushCurrent(h->context);
    if (e != CUDA_SUCCESS) return describe(e, "cuCtxPushCurrent", why, size), e;
    e = load_module(h, why, size);
    if (e == CUDA_SUCCESS) e = read_limits(h, why, size);
    if (e == CUDA_SUCCESS) {
      e = driver_->streamCreate(&h->stream, CU_STREAM_NON_BLOCKING);
      if (e != CUDA_SUCCESS) {
        h->stream = nullptr;
        describe(e, "cuStreamCreate", why, size);
      }
    }
    // Fused frames need their kernel, a stream for uploads and two events;
    // without any of them frames run in order.
    if (e == CUDA_SUCCESS && fusedWanted_ &&
        driver_->moduleGetFunction(&h->fused, h->module, "kestrix_fused_frame") == CUDA_SUCCESS) {
      if (driver_->streamCreate(&h->upload, CU_STREAM_NON_BLOCKING) != CUDA_SUCCESS) h->upload = nullptr;
      if (driver_->eventCreate(&h->uploaded, CU_EVENT_DISABLE_TIMING) != CUDA_SUCCESS) h->uploaded = nullptr;
      if (driver_->eventCreate(&h->computed, CU_EVENT_DISABLE_TIMING) != CUDA_SUCCESS) h->computed = nullptr;
      if (h->upload == nullptr || h->uploaded == nullptr || h->computed == nullptr) h->fused = nullptr;
    } else {
      h->fused = nullptr;
    }
    CUcontext popped = nullptr;
    driver_->ctxPopCurrent(&popped);
    return e;
  }

  Status acquire_locked(int device, Held* h, char* why, std::size_t size) {
    const CUresult e = acquire_core(device, h, why, size);
    if (e != CUDA_SUCCESS) release_held_locked(h);
    return to_status(e);
  }

  CUresult load_module(Held* h, char* why, std::size_t size) {
    const DeviceImage& image = device_image();
    char log[1024] = "";
    CUjit_option options[] = {CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES};
    void* values[] = {log, reinterpret_cast<void*>(static_cast<std::uintptr_t>(sizeof(log)))};
    CUresult e = driver_->moduleLoadDataEx(&h->module, image.fatbin, 2, options, values);
    if (e != CUDA_SUCCESS) {
      h->module = nullptr;
      log[0] = '\0';
      e = driver_->moduleLoadDataEx(&h->module, image.ptx, 2, options, values);
      if (e != CUDA_SUCCESS) {
        h->module = nullptr;
        log[sizeof(log) - 1] = '\0';
        char name[32];
        std::snprintf(why, size, "the driver loads neither the library's machine code (%s) nor its PTX: %s%s%s",
                      image.architectures, error_name(*driver_, e, name, sizeof(name)), log[0] ? ": " : "", log);
        return e;
      }
    }
    std::size_t bytes = 0;
    e = driver_->moduleGetGlobal(&h->textureSlot, &bytes, h->module, "textSrcObject");
    if (e == CUDA_SUCCESS && bytes != sizeof(CUtexObject)) e = CUDA_ERROR_INVALID_IMAGE;
    if (e != CUDA_SUCCESS) describe(e, "the module's texture slot", why, size);
    return e;
  }

  CUresult read_limits(Held* h, char* why, std::size_t size) {
    int alignment = 0, width = 0, height = 0, pitch = 0;
    CUresult e = driver_->deviceGetAttribute(&alignment, CU_DEVICE_ATTRIBUTE_TEXTURE_PITCH_ALIGNMENT, h->handle);
    if (e == CUDA_SUCCESS)
      e = driver_->deviceGetAttribute(&width, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_WIDTH, h->handle);
    if (e == CUDA_SUCCESS)
      e = driver_->deviceGetAttribute(&height, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_HEIGHT, h->handle);
    if (e == CUDA_SUCCESS)
      e = driver_->deviceGetAttribute(&pitch, CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_PITCH, h->handle);
    if (e != CUDA_SUCCESS) return describe(e, "texture limits", why, size), e;
    if (alignment <= 0 || (alignment & (alignment - 1)) != 0 || width <= 0 || height <= 0 || pitch <= 0) {
      std::snprintf(why, size, "the driver reports unusable texture limits");
      return CUDA_ERROR_INVALID_VALUE;
    }
    h->pitchAlignment = static_cast<std::size_t>(alignment);
    h->maxWidth = static_cast<std::size_t>(width);
    h->maxHeight = static_cast<std::size_t>(height);
    h->maxPitch = static_cast<std::size_t>(pitch);
    return CUDA_SUCCESS;
  }

  void release_held_locked(Held* h) {
    if (h->context != nullptr) {
      if (driver_->ctxPushCurrent(h->context) == CUDA_SUCCESS) {
        if (h->upload != nullptr) {
          driver_->streamSynchronize(h->upload);
          driver_->streamDestroy(h->upload);
        }
        if (h->uploaded != nullptr) driver_->eventDestroy(h->uploaded);
        if (h->computed != nullptr) driver_->eventDestroy(h->computed);
        if (h->stream != nullptr) {
          driver_->streamSynchronize(h->stream);
          driver_->streamDestroy(h->stream);
        }
        if (h->module != nullptr) driver_->moduleUnload(h->module);
        CUcontext popped = nullptr;
        driver_->ctxPopCurrent(&popped);
      }
      driver_->primaryCtxRelease(h->handle);
    }
    *h = Held{};
  }

  // The GPU chosen by setDevice, else the first that qualifies, held.
  Status ready_locked() {
    if (held_.context != nullptr) return Status::kSuccess;
    if (!open(nullptr, 0)) return Status::kInsufficientDriver;
    if (chosen_ >= 0) return acquire_locked(chosen_, &held_, nullptr, 0);
    int count = 0;
    if (const CUresult e = driver_->deviceGetCount(&count); e != CUDA_SUCCESS) return to_status(e);
    for (int i = 0; i < count; ++i) {
      if (ok(qualify_locked(i, nullptr, 0)) && held_.context != nullptr) return Status::kSuccess;
    }
    return Status::kNoDevice;
  }

  Status function_locked(const char* name, CUfunction* function) {
    const auto it = held_.functions.find(name);
    if (it != held_.functions.end()) {
      *function = it->second;
      return Status::kSuccess;
    }
    const CUresult e = driver_->moduleGetFunction(function, held_.module, name);
    if (e != CUDA_SUCCESS) return Status::kInvalidDeviceFunction;
    try {
      held_.functions.emplace(name, *function);
    } catch (...) {
    }
    return Status::kSuccess;
  }

  Status queued(CUresult e) {
    if (e == CUDA_SUCCESS) pending_ = true;
    return to_status(e);
  }

  // Waits for the library's stream. The held context is current. A wait
  // that fails leaves the work counted as queued, so that the frame's end
  // (or the next free) waits again before the caller's memory is given back.
  Status drain_locked() {
    if (!pending_ || held_.stream == nullptr) return Status::kSuccess;
    const CUresult e = driver_->streamSynchronize(held_.stream);
    if (e == CUDA_SUCCESS) {
      pending_ = false;
      slotCopyQueued_ = false;
    }
    return to_status(e);
  }

  void release_all_locked() {
    if (driver_ != nullptr && held_.context != nullptr) {
      if (driver_->ctxPushCurrent(held_.context) == CUDA_SUCCESS) {
        uploads_.clear();
        launches_.clear();
        drain_locked();
        for (const Array* a : arrays_) {
          if (record(a)->texture != 0) driver_->texObjectDestroy(record(a)->texture);
          if (record(a)->staging != nullptr) driver_->memFreeHost(record(a)->staging);
          driver_->memFree(record(a)->memory);
        }
        release_output_staging_locked();
        if (fused_.device != 0) driver_->memFree(fused_.device);
        for (const auto& [p, bytes] : allocations_) driver_->memFree(device_address(p));
        CUcontext popped = nullptr;
        driver_->ctxPopCurrent(&popped);
      }
      release_held_locked(&held_);
    }
    for (const Array* a : arrays_) delete record(a);
    arrays_.clear();
    allocations_.clear();
    uploads_.clear();
    launches_.clear();
    fused_.valid = false;
    fused_.device = 0;
    fused_.bytes = 0;
    outputStaging_ = OutputStaging{};
    setup_.configured = false;
    boundTexture_ = nullptr;
    boundArray_ = nullptr;
    slotHolds_ = 0;
    pending_ = false;
    slotCopyQueued_ = false;
    framePushed_ = false;
  }

  // Whether this call belongs to the frame in progress, whose work is held back.
  bool capturing() const { return inFrame_ && frameThread_ == std::this_thread::get_id(); }

  // Issues the held-back work in call order on the compute stream. The held
  // context is current.
  Status flush_locked() {
    Status first = Status::kSuccess;
    for (const gpu::CapturedUpload& u : uploads_) {
      const GpuArray* a = record(u.array);
      if (arrays_.count(u.array) == 0) {
        if (ok(first)) first = Status::kInvalidValue;
        continue;
      }
      CUDA_MEMCPY2D copy;
      std::memset(&copy, 0, sizeof(copy));
      copy.srcMemoryType = CU_MEMORYTYPE_HOST;
      copy.srcHost = u.src;
      copy.srcPitch = u.spitch;
      copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
      copy.dstDevice = a->memory;
      copy.dstXInBytes = u.wOffset;
      copy.dstY = u.hOffset;
      copy.dstPitch = a->pitch;
      copy.WidthInBytes = u.width;
      copy.Height = u.height;
      const Status s = queued(driver_->memcpy2DAsync(&copy, held_.stream));
      if (ok(first)) first = s;
    }
    uploads_.clear();
    for (const gpu::CapturedLaunch& l : launches_) {
      CUfunction function = nullptr;
      Status s = function_locked(l.entry->name, &function);
      if (ok(s)) {
        // The driver copies the arguments at the launch and writes none.
        void* pointers[LaunchSetup::kMaxArguments];
        unsigned char* args = const_cast<unsigned char*>(l.args.data());
        for (std::size_t i = 0; i < l.argumentCount; ++i) pointers[i] = args + l.offsets[i];
        s = queued(driver_->launchKernel(function, l.grid.x, l.grid.y, l.grid.z, l.block.x, l.block.y, l.block.z, 0,
                                         held_.stream, pointers, nullptr));
      }
      if (ok(first)) first = s;
    }
    launches_.clear();
    return first;
  }

  void release_output_staging_locked() {
    if (outputStaging_.host != nullptr) {
      drain_locked();
      driver_->memFreeHost(outputStaging_.host);
    }
    outputStaging_ = OutputStaging{};
  }

  // The fused kernel's parameters and tables on the device for `p`: made
  // when the geometry changes, copied when a buffer changes, else untouched.
  Status prepare_fused_locked(const kernels::FusedFrameParams& p) {
    if (fused_.valid && same_frame(fused_.params, p)) return Status::kSuccess;
    kernels::FusedFrameParams q = p;
    const std::size_t columns = kernels::fused_column_table_bytes(p);
    const std::size_t rows = kernels::fused_row_table_bytes(p);
    const std::size_t head = (sizeof(q) + 255) / 256 * 256;
    const std::size_t columnsAt = head, rowsAt = head + (columns + 255) / 256 * 256;
    const std::size_t bytes = rowsAt + rows;
    const bool rebuild = !fused_.valid || !same_geometry(fused_.params, p) || fused_.bytes != bytes;
    if (rebuild) {
      drain_locked();
      if (fused_.device != 0) driver_->memFree(fused_.device);
      fused_.device = 0;
      fused_.valid = false;
      try {
        fused_.host.assign(bytes, 0);
      } catch (...) {
        return Status::kMemoryAllocation;
      }
      if (const CUresult e = driver_->memAlloc(&fused_.device, bytes); e != CUDA_SUCCESS) {
        fused_.device = 0;
        return to_status(e);
      }
      fused_.bytes = bytes;
      kernels::build_fused_tables(p, fused_.host.data() + columnsAt, fused_.host.data() + rowsAt);
    } else if (slotCopyQueued_ || pending_) {
      drain_locked();  // the queued copy still reads fused_.host
    }
    q.columns = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(fused_.device + columnsAt));
    q.rows = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(fused_.device + rowsAt));
    std::memcpy(fused_.host.data(), &q, sizeof(q));
    // The whole block the first time, the parameters alone after.
    const std::size_t copy = rebuild ? bytes : sizeof(q);
    if (const Status s = queued(driver_->memcpyHtoDAsync(fused_.device, fused_.host.data(), copy, held_.stream));
        !ok(s)) {
      return s;
    }
    fused_.params = p;
    fused_.valid = true;
    return Status::kSuccess;
  }

  // The frame's held-back work as one fused kernel over bands of output rows,
  // when it is the frame pattern: the rows staged into page-locked memory a
  // chunk at a time, each chunk's upload on the upload stream as soon as it
  // is staged, the compute stream waiting for it, the output back in one
  // copy and one wait. False, with nothing issued, when it is not.
  bool run_fused_locked(void* dst, const void* output, std::size_t count, Status* result,
                        const FramePlanes* flip = nullptr) {
    if (held_.fused == nullptr || uploads_.empty()) return false;
    const Array* arrayHandle = uploads_[0].array;
    if (arrays_.count(arrayHandle) == 0) return false;
    const GpuArray* a = record(arrayHandle);
    if (a->staging == nullptr || a->elementBytes != 1 || slotHolds_ != a->texture || a->texture == 0 ||
        !same_sampling(a->sampledAs, fusedSampling())) {
      return false;
    }
    kernels::FusedFrameParams p{};
    gpu::FusedSource source{};
    if (!gpu::match_fused_frame(uploads_, launches_, gpu::ArrayShape{arrayHandle, a->width, a->height}, output, count,
                                &p, &source)) {
      return false;
    }
    *result = fused_frame_locked(p, source, *a, dst, count, flip);
    uploads_.clear();
    launches_.clear();
    return true;
  }

  // The sampling the kernels are written for: the source texture's.
  static TextureReference fusedSampling() {
    TextureReference t;
    t.normalized = false;
    t.filterMode = FilterMode::kPoint;
    t.readMode = ReadMode::kElementType;
    return t;
  }

  Status fused_frame_locked(const kernels::FusedFrameParams& p, const gpu::FusedSource& source, const GpuArray& a,
                            void* dst, std::size_t count, const FramePlanes* flip) {
    Status s = prepare_fused_locked(p);
    // The copy back straight into the caller's buffer where it is page-locked
    // (and the rows keep their order).
    unsigned flags = 0;
    unsigned char* back = static_cast<unsigned char*>(dst);
    const bool dstLocked = flip == nullptr && driver_->memHostGetFlags(&flags, dst) == CUDA_SUCCESS;
    if (ok(s) && !dstLocked) {
      if (outputStaging_.device != p.out || outputStaging_.bytes < count) {
        release_output_staging_locked();
        void* host = nullptr;
        const CUresult e = driver_->memHostAlloc(&host, count, 0);
        if (e == CUDA_SUCCESS) outputStaging_ = OutputStaging{p.out, static_cast<unsigned char*>(host), count};
        s = to_status(e);
      }
      back = outputStaging_.host;
    }
    // The uploads must not overtake work already on the compute stream (a
    // new array's zero fill, the texture slot, the parameters).
    if (ok(s) && pending_) {
      s = to_status(driver_->eventRecord(held_.computed, held_.stream));
      if (ok(s)) s = to_status(driver_->streamWaitEvent(held_.upload, held_.computed, 0));
    }
    // The caller's rows straight from their buffer where it is page-locked
    // and holds every byte of the array's rows (no row ends to add).
    const bool srcLocked = ok(s) && source.ends == nullptr &&
                           driver_->memHostGetFlags(&flags, const_cast<unsigned char*>(source.rows)) == CUDA_SUCCESS;
    const int blockRows = (p.dstH + 1) / 2;
    const int band = bandBlockRows_;
    int uploaded = 0;  // source rows on the device so far
    void* kernelParams[3];
    CUdeviceptr paramsAddress = fused_.device;
    int begin = 0, end = 0;
    kernelParams[0] = &paramsAddress;
    kernelParams[1] = &begin;
    kernelParams[2] = &end;
    for (int chunk = 0; ok(s) && chunk < blockRows; chunk += 2 * band) {
      // Two bands to a chunk of uploaded rows.
      const int chunkEnd = std::min(blockRows, chunk + 2 * band);
      int first = 0, last = 0;
      kernels::fused_source_rows(p, chunk, chunkEnd, &first, &last);
      const int need = chunkEnd == blockRows ? static_cast<int>(source.height) : std::max(uploaded, last);
      if (need > uploaded) {
        for (int r = uploaded; !srcLocked && r < need; ++r) {
          unsigned char* row = a.staging + static_cast<std::size_t>(r) * a.width;
          std::memcpy(row, source.rows + static_cast<std::size_t>(r) * source.rowPitch, source.rowBytes);
          if (source.ends != nullptr) {
            std::memcpy(row + source.rowBytes, source.ends + static_cast<std::size_t>(r) * source.endsPitch,
                        source.endsBytes);
          }
        }
        CUDA_MEMCPY2D copy;
        std::memset(&copy, 0, sizeof(copy));
        copy.srcMemoryType = CU_MEMORYTYPE_HOST;
        if (srcLocked) {
          copy.srcHost = source.rows + static_cast<std::size_t>(uploaded) * source.rowPitch;
          copy.srcPitch = source.rowPitch;
        } else {
          copy.srcHost = a.staging + static_cast<std::size_t>(uploaded) * a.width;
          copy.srcPitch = a.width;
        }
        copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
        copy.dstDevice = a.memory;
        copy.dstY = static_cast<std::size_t>(uploaded);
        copy.dstPitch = a.pitch;
        copy.WidthInBytes = a.width;
        copy.Height = static_cast<std::size_t>(need - uploaded);
        s = to_status(driver_->memcpy2DAsync(&copy, held_.upload));
        if (ok(s)) s = to_status(driver_->eventRecord(held_.uploaded, held_.upload));
        if (ok(s)) s = to_status(driver_->streamWaitEvent(held_.stream, held_.uploaded, 0));
        uploaded = need;
      }
      for (begin = chunk; ok(s) && begin < chunkEnd; begin = end) {
        end = std::min(chunkEnd, begin + band);
        const Index3 grid = kernels::fused_grid(p, begin, end);
        s = queued(driver_->launchKernel(held_.fused, grid.x, grid.y, grid.z, 16, 16, 1, 0, held_.stream, kernelParams,
                                         nullptr));
      }
    }
    if (ok(s)) s = queued(driver_->memcpyDtoHAsync(back, device_address(p.out), count, held_.stream));
    if (!ok(s)) {
      // Nothing of the frame may still be queued once it has failed.
      driver_->streamSynchronize(held_.upload);
      driver_->streamSynchronize(held_.stream);
      pending_ = false;
      slotCopyQueued_ = false;
      return s;
    }
    // The one wait: everything the frame queued, on both streams, is done
    // (the compute stream waited for every upload).
    if (const Status waited = drain_locked(); !ok(waited)) {
      driver_->streamSynchronize(held_.upload);
      return waited;
    }
    if (flip != nullptr) {
      copy_flipped(static_cast<unsigned char*>(dst), back, count, *flip);
    } else if (back != dst) {
      std::memcpy(dst, back, count);
    }
    return Status::kSuccess;
  }

  static constexpr int kUnknown = -1;

  const Driver* driver_ = nullptr;
  Held held_;
  int chosen_ = -1;  // -1 until setDevice succeeds
  unsigned flags_ = 0;
  std::vector<int> verdicts_;  // per GPU: kUnknown or the Status of qualify_locked
  std::vector<std::string> reasons_;

  bool inFrame_ = false;
  bool framePushed_ = false;
  std::thread::id frameThread_;
  bool pending_ = false;  // work queued on the stream since the last wait

  // A frame's held-back work (see frame_capture.h), and the fused path's state.
  std::vector<gpu::CapturedUpload> uploads_;
  std::vector<gpu::CapturedLaunch> launches_;
  const bool fusedWanted_;
  const int bandBlockRows_;  // block rows (two output rows each) a band
  FusedBuffers fused_;
  struct OutputStaging {
    const void* device = nullptr;  // the output buffer it stages
    unsigned char* host = nullptr;
    std::size_t bytes = 0;
  } outputStaging_;

  const TextureReference* boundTexture_ = nullptr;
  const Array* boundArray_ = nullptr;
  CUtexObject slotHolds_ = 0;  // the object the module's slot holds (or will, once the queue runs)
  CUtexObject slotValue_ = 0;  // read by the queued copy into the slot
  bool slotCopyQueued_ = false;
};

alignas(CudaDevice) unsigned char storage[sizeof(CudaDevice)];
CudaDevice* library_device = nullptr;

}  // namespace

Status probe_cuda_device(char* why, std::size_t size) {
  return static_cast<CudaDevice&>(cuda_device()).probe(why, size);
}

std::unique_ptr<Runtime> make_cuda_device() { return std::make_unique<CudaDevice>(); }

Runtime& cuda_device() {
  // Static storage, never destroyed by a destructor of its own: a library
  // unloaded and loaded again leaks no device object, and unload-time
  // teardown still talks to it (release_cuda_device).
  static CudaDevice* const device = library_device = new (storage) CudaDevice();
  return *device;
}

void release_cuda_device() {
  if (library_device != nullptr) library_device->unload();
  close_driver();
}

}  // namespace kestrix::runtime
