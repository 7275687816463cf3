#include "tests/support/test_device.h"

#include <cstring>

#include "kestrix/kestrix.h"

namespace kestrix::testing {

using runtime::Status;

const char* op_name(Op op) {
  switch (op) {
    case Op::kGetDeviceCount: return "getDeviceCount";
    case Op::kGetDeviceProperties: return "getDeviceProperties";
    case Op::kSetDevice: return "setDevice";
    case Op::kSetDeviceFlags: return "setDeviceFlags";
    case Op::kMalloc: return "malloc";
    case Op::kFree: return "free";
    case Op::kMemset: return "memset";
    case Op::kMemcpy: return "memcpy";
    case Op::kCreateChannelDesc: return "createChannelDesc";
    case Op::kMallocArray: return "mallocArray";
    case Op::kFreeArray: return "freeArray";
    case Op::kMemcpy2DToArray: return "memcpy2DToArray";
    case Op::kBindTexture: return "bindTexture";
    case Op::kUnbindTexture: return "unbindTexture";
    case Op::kConfigureCall: return "configureCall";
    case Op::kSetupArgument: return "setupArgument";
    case Op::kLaunch: return "launch";
    case Op::kThreadSynchronize: return "threadSynchronize";
    case Op::kDeviceReset: return "deviceReset";
  }
  return "?";
}

TestDevice::TestDevice(std::vector<int> majors, int workerThreads)
    : inner_(workerThreads), majors_(std::move(majors)) {}

TestDevice::~TestDevice() = default;

void TestDevice::failNth(Op op, int nth, Status s) { faults_.push_back(Fault{false, op, nth, s}); }

void TestDevice::failNthCall(int nth, Status s) { faults_.push_back(Fault{true, Op::kGetDeviceCount, nth, s}); }

bool TestDevice::injected(Op op, Status* status) {
  bool fail = false;
  for (Fault& f : faults_) {
    if (f.remaining <= 0 || (!f.anyOp && f.op != op)) continue;
    if (--f.remaining == 0) {
      fail = true;
      *status = f.status;
    }
  }
  return fail;
}

Status TestDevice::record(Call call) {
  calls_.push_back(call);
  return call.status;
}

int TestDevice::count(Op op) const {
  int n = 0;
  for (const Call& c : calls_) n += c.op == op ? 1 : 0;
  return n;
}

std::string TestDevice::trace() const {
  std::string out;
  for (const Call& c : calls_) {
    if (!out.empty()) out += ' ';
    out += op_name(c.op);
    if (c.op == Op::kLaunch && c.kernel != nullptr) out += std::string("(") + c.kernel + ")";
  }
  return out;
}

Status TestDevice::getDeviceCount(int* count) {
  Status s;
  if (injected(Op::kGetDeviceCount, &s)) return record({Op::kGetDeviceCount, s});
  if (device_count_status_ != Status::kSuccess) return record({Op::kGetDeviceCount, device_count_status_});
  if (count == nullptr) return record({Op::kGetDeviceCount, Status::kInvalidValue});
  *count = static_cast<int>(majors_.size());
  return record({Op::kGetDeviceCount, Status::kSuccess});
}

Status TestDevice::getDeviceProperties(runtime::DeviceProperties* props, int device) {
  Status s;
  if (injected(Op::kGetDeviceProperties, &s)) return record({Op::kGetDeviceProperties, s});
  if (props == nullptr || device < 0 || device >= static_cast<int>(majors_.size())) {
    return record({Op::kGetDeviceProperties, Status::kInvalidDevice});
  }
  std::memset(props, 0, sizeof(*props));
  std::strcpy(props->name, "kestrix test device");
  props->major = majors_[static_cast<std::size_t>(device)];
  return record({Op::kGetDeviceProperties, Status::kSuccess});
}

Status TestDevice::setDevice(int device) {
  Status s;
  if (injected(Op::kSetDevice, &s)) return record({Op::kSetDevice, s});
  if (device < 0 || device >= static_cast<int>(majors_.size())) return record({Op::kSetDevice, Status::kInvalidDevice});
  current_device_ = device;
  return record({Op::kSetDevice, Status::kSuccess});
}

Status TestDevice::setDeviceFlags(unsigned flags) {
  Status s;
  if (injected(Op::kSetDeviceFlags, &s)) return record({Op::kSetDeviceFlags, s});
  flags_ = flags;
  return record({Op::kSetDeviceFlags, Status::kSuccess});
}

Status TestDevice::malloc(void** devPtr, std::size_t size) {
  Status s;
  if (injected(Op::kMalloc, &s)) return record({Op::kMalloc, s, size});
  return record({Op::kMalloc, inner_.malloc(devPtr, size), size});
}

Status TestDevice::free(void* devPtr) {
  Status s;
  if (injected(Op::kFree, &s)) return record({Op::kFree, s});
  return record({Op::kFree, inner_.free(devPtr)});
}

Status TestDevice::memset(void* devPtr, int value, std::size_t count) {
  Status s;
  if (injected(Op::kMemset, &s)) return record({Op::kMemset, s, count});
  return record({Op::kMemset, inner_.memset(devPtr, value, count), count});
}

Status TestDevice::memcpy(void* dst, const void* src, std::size_t count, runtime::MemcpyKind kind) {
  Status s;
  if (injected(Op::kMemcpy, &s)) return record({Op::kMemcpy, s, count});
  return record({Op::kMemcpy, inner_.memcpy(dst, src, count, kind), count});
}

runtime::ChannelDesc TestDevice::createChannelDesc(int x, int y, int z, int w, runtime::ChannelFormatKind f) {
  calls_.push_back({Op::kCreateChannelDesc, Status::kSuccess});
  return inner_.createChannelDesc(x, y, z, w, f);
}

Status TestDevice::mallocArray(runtime::Array** array, const runtime::ChannelDesc* desc, std::size_t width,
                               std::size_t height, unsigned flags) {
  Status s;
  if (injected(Op::kMallocArray, &s)) {
    if (array != nullptr) *array = nullptr;
    return record({Op::kMallocArray, s, width, height});
  }
  return record({Op::kMallocArray, inner_.mallocArray(array, desc, width, height, flags), width, height});
}

Status TestDevice::freeArray(runtime::Array* array) {
  Status s;
  if (injected(Op::kFreeArray, &s)) return record({Op::kFreeArray, s});
  return record({Op::kFreeArray, inner_.freeArray(array)});
}

Status TestDevice::memcpy2DToArray(runtime::Array* dst, std::size_t wOffset, std::size_t hOffset, const void* src,
                                   std::size_t spitch, std::size_t width, std::size_t height,
                                   runtime::MemcpyKind kind) {
  Status s;
  if (injected(Op::kMemcpy2DToArray, &s)) return record({Op::kMemcpy2DToArray, s, width, height});
  return record({Op::kMemcpy2DToArray, inner_.memcpy2DToArray(dst, wOffset, hOffset, src, spitch, width, height, kind),
                 width, height});
}

Status TestDevice::bindTextureToArray(const runtime::TextureReference* tex, const runtime::Array* array,
                                      const runtime::ChannelDesc* desc) {
  Status s;
  if (injected(Op::kBindTexture, &s)) return record({Op::kBindTexture, s});
  return record({Op::kBindTexture, inner_.bindTextureToArray(tex, array, desc)});
}

Status TestDevice::unbindTexture(const runtime::TextureReference* tex) {
  Status s;
  if (injected(Op::kUnbindTexture, &s)) return record({Op::kUnbindTexture, s});
  return record({Op::kUnbindTexture, inner_.unbindTexture(tex)});
}

Status TestDevice::configureCall(runtime::Index3 gridDim, runtime::Index3 blockDim, std::size_t sharedMem,
                                 void* stream) {
  Call call{Op::kConfigureCall, Status::kSuccess};
  call.grid = gridDim;
  call.block = blockDim;
  Status s;
  if (injected(Op::kConfigureCall, &s)) {
    call.status = s;
    inner_.configureCall({0, 0, 0}, blockDim, sharedMem, stream);  // drops any pending configuration
    return record(call);
  }
  call.status = inner_.configureCall(gridDim, blockDim, sharedMem, stream);
  return record(call);
}

Status TestDevice::setupArgument(const void* arg, std::size_t size, std::size_t offset) {
  Status s;
  if (injected(Op::kSetupArgument, &s)) return record({Op::kSetupArgument, s, size});
  return record({Op::kSetupArgument, inner_.setupArgument(arg, size, offset), size});
}

Status TestDevice::launch(const runtime::KernelEntry* entry) {
  Call call{Op::kLaunch, Status::kSuccess};
  call.kernel = entry != nullptr ? entry->name : nullptr;
  Status s;
  if (injected(Op::kLaunch, &s)) {
    call.status = s;
    return record(call);
  }
  call.status = inner_.launch(entry);
  return record(call);
}

Status TestDevice::threadSynchronize() {
  Status s;
  if (injected(Op::kThreadSynchronize, &s)) return record({Op::kThreadSynchronize, s});
  return record({Op::kThreadSynchronize, inner_.threadSynchronize()});
}

Status TestDevice::deviceReset() {
  Status s;
  if (injected(Op::kDeviceReset, &s)) return record({Op::kDeviceReset, s});
  flags_ = 0;
  return record({Op::kDeviceReset, inner_.deviceReset()});
}

runtime::ModuleHandle TestDevice::registerFatBinary(const runtime::ModuleImage* image) {
  return inner_.registerFatBinary(image);
}

void TestDevice::registerFunction(runtime::ModuleHandle module, const runtime::KernelEntry* entry) {
  inner_.registerFunction(module, entry);
}

void TestDevice::registerTexture(runtime::ModuleHandle module, const runtime::TextureReference* tex,
                                 const char* name, int dim, bool normalized, bool external) {
  inner_.registerTexture(module, tex, name, dim, normalized, external);
}

void TestDevice::registerVar(runtime::ModuleHandle module, const runtime::VariableEntry* var) {
  inner_.registerVar(module, var);
}

void TestDevice::unregisterFatBinary(runtime::ModuleHandle module) { inner_.unregisterFatBinary(module); }

const runtime::KernelEntry* TestDevice::findFunction(const char* name) { return inner_.findFunction(name); }

ScopedTestDevice::ScopedTestDevice(std::vector<int> majors) : device_(std::move(majors)) {
  cu_cleanup();
  runtime::install(&device_);
  device_.clearCalls();
}

ScopedTestDevice::~ScopedTestDevice() {
  cu_cleanup();
  runtime::install(nullptr);
}

}  // namespace kestrix::testing
