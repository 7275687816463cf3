/*
 * Wraps a CPU device so that a test can script failures and read back what was asked of it. A
 * typical method builds a Call from its arguments, asks injected() whether a fault is due, then
 * forwards to inner_ and ends in record(). Device count, properties, selection and flags are
 * answered from this class's own fields; memory, arrays, textures and launches run on inner_.
 * Scripted faults count down as calls arrive, while trace(), count() and launches() only read the
 * recorded list. ScopedTestDevice makes such a device the library's runtime, which depends on a
 * strict order of cleanup and install.
 */
#include "tests/support/test_device.h"

#include <algorithm>
#include <cstring>

#include "kestrix/videoScale.h"

namespace kestrix::testing {

using runtime::Status;

// The switch has no default, so a compiler that warns about unhandled enumerators can point out an
// Op added without a name. trace() prints these spellings, so changing one changes its output.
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
    case Op::kRegisterFatBinary: return "registerFatBinary";
    case Op::kRegisterFunction: return "registerFunction";
    case Op::kRegisterTexture: return "registerTexture";
    case Op::kRegisterVar: return "registerVar";
    case Op::kUnregisterFatBinary: return "unregisterFatBinary";
  }
  return "?";
}

TestDevice::TestDevice(std::vector<int> majors, int workerThreads)
    : inner_(workerThreads), majors_(std::move(majors)) {}

// Members go in reverse order of declaration, so registration_, which was built from inner_, is
// destroyed while inner_ still exists.
TestDevice::~TestDevice() = default;

// Faults add up: each call appends one with its own countdown, and clearCalls() leaves them armed.
// An nth of 0 or less never fires, because injected() skips a countdown that is not positive.
void TestDevice::failNth(Op op, int nth, Status s) { faults_.push_back(Fault{false, op, nth, s}); }

// The Op is only a filler here, since injected() ignores it when anyOp is set. The countdown moves
// only for operations that go through injected(), so createChannelDesc and the registrations don't
// count.
void TestDevice::failNthCall(int nth, Status s) { faults_.push_back(Fault{true, Op::kGetDeviceCount, nth, s}); }

bool TestDevice::injected(Op op, Status* status) {
  bool fail = false;
  // The loop doesn't stop at the first hit: every matching countdown must see this call, or later
  // faults would fire too late. If two reach 0 on the same call, the one added last supplies the
  // status.
  for (Fault& f : faults_) {
    if (f.remaining <= 0 || (!f.anyOp && f.op != op)) continue;
    // With failNth(Op::kMalloc, 2) the first malloc takes remaining from 2 to 1 and passes, the
    // second takes it to 0 and fails, and later ones skip the spent fault. *status is written only
    // on a hit, so callers may preset it to success.
    if (--f.remaining == 0) {
      fail = true;
      *status = f.status;
    }
  }
  return fail;
}

// Stores a copy, so the Call must be complete by now. Handing the status back lets a method log
// and return in one statement, which keeps the recorded status equal to what the caller got.
Status TestDevice::record(Call call) {
  calls_.push_back(call);
  return call.status;
}

// Failed calls count too, whether the failure was injected or came from inner_.
int TestDevice::count(Op op) const {
  int n = 0;
  for (const Call& c : calls_) n += c.op == op ? 1 : 0;
  return n;
}

namespace {

// What a failed allocation leaves in its result: nothing a caller may keep.
// The inner device refuses both if they are ever handed back.
unsigned char poisoned_result[64];
// The address is only a marker that differs from null. There is no Array behind it, so it must not
// be dereferenced.
runtime::Array* not_an_array() { return reinterpret_cast<runtime::Array*>(poisoned_result); }
void* not_a_buffer() { return poisoned_result; }

}  // namespace

float argument_float(std::uint64_t raw) {
  const std::uint32_t bits = static_cast<std::uint32_t>(raw);
  float f;
  // Copying the bytes avoids reading an integer through a float pointer, which the aliasing rules
  // forbid. For example, raw 0x3F800000 gives 1.0f.
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

// Rebuilds launches from the flat record: a configureCall opens an entry, and what follows goes
// into the newest one. The calls configureCall, setupArgument, setupArgument, launch thus give one
// entry with two arguments and a kernel.
std::vector<LaunchRecord> TestDevice::launches() const {
  std::vector<LaunchRecord> out;
  for (const Call& c : calls_) {
    if (c.op == Op::kConfigureCall) {
      // A refused configuration opens an entry as well, so that arguments sent after it are not
      // added to the launch before.
      out.push_back(LaunchRecord{c.grid, c.block, runtime::ok(c.status), {}, nullptr});
    } else if (out.empty()) {
      // Nothing has been configured yet, so there is no entry for this call and out.back() would
      // be undefined.
      continue;
    } else if (c.op == Op::kSetupArgument && runtime::ok(c.status)) {
      out.back().arguments.push_back(c.value);
    } else if (c.op == Op::kLaunch) {
      // The status is not looked at, so a launch that failed still shows its kernel.
      out.back().kernel = c.kernel;
    }
  }
  return out;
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
  // The fault is consulted before the standing failure and the null check, so its countdown moves
  // whatever the outcome. s needs no initial value, as it is read only after a hit has set it.
  if (injected(Op::kGetDeviceCount, &s)) return record({Op::kGetDeviceCount, s});
  if (device_count_status_ != Status::kSuccess) return record({Op::kGetDeviceCount, device_count_status_});
  if (count == nullptr) return record({Op::kGetDeviceCount, Status::kInvalidValue});
  *count = static_cast<int>(majors_.size());
  return record({Op::kGetDeviceCount, Status::kSuccess});
}

Status TestDevice::getDeviceProperties(runtime::DeviceProperties* props, int device) {
  Call call{Op::kGetDeviceProperties, Status::kSuccess};
  // Widening through a signed type keeps a negative index recognisable: -1 is stored as 64 one
  // bits.
  call.value = static_cast<std::uint64_t>(static_cast<std::int64_t>(device));
  if (injected(Op::kGetDeviceProperties, &call.status)) {
    // A failed query still fills the record, to catch a caller that reads it
    // without looking at the status.
    if (props != nullptr && device >= 0 && device < static_cast<int>(majors_.size())) {
      props->major = majors_[static_cast<std::size_t>(device)];
    }
    return record(call);
  }
  // A null props is reported with the same status as an index out of range. With majors {2} only
  // device 0 exists; with an empty list no index is valid.
  if (props == nullptr || device < 0 || device >= static_cast<int>(majors_.size())) {
    call.status = Status::kInvalidDevice;
    return record(call);
  }
  std::memset(props, 0, sizeof(*props));
  std::strcpy(props->name, "kestrix test device");
  props->major = majors_[static_cast<std::size_t>(device)];
  return record(call);
}

Status TestDevice::setDevice(int device) {
  Call call{Op::kSetDevice, Status::kSuccess};
  call.value = static_cast<std::uint64_t>(static_cast<std::int64_t>(device));
  if (injected(Op::kSetDevice, &call.status)) return record(call);
  if (device < 0 || device >= static_cast<int>(majors_.size())) {
    call.status = Status::kInvalidDevice;
    return record(call);
  }
  // Selection is only remembered here and not passed to inner_. A refused index leaves the earlier
  // choice in place.
  current_device_ = device;
  return record(call);
}

Status TestDevice::setDeviceFlags(unsigned flags) {
  Call call{Op::kSetDeviceFlags, Status::kSuccess};
  call.value = flags;
  if (injected(Op::kSetDeviceFlags, &call.status)) return record(call);
  flags_ = flags;
  return record(call);
}

Status TestDevice::malloc(void** devPtr, std::size_t size) {
  Call call{Op::kMalloc, Status::kSuccess, size};
  if (injected(Op::kMalloc, &call.status)) {
    // Nothing was allocated, so liveAllocations() doesn't change, and the caller gets a pointer
    // that is neither null nor usable.
    if (devPtr != nullptr) *devPtr = not_a_buffer();
    return record(call);
  }
  call.status = inner_.malloc(devPtr, size);
  if (runtime::ok(call.status) && devPtr != nullptr) call.device = *devPtr;
  return record(call);
}

Status TestDevice::free(void* devPtr) {
  Call call{Op::kFree, Status::kSuccess};
  call.device = devPtr;
  // An injected failure returns before inner_ is reached, so the buffer stays allocated there and
  // still shows in liveAllocations().
  if (injected(Op::kFree, &call.status)) return record(call);
  call.status = inner_.free(devPtr);
  return record(call);
}

Status TestDevice::memset(void* devPtr, int value, std::size_t count) {
  Call call{Op::kMemset, Status::kSuccess, count};
  call.device = devPtr;
  call.value = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  if (injected(Op::kMemset, &call.status)) return record(call);
  call.status = inner_.memset(devPtr, value, count);
  return record(call);
}

Status TestDevice::memcpy(void* dst, const void* src, std::size_t count, runtime::MemcpyKind kind) {
  Call call{Op::kMemcpy, Status::kSuccess, count};
  call.kind = static_cast<int>(kind);
  // Only a device-to-host copy has its device side in src; for any other kind dst is recorded.
  call.device = kind == runtime::MemcpyKind::kDeviceToHost ? src : dst;
  if (injected(Op::kMemcpy, &call.status)) return record(call);
  call.status = inner_.memcpy(dst, src, count, kind);
  return record(call);
}

runtime::ChannelDesc TestDevice::createChannelDesc(int x, int y, int z, int w, runtime::ChannelFormatKind f) {
  Call call{Op::kCreateChannelDesc, Status::kSuccess};
  call.desc = inner_.createChannelDesc(x, y, z, w, f);
  // This operation returns a descriptor and no status, so there is no way to report a fault and
  // injected() is not asked.
  calls_.push_back(call);
  return call.desc;
}

Status TestDevice::mallocArray(runtime::Array** array, const runtime::ChannelDesc* desc, std::size_t width,
                               std::size_t height, unsigned flags) {
  // bytes takes the width exactly as passed and rows the height; the flags go to value below.
  Call call{Op::kMallocArray, Status::kSuccess, width, height};
  if (desc != nullptr) call.desc = *desc;
  call.value = flags;
  if (injected(Op::kMallocArray, &call.status)) {
    if (array != nullptr) *array = not_an_array();
    return record(call);
  }
  call.status = inner_.mallocArray(array, desc, width, height, flags);
  if (runtime::ok(call.status) && array != nullptr) call.device = *array;
  return record(call);
}

Status TestDevice::freeArray(runtime::Array* array) {
  Call call{Op::kFreeArray, Status::kSuccess};
  call.device = array;
  if (injected(Op::kFreeArray, &call.status)) return record(call);
  call.status = inner_.freeArray(array);
  return record(call);
}

Status TestDevice::memcpy2DToArray(runtime::Array* dst, std::size_t wOffset, std::size_t hOffset, const void* src,
                                   std::size_t spitch, std::size_t width, std::size_t height,
                                   runtime::MemcpyKind kind) {
  Call call{Op::kMemcpy2DToArray, Status::kSuccess, width, height};
  call.device = dst;
  call.pitch = spitch;
  call.kind = static_cast<int>(kind);
  if (injected(Op::kMemcpy2DToArray, &call.status)) return record(call);
  call.status = inner_.memcpy2DToArray(dst, wOffset, hOffset, src, spitch, width, height, kind);
  return record(call);
}

Status TestDevice::bindTextureToArray(const runtime::TextureReference* tex, const runtime::Array* array,
                                      const runtime::ChannelDesc* desc) {
  Call call{Op::kBindTexture, Status::kSuccess};
  call.device = array;
  call.texture = tex;
  if (desc != nullptr) call.desc = *desc;
  if (injected(Op::kBindTexture, &call.status)) return record(call);
  call.status = inner_.bindTextureToArray(tex, array, desc);
  return record(call);
}

Status TestDevice::unbindTexture(const runtime::TextureReference* tex) {
  Call call{Op::kUnbindTexture, Status::kSuccess};
  call.texture = tex;
  if (injected(Op::kUnbindTexture, &call.status)) return record(call);
  call.status = inner_.unbindTexture(tex);
  return record(call);
}

Status TestDevice::configureCall(runtime::Index3 gridDim, runtime::Index3 blockDim, std::size_t sharedMem,
                                 void* stream) {
  Call call{Op::kConfigureCall, Status::kSuccess};
  call.grid = gridDim;
  call.block = blockDim;
  call.sharedMem = sharedMem;
  call.stream = stream;
  Status s;
  if (injected(Op::kConfigureCall, &s)) {
    // The record keeps the grid the caller asked for, not the zero grid passed to inner_ next,
    // whose status is dropped. Without that extra call, later arguments and a launch could run on
    // an earlier configuration.
    call.status = s;
    inner_.configureCall({0, 0, 0}, blockDim, sharedMem, stream);  // drops any pending configuration
    return record(call);
  }
  call.status = inner_.configureCall(gridDim, blockDim, sharedMem, stream);
  return record(call);
}

Status TestDevice::setupArgument(const void* arg, std::size_t size, std::size_t offset) {
  Call call{Op::kSetupArgument, Status::kSuccess, size};
  call.pitch = offset;
  // At most 8 bytes fit in value, and the rest of it stays zero. A 4-byte argument therefore fills
  // the first half, which a little-endian host reads back as the low 32 bits that argument_int()
  // and argument_float() use. A longer argument is cut, but bytes still holds its full size.
  if (arg != nullptr) std::memcpy(&call.value, arg, std::min(size, sizeof(call.value)));
  if (injected(Op::kSetupArgument, &call.status)) return record(call);
  call.status = inner_.setupArgument(arg, size, offset);
  return record(call);
}

Status TestDevice::launch(const runtime::KernelEntry* entry) {
  Call call{Op::kLaunch, Status::kSuccess};
  // Only the pointer is stored, so the entry's name has to outlive the record.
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
  // Only a reset that gets past the fault check clears the flags, and it does so whatever inner_
  // then returns. The selected device, the remaining faults and the record are kept.
  flags_ = 0;
  return record({Op::kDeviceReset, inner_.deviceReset()});
}

runtime::ModuleHandle TestDevice::registerFatBinary(const runtime::ModuleImage* image) {
  Call call{Op::kRegisterFatBinary, Status::kSuccess};
  call.kernel = image != nullptr ? image->name : nullptr;
  // This runs before record(), because the handle it returns is part of the Call.
  const runtime::ModuleHandle handle = inner_.registerFatBinary(image);
  call.device = handle;
  record(call);
  return handle;
}

void TestDevice::registerFunction(runtime::ModuleHandle module, const runtime::KernelEntry* entry) {
  Call call{Op::kRegisterFunction, Status::kSuccess};
  call.device = module;
  call.kernel = entry != nullptr ? entry->name : nullptr;
  record(call);
  inner_.registerFunction(module, entry);
}

void TestDevice::registerTexture(runtime::ModuleHandle module, const runtime::TextureReference* tex, const char* name,
                                 int dim, bool normalized, bool external) {
  Call call{Op::kRegisterTexture, Status::kSuccess};
  call.device = module;
  call.texture = tex;
  call.kernel = name;
  call.rows = static_cast<std::size_t>(dim);
  // Packs both switches into one number: 1 for normalized, 2 for external, 3 for both. The
  // dimension is kept in rows.
  call.value = (normalized ? 1u : 0u) | (external ? 2u : 0u);
  record(call);
  inner_.registerTexture(module, tex, name, dim, normalized, external);
}

void TestDevice::registerVar(runtime::ModuleHandle module, const runtime::VariableEntry* var) {
  Call call{Op::kRegisterVar, Status::kSuccess};
  call.device = module;
  if (var != nullptr) {
    call.kernel = var->name;
    call.bytes = var->size;
    call.value = var->constant ? 1u : 0u;
  }
  record(call);
  inner_.registerVar(module, var);
}

void TestDevice::unregisterFatBinary(runtime::ModuleHandle module) {
  Call call{Op::kUnregisterFatBinary, Status::kSuccess};
  call.device = module;
  record(call);
  inner_.unregisterFatBinary(module);
}

// A lookup leaves no Call and moves no countdown.
const runtime::KernelEntry* TestDevice::findFunction(const char* name) { return inner_.findFunction(name); }

ScalerFields scaler_fields() {
  const videoScale& s = scaler_state();
  // The fields are filled by position, so this order must match the declaration of ScalerFields.
  // Neighbours share a type, and a swapped pair would compile without complaint. Pointers are
  // compared as addresses, not by what they point to.
  return ScalerFields{s.imgDstRGB, s.imgDstYuv, s.srcArray, s.imgAlpha, s.srcW,    s.srcH,
                      s.dstW,      s.dstH,      s.aW,       s.aH,       s.aStride, s.alphaFlag};
}

ScopedTestDevice::ScopedTestDevice(std::vector<int> majors) : device_(std::move(majors)) {
  // Cleanup comes first, while the previous runtime is still installed, so buffers go back to the
  // device that made them. Clearing the calls last gives the test an empty record, whatever
  // install() caused to be logged.
  cu_cleanup();
  runtime::install(&device_);
  device_.clearCalls();
}

ScopedTestDevice::~ScopedTestDevice() {
  // Cleanup must run while device_ is still the runtime, and the runtime must be unset before
  // device_ is destroyed after this body, or the library would keep a dangling pointer. Faults
  // that have not fired yet can still hit calls made here.
  cu_cleanup();
  runtime::install(nullptr);
}

}  // namespace kestrix::testing
