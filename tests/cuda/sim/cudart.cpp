// The runtime entry points of the simulated GPU (sim.h), with the C linkage
// and layouts of abi.h.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "tests/cuda/sim/abi.h"
#include "tests/cuda/sim/ptx.h"
#include "tests/cuda/sim/sim.h"

using namespace ksim::abi;

namespace ksim {
namespace {

// The limits of a compute capability 7.5 device, as its runtime applies them.
constexpr unsigned kMaxThreadsPerBlock = 1024;
// Limits for each axis alone. The product of the three is held to kMaxThreadsPerBlock as well, so
// 64 by 64 by 1 passes here and is still refused at launch.
constexpr unsigned kMaxBlock[3] = {1024, 1024, 64};
constexpr unsigned kMaxGrid[3] = {2147483647u, 65535u, 65535u};
constexpr std::size_t kMaxShared = 48 * 1024;
// Applies to arrays made with height 0; others are held to the two 2D limits, width first.
constexpr std::size_t kMaxTexture1D = 131072;
constexpr std::size_t kMaxTexture2D[2] = {131072, 65536};
constexpr std::size_t kMemPitch = 2147483647u;
constexpr unsigned char kUninitialised = 0xCD;  // what fresh device memory holds here

// Gpu::arrays owns these through raw pointers, and the pointer itself is the handle callers get.
// pitch is in bytes and has no padding: width times elementBytes.
struct SimArray {
  int device;
  std::size_t width, height, elementBytes, pitch;
  ChannelFormatDesc desc;
  std::unique_ptr<unsigned char[]> data;
};

// Owns nothing: view points into the array's data, so it is only good while the array is still in
// Gpu::arrays.
struct SimTexture {
  int device;
  SimArray* array;
  ptx::Texture view;
};

// Once sticky is set, context() refuses every call on this device until destroy_context puts a
// fresh Context here.
struct Context {
  bool live = false;
  Error sticky = kSuccess;
  std::vector<unsigned char> constants;  // the module's constant bank on this device
};

// What one fat binary registered. The keys are host addresses, since that is how a launch or a
// symbol copy names its target.
struct Registered {
  std::map<const void*, std::string> functions;              // host stub -> entry name
  std::map<const void*, std::pair<std::string, std::size_t>> variables;  // host shadow -> name, size
};

// The whole simulated machine, shared by all threads and guarded by mutex. Helpers that take a
// Gpu& expect the caller to hold the lock already.
struct Gpu {
  std::mutex mutex;
  std::vector<DeviceSpec> specs{DeviceSpec{}};
  // The braces hold a count, as a Context cannot be made from an int: one default context to match
  // the one default spec. Both vectors must keep the same length, because a device number indexes
  // either.
  std::vector<Context> contexts{1};
  Error driverError = kSuccess;
  bool initialised = false;
  pid_t initialisedBy = 0;
  // An ordered map, because inside() finds the block around an address by searching for its
  // nearest start below.
  std::map<std::uintptr_t, std::pair<std::size_t, int>> allocations;  // address -> bytes, device
  std::set<SimArray*> arrays;
  std::map<TextureObject, SimTexture> textures;
  // Starts at 1, so 0 is never handed out as a texture object.
  TextureObject nextTexture = 1;
  std::map<void**, Registered> modules;
  std::vector<std::string> calls;
  std::map<std::string, std::pair<int, int>> failing;   // function -> calls to go, error
  std::map<std::string, int> faulting;                  // kernel -> launches to go
  std::string refusal;
  unsigned long long threads = 0;
  int lastLaunchDevice = -1;
  std::unique_ptr<ptx::Module> module;
  // Set at the first attempt whether it succeeds or not, so the file is read and parsed at most
  // once in a process.
  bool moduleTried = false;
  struct Pushed {
    Dim3 grid, block;
    std::size_t shared;
    void* stream;
  };
  std::vector<Pushed> pushed;
};

Gpu& gpu() {
  static Gpu* g = new Gpu();  // outlives every library's teardown
  return *g;
}

// Each thread has its own current device and last error, so neither needs the mutex and a change
// in one thread is not seen in another.
thread_local int current_device = 0;
thread_local Error last_error = kSuccess;

// A success leaves the earlier error in place; only cudaGetLastError and reset() clear it.
Error record(Error e) {
  if (e != kSuccess) last_error = e;
  return e;
}

// The common entry of every call that reaches the driver: the call log, an
// injected failure, the driver itself and a process that forked after the
// driver started.
bool enter(Gpu& g, const char* function, Error* result) {
  // Logged before any check, so the log also shows the calls that go on to fail.
  g.calls.emplace_back(function);
  const auto f = g.failing.find(function);
  // The count goes down on each call and fires at zero: with 2, the first call passes and the
  // second fails. The entry is then erased, so the failure happens once.
  if (f != g.failing.end() && --f->second.first == 0) {
    *result = record(static_cast<Error>(f->second.second));
    g.failing.erase(f);
    return false;
  }
  // Unlike an injected failure, this one stays until set_driver_error or reset() changes it.
  if (g.driverError != kSuccess) {
    *result = record(g.driverError);
    return false;
  }
  // A forked child inherits a copy of this state with the parent's process id in it, so the ids
  // differ there and every later call fails.
  if (g.initialised && g.initialisedBy != getpid()) {
    *result = record(kInitializationError);  // the driver does not survive a fork
    return false;
  }
  // The first call to get past the checks starts the driver; one refused above leaves it
  // unstarted.
  if (!g.initialised) {
    g.initialised = true;
    g.initialisedBy = getpid();
  }
  *result = kSuccess;
  return true;
}

// The sign is tested before the cast, which would turn -1 into a huge index.
bool valid_device(const Gpu& g, int d) { return d >= 0 && static_cast<std::size_t>(d) < g.specs.size(); }

// The current device's primary context, made on first use.
Context* context(Gpu& g, Error* result) {
  const int d = current_device;
  if (!valid_device(g, d)) {
    *result = record(kInvalidDevice);
    return nullptr;
  }
  // cudaSetDevice refuses such a device too, but device 0 is current without having been set, so
  // it has to be caught here as well.
  if (g.specs[d].computeMode == kComputeModeProhibited) {
    *result = record(kDevicesUnavailable);
    return nullptr;
  }
  Context& c = g.contexts[d];
  // If the module is not loaded yet the bank stays empty, and load_module fills it later.
  if (!c.live) {
    c.live = true;
    c.sticky = kSuccess;
    c.constants = g.module != nullptr ? g.module->constants() : std::vector<unsigned char>{};
  }
  if (c.sticky != kSuccess) {
    *result = record(c.sticky);
    return nullptr;
  }
  *result = kSuccess;
  return &c;
}

// After a failed attempt later calls just return false, without trying or printing again. Even
// reset() does not bring a second try.
bool load_module(Gpu& g) {
  if (g.moduleTried) return g.module != nullptr;
  g.moduleTried = true;
  std::ifstream in(ptx_path());
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  // A failed open leaves its flag on the stream, and copying the buffer into text does not clear
  // it, so testing afterwards still works.
  if (!in) error = "cannot read " + ptx_path();
  if (error.empty()) g.module = ptx::Module::parse(text.str(), &error);
  if (g.module == nullptr) {
    g.refusal = error;
    std::fprintf(stderr, "simulated GPU: %s\n", error.c_str());
    return false;
  }
  // Contexts made before the module was loaded have an empty bank and get the initial values now.
  for (Context& c : g.contexts)
    if (c.live) c.constants = g.module->constants();
  return true;
}

bool inside(const Gpu& g, std::uintptr_t p, std::size_t n, int device) {
  // upper_bound gives the first block that starts after p, so the one before it is the only block
  // that can hold p. If there is none before it, p lies below every block.
  auto it = g.allocations.upper_bound(p);
  if (it == g.allocations.begin()) return false;
  --it;
  // A negative device means that a block on any device will do.
  if (device >= 0 && it->second.second != device) return false;
  // Written with subtractions so a huge n cannot wrap around. In a 256-byte block with p at offset
  // 240, 16 bytes fit and 17 do not.
  return p - it->first <= it->second.first && n <= it->second.first - (p - it->first);
}

// Releases everything the device holds and clears its sticky error, which makes this the only way
// back after a kernel fault.
void destroy_context(Gpu& g, int d) {
  for (auto it = g.allocations.begin(); it != g.allocations.end();) {
    if (it->second.second == d) {
      std::free(reinterpret_cast<void*>(it->first));
      it = g.allocations.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = g.arrays.begin(); it != g.arrays.end();) {
    if ((*it)->device == d) {
      delete *it;
      it = g.arrays.erase(it);
    } else {
      ++it;
    }
  }
  // Some of these may refer to arrays deleted just above. That does no harm because only the
  // device number is read.
  for (auto it = g.textures.begin(); it != g.textures.end();) {
    it = it->second.device == d ? g.textures.erase(it) : std::next(it);
  }
  g.contexts[d] = Context{};
}

// Answers the interpreter's questions while a kernel runs. It takes no lock, since
// cudaLaunchKernel holds the mutex for the whole run and a second lock would hang.
class LaunchDevice final : public ptx::Device {
 public:
  LaunchDevice(Gpu& g, int device) : g_(g), device_(device) {}
  bool global(std::uint64_t address, std::size_t bytes) override {
    // Stricter than the copy calls: a kernel may only touch memory of the device it runs on.
    return inside(g_, static_cast<std::uintptr_t>(address), bytes, device_);
  }
  const ptx::Texture* texture(std::uint64_t object) override {
    const auto it = g_.textures.find(object);
    // cudaFreeArray leaves texture objects in place, so the array must be looked up too, or a
    // kernel could read through a pointer to freed data.
    if (it == g_.textures.end() || it->second.device != device_ || g_.arrays.count(it->second.array) == 0) {
      return nullptr;
    }
    return &it->second.view;
  }

 private:
  Gpu& g_;
  int device_;
};

const char* error_name(int e) {
  switch (e) {
    case kSuccess: return "cudaSuccess";
    case kInvalidValue: return "cudaErrorInvalidValue";
    case kMemoryAllocation: return "cudaErrorMemoryAllocation";
    case kInitializationError: return "cudaErrorInitializationError";
    case kInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case kInvalidPitchValue: return "cudaErrorInvalidPitchValue";
    case kInvalidSymbol: return "cudaErrorInvalidSymbol";
    case kInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
    case kInvalidChannelDescriptor: return "cudaErrorInvalidChannelDescriptor";
    case kInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case kInsufficientDriver: return "cudaErrorInsufficientDriver";
    case kDevicesUnavailable: return "cudaErrorDevicesUnavailable";
    case kInvalidDeviceFunction: return "cudaErrorInvalidDeviceFunction";
    case kNoDevice: return "cudaErrorNoDevice";
    case kInvalidDevice: return "cudaErrorInvalidDevice";
    case kNoKernelImageForDevice: return "cudaErrorNoKernelImageForDevice";
    case kInvalidPtx: return "cudaErrorInvalidPtx";
    case kInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case kIllegalAddress: return "cudaErrorIllegalAddress";
    case kMisalignedAddress: return "cudaErrorMisalignedAddress";
    case kLaunchFailure: return "cudaErrorLaunchFailure";
    case kUnknown: return "cudaErrorUnknown";
    default: return "unrecognized error code";
  }
}

}  // namespace

// --- Control panel -------------------------------------------------------------

void reset(const std::vector<DeviceSpec>& devices) {
  Gpu& g = gpu();
  std::lock_guard<std::mutex> lock(g.mutex);
  // Runs before the contexts are replaced, while the old device numbers still match what is to be
  // freed.
  for (std::size_t d = 0; d < g.contexts.size(); ++d) destroy_context(g, static_cast<int>(d));
  g.specs = devices;
  g.contexts.assign(devices.size(), Context{});
  g.driverError = kSuccess;
  // Registered modules, the parsed PTX, the thread total and the texture counter are not cleared
  // and carry over to the next set of devices.
  g.initialised = false;
  g.calls.clear();
  g.failing.clear();
  g.faulting.clear();
  g.refusal.clear();
  g.pushed.clear();
  g.lastLaunchDevice = -1;
  // These two are thread-local, so only the calling thread is put back; another thread keeps its
  // device and last error.
  current_device = 0;
  last_error = kSuccess;
}

void set_driver_error(int error) {
  std::lock_guard<std::mutex> lock(gpu().mutex);
  gpu().driverError = static_cast<Error>(error);
}

// nth counts from the next call, so 1 fails that one. A second request for the same function
// replaces the first.
void fail_call(const std::string& function, int nth, int error) {
  std::lock_guard<std::mutex> lock(gpu().mutex);
  gpu().failing[function] = {nth, error};
}

// Counts only launches of this kernel that pass every check in cudaLaunchKernel; a refused launch
// does not use one up.
void fault_kernel(const std::string& kernel, int nth) {
  std::lock_guard<std::mutex> lock(gpu().mutex);
  gpu().faulting[kernel] = nth;
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> lock(gpu().mutex);
  return gpu().calls;
}

void clear_calls() {
  std::lock_guard<std::mutex> lock(gpu().mutex);
  gpu().calls.clear();
}

bool driver_initialised() {
  std::lock_guard<std::mutex> lock(gpu().mutex);
  return gpu().initialised;
}

// Adds up memory blocks, arrays and texture objects over all devices, so zero means that
// everything was released.
std::size_t live_objects() {
  std::lock_guard<std::mutex> lock(gpu().mutex);
  return gpu().allocations.size() + gpu().arrays.size() + gpu().textures.size();
}

std::string last_refusal() {
  std::lock_guard<std::mutex> lock(gpu().mutex);
  return gpu().refusal;
}

int last_launch_device() {
  std::lock_guard<std::mutex> lock(gpu().mutex);
  return gpu().lastLaunchDevice;
}

// A running total for the process, which reset() leaves alone; compare two readings to measure one
// piece of work.
unsigned long long threads_run() {
  std::lock_guard<std::mutex> lock(gpu().mutex);
  return gpu().threads;
}

std::string ptx_path() {
  const char* env = std::getenv("KSIM_PTX");
  // An empty variable counts as unset.
  return env != nullptr && *env != '\0' ? env : KSIM_DEFAULT_PTX;
}

}  // namespace ksim

// --- The runtime's C interface --------------------------------------------------

using ksim::gpu;
using ksim::Gpu;

// Declares g, the lock and entered in the calling function, so the mutex is held until that
// function returns. It is not recursive: a body that uses this must not call another entry point
// that locks.
#define KSIM_ENTER(name)                          \
  Gpu& g = gpu();                                 \
  std::lock_guard<std::mutex> lock(g.mutex);      \
  Error entered;                                  \
  if (!ksim::enter(g, name, &entered)) return entered

extern "C" {

// Registration does not go through enter(): it is logged, but it neither starts the driver nor
// meets injected failures.
KSIM_API void** __cudaRegisterFatBinary(void* fatCubin) {
  Gpu& g = gpu();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.calls.emplace_back("__cudaRegisterFatBinary");
  // The new cell's address is the handle and the key in modules, so registering the same binary
  // twice gives two separate handles.
  auto** handle = new void*(fatCubin);
  g.modules[handle];
  return handle;
}

KSIM_API void __cudaRegisterFatBinaryEnd(void**) {
  Gpu& g = gpu();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.calls.emplace_back("__cudaRegisterFatBinaryEnd");
}

KSIM_API void __cudaUnregisterFatBinary(void** handle) {
  Gpu& g = gpu();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.calls.emplace_back("__cudaUnregisterFatBinary");
  // The delete depends on the erase having found the handle, so an unknown one, or one already
  // unregistered, is left alone.
  if (g.modules.erase(handle) != 0) delete handle;
}

KSIM_API void __cudaRegisterFunction(void** handle, const char* hostFun, char*, const char* deviceName, int, void*,
                                     void*, void*, void*, int*) {
  Gpu& g = gpu();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.calls.emplace_back("__cudaRegisterFunction");
  const auto m = g.modules.find(handle);
  // An unknown handle is ignored, as the function has no status to return.
  if (m != g.modules.end()) m->second.functions[hostFun] = deviceName;
}

KSIM_API void __cudaRegisterVar(void** handle, char* hostVar, char*, const char* deviceName, int, std::size_t size,
                                int, int) {
  Gpu& g = gpu();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.calls.emplace_back("__cudaRegisterVar");
  const auto m = g.modules.find(handle);
  if (m != g.modules.end()) m->second.variables[hostVar] = {deviceName, size};
}

// First half of a launch: the shape waits on a stack until __cudaPopCallConfiguration collects it.
// Neither call is logged or checked by enter().
KSIM_API unsigned __cudaPushCallConfiguration(Dim3 grid, Dim3 block, std::size_t shared, void* stream) {
  Gpu& g = gpu();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.pushed.push_back({grid, block, shared, stream});
  return 0;
}

KSIM_API Error __cudaPopCallConfiguration(Dim3* grid, Dim3* block, std::size_t* shared, void* stream) {
  Gpu& g = gpu();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.pushed.empty()) return ksim::record(kInvalidConfiguration);
  // The last one pushed comes off first, so nested launches get their own shapes back.
  const Gpu::Pushed p = g.pushed.back();
  g.pushed.pop_back();
  *grid = p.grid;
  *block = p.block;
  *shared = p.shared;
  *static_cast<void**>(stream) = p.stream;
  return kSuccess;
}

// The kernel handle is simply the host stub's address, which lets __cudaLaunchKernel pass it on as
// the function.
KSIM_API Error __cudaGetKernel(void** kernel, const void* function) {
  *kernel = const_cast<void*>(function);
  return kSuccess;
}

KSIM_API Error cudaLaunchKernel(const void* func, Dim3 grid, Dim3 block, void** args, std::size_t shared, void* stream);

KSIM_API Error __cudaLaunchKernel(void* kernel, Dim3 grid, Dim3 block, void** args, std::size_t shared, void* stream) {
  // Must not take the lock itself, because cudaLaunchKernel does.
  return cudaLaunchKernel(kernel, grid, block, args, shared, stream);
}

KSIM_API const char* cudaGetErrorName(Error e) { return ksim::error_name(e); }
KSIM_API const char* cudaGetErrorString(Error e) { return ksim::error_name(e); }

KSIM_API Error cudaGetLastError() {
  Gpu& g = gpu();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.calls.emplace_back("cudaGetLastError");
  // Read before it is cleared. A sticky error on the current device takes precedence over it
  // below.
  const Error e = ksim::last_error;
  ksim::last_error = kSuccess;
  // A sticky error is reported again and again.
  if (ksim::valid_device(g, ksim::current_device) && g.contexts[ksim::current_device].sticky != kSuccess) {
    return g.contexts[ksim::current_device].sticky;
  }
  return e;
}

// Gives the same answer as cudaGetLastError but leaves the stored error for the next caller.
KSIM_API Error cudaPeekAtLastError() {
  Gpu& g = gpu();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.calls.emplace_back("cudaPeekAtLastError");
  if (ksim::valid_device(g, ksim::current_device) && g.contexts[ksim::current_device].sticky != kSuccess) {
    return g.contexts[ksim::current_device].sticky;
  }
  return ksim::last_error;
}

KSIM_API Error cudaGetDeviceCount(int* count) {
  KSIM_ENTER("cudaGetDeviceCount");
  // With no devices the count is still written, as 0, next to the kNoDevice status.
  if (count == nullptr) return ksim::record(kInvalidValue);
  *count = static_cast<int>(g.specs.size());
  return g.specs.empty() ? ksim::record(kNoDevice) : kSuccess;
}

KSIM_API Error cudaGetDevice(int* device) {
  KSIM_ENTER("cudaGetDevice");
  if (device == nullptr) return ksim::record(kInvalidValue);
  *device = ksim::current_device;
  return kSuccess;
}

KSIM_API Error cudaSetDevice(int device) {
  KSIM_ENTER("cudaSetDevice");
  if (!ksim::valid_device(g, device)) return ksim::record(kInvalidDevice);
  if (g.specs[device].computeMode == kComputeModeProhibited) return ksim::record(kDevicesUnavailable);
  // Only reached when the device is usable, so a refused call keeps the previous one. No context
  // is made here; the first call that needs one does that.
  ksim::current_device = device;
  return kSuccess;
}

KSIM_API Error cudaSetDeviceFlags(unsigned flags) {
  KSIM_ENTER("cudaSetDeviceFlags");
  // Bits above 0x1F are refused. The low three bits pick one scheduling mode, so 0, 1, 2 and 4
  // pass while 3, 5, 6 and 7 do not.
  if ((flags & ~0x1Fu) != 0 || (flags & 7u) == 3u || (flags & 7u) > 4u) return ksim::record(kInvalidValue);
  Error e;
  if (ksim::context(g, &e) == nullptr) return e;
  return kSuccess;
}

KSIM_API Error cudaGetDeviceProperties(void* prop, int device) {
  KSIM_ENTER("cudaGetDeviceProperties");
  if (prop == nullptr) return ksim::record(kInvalidValue);
  if (!ksim::valid_device(g, device)) return ksim::record(kInvalidDevice);
  const ksim::DeviceSpec& s = g.specs[device];
  auto* p = static_cast<unsigned char*>(prop);
  // Clears the whole record, so the caller must supply all kSize bytes and every field not set
  // below reads as zero.
  std::memset(p, 0, device_prop::kSize);
  std::snprintf(reinterpret_cast<char*>(p + device_prop::kName), 256, "Simulated GPU %d (sm_%d%d)", device, s.major,
                s.minor);
  std::memcpy(p + device_prop::kTotalGlobalMem, &s.memory, sizeof(s.memory));
  std::memcpy(p + device_prop::kMajor, &s.major, sizeof(int));
  std::memcpy(p + device_prop::kMinor, &s.minor, sizeof(int));
  std::memcpy(p + device_prop::kMultiProcessorCount, &s.multiProcessors, sizeof(int));
  return kSuccess;
}

// Asks for no context, so even a device in prohibited mode can be queried. An attribute outside
// the four handled falls out of the switch to the error.
KSIM_API Error cudaDeviceGetAttribute(int* value, DeviceAttr attr, int device) {
  KSIM_ENTER("cudaDeviceGetAttribute");
  if (value == nullptr) return ksim::record(kInvalidValue);
  if (!ksim::valid_device(g, device)) return ksim::record(kInvalidDevice);
  const ksim::DeviceSpec& s = g.specs[device];
  switch (attr) {
    case kAttrComputeCapabilityMajor: *value = s.major; return kSuccess;
    case kAttrComputeCapabilityMinor: *value = s.minor; return kSuccess;
    case kAttrComputeMode: *value = s.computeMode; return kSuccess;
    case kAttrMultiProcessorCount: *value = s.multiProcessors; return kSuccess;
  }
  return ksim::record(kInvalidValue);
}

KSIM_API Error cudaFuncGetAttributes(void* attr, const void* func) {
  KSIM_ENTER("cudaFuncGetAttributes");
  if (attr == nullptr) return ksim::record(kInvalidValue);
  Error e;
  if (ksim::context(g, &e) == nullptr) return e;
  std::string name;
  // The search runs through every registered module and does not stop at a hit, so if two register
  // the same stub the later one in map order wins.
  for (const auto& [handle, m] : g.modules) {
    const auto it = m.functions.find(func);
    if (it != m.functions.end()) name = it->second;
  }
  if (name.empty()) return ksim::record(kInvalidDeviceFunction);
  const ksim::DeviceSpec& s = g.specs[ksim::current_device];
  if (!s.runsModule) return ksim::record(kNoKernelImageForDevice);
  if (!ksim::load_module(g)) return ksim::record(kInvalidPtx);
  const ksim::ptx::Kernel* k = g.module->kernel(name);
  if (k == nullptr) return ksim::record(kInvalidDeviceFunction);
  std::memset(attr, 0, kFuncAttributesSize);
  // The register count is capped at 255, and the versions join major and minor into one number, 7
  // and 5 giving 75. No shared or local memory is reported.
  FuncAttributesHead head{0, g.module->constants().size(), 0, static_cast<int>(ksim::kMaxThreadsPerBlock),
                          static_cast<int>(k->registers < 255 ? k->registers : 255), s.major * 10 + s.minor,
                          s.major * 10 + s.minor};
  std::memcpy(attr, &head, sizeof(head));
  return kSuccess;
}

KSIM_API Error cudaMalloc(void** p, std::size_t size) {
  KSIM_ENTER("cudaMalloc");
  if (p == nullptr) return ksim::record(kInvalidValue);
  Error e;
  if (ksim::context(g, &e) == nullptr) return e;
  *p = nullptr;
  if (size == 0) return kSuccess;
  // Usage is added up anew on each call, for the current device only.
  std::size_t used = 0;
  for (const auto& [address, a] : g.allocations)
    if (a.second == ksim::current_device) used += a.first;
  // used cannot exceed memory, as every earlier block passed this same test, so the subtraction
  // does not wrap. With 1000 bytes in all and 600 used, a request for 500 fails.
  if (size > g.specs[ksim::current_device].memory - used) return ksim::record(kMemoryAllocation);
  // aligned_alloc wants a multiple of the alignment, so 1000 bytes become 1024. The table keeps
  // the requested 1000, and an access to the padding is still out of range.
  void* block = std::aligned_alloc(256, (size + 255) / 256 * 256);
  if (block == nullptr) return ksim::record(kMemoryAllocation);
  std::memset(block, ksim::kUninitialised, size);
  g.allocations[reinterpret_cast<std::uintptr_t>(block)] = {size, ksim::current_device};
  *p = block;
  return kSuccess;
}

KSIM_API Error cudaFree(void* p) {
  KSIM_ENTER("cudaFree");
  Error e;
  if (ksim::context(g, &e) == nullptr) return e;
  if (p == nullptr) return kSuccess;
  // Only the exact start of a block is accepted; an address inside one is refused.
  const auto it = g.allocations.find(reinterpret_cast<std::uintptr_t>(p));
  if (it == g.allocations.end()) return ksim::record(kInvalidValue);
  g.allocations.erase(it);
  std::free(p);
  return kSuccess;
}

KSIM_API Error cudaMemset(void* p, int value, std::size_t count) {
  KSIM_ENTER("cudaMemset");
  Error e;
  if (ksim::context(g, &e) == nullptr) return e;
  if (count == 0) return kSuccess;
  // Any device's memory is accepted, not just the current one's.
  if (!ksim::inside(g, reinterpret_cast<std::uintptr_t>(p), count, -1)) return ksim::record(kInvalidValue);
  std::memset(p, value, count);
  return kSuccess;
}

KSIM_API Error cudaMemcpy(void* dst, const void* src, std::size_t count, MemcpyKind kind) {
  KSIM_ENTER("cudaMemcpy");
  Error e;
  if (ksim::context(g, &e) == nullptr) return e;
  if (count == 0) return kSuccess;
  if (dst == nullptr || src == nullptr) return ksim::record(kInvalidValue);
  // Only the device side can be checked; the host pointer is taken as given. Simulated device
  // memory is ordinary heap memory, so one memcpy serves both directions.
  if (kind == kHostToDevice) {
    if (!ksim::inside(g, reinterpret_cast<std::uintptr_t>(dst), count, -1)) return ksim::record(kInvalidValue);
  } else if (kind == kDeviceToHost) {
    if (!ksim::inside(g, reinterpret_cast<std::uintptr_t>(src), count, -1)) return ksim::record(kInvalidValue);
  } else {
    return ksim::record(kInvalidMemcpyDirection);
  }
  std::memcpy(dst, src, count);
  return kSuccess;
}

KSIM_API ChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, ChannelFormatKind f) {
  return ChannelFormatDesc{x, y, z, w, f};
}

KSIM_API Error cudaMallocArray(void** array, const ChannelFormatDesc* desc, std::size_t width, std::size_t height,
                               unsigned flags) {
  KSIM_ENTER("cudaMallocArray");
  if (array == nullptr || desc == nullptr) return ksim::record(kInvalidValue);
  Error e;
  if (ksim::context(g, &e) == nullptr) return e;
  *array = nullptr;
  // One channel of 8, 16 or 32 bits here; that is all the library asks for.
  if (desc->y != 0 || desc->z != 0 || desc->w != 0 || (desc->x != 8 && desc->x != 16 && desc->x != 32) ||
      desc->f == kNone) {
    return ksim::record(kInvalidChannelDescriptor);
  }
  if (flags != 0) return ksim::record(kInvalidValue);
  if (width == 0) return ksim::record(kInvalidValue);
  // A height of 0 asks for a 1D array, which has its own width limit and is stored below as one
  // row.
  if (height == 0 ? width > ksim::kMaxTexture1D : width > ksim::kMaxTexture2D[0] || height > ksim::kMaxTexture2D[1]) {
    return ksim::record(kInvalidValue);
  }
  auto a = std::make_unique<ksim::SimArray>();
  a->device = ksim::current_device;
  a->elementBytes = static_cast<std::size_t>(desc->x) / 8;
  a->width = width;
  a->height = height == 0 ? 1 : height;
  a->pitch = width * a->elementBytes;
  a->desc = *desc;
  // The nothrow form returns null, so running out of memory becomes a status and no exception
  // leaves a C function.
  a->data.reset(new (std::nothrow) unsigned char[a->pitch * a->height]);
  if (a->data == nullptr) return ksim::record(kMemoryAllocation);
  std::memset(a->data.get(), ksim::kUninitialised, a->pitch * a->height);
  *array = a.get();
  // Ownership passes to the set here; from now on cudaFreeArray or destroy_context deletes the
  // array.
  g.arrays.insert(a.release());
  return kSuccess;
}

KSIM_API Error cudaFreeArray(void* array) {
  KSIM_ENTER("cudaFreeArray");
  Error e;
  if (ksim::context(g, &e) == nullptr) return e;
  if (array == nullptr) return kSuccess;
  auto* a = static_cast<ksim::SimArray*>(array);
  // The pointer is only compared with known ones before this succeeds, so a forged or already
  // freed handle is not dereferenced.
  if (g.arrays.erase(a) == 0) return ksim::record(kInvalidResourceHandle);
  delete a;
  return kSuccess;
}

KSIM_API Error cudaMemcpy2DToArray(void* dst, std::size_t wOffset, std::size_t hOffset, const void* src,
                                   std::size_t spitch, std::size_t width, std::size_t height, MemcpyKind kind) {
  KSIM_ENTER("cudaMemcpy2DToArray");
  Error e;
  if (ksim::context(g, &e) == nullptr) return e;
  auto* a = static_cast<ksim::SimArray*>(dst);
  if (a == nullptr || g.arrays.count(a) == 0) return ksim::record(kInvalidResourceHandle);
  if (kind != kHostToDevice && kind != kMemcpyDefault) return ksim::record(kInvalidMemcpyDirection);
  if (width == 0 || height == 0) return kSuccess;
  if (src == nullptr) return ksim::record(kInvalidValue);
  if (spitch < width || spitch > ksim::kMemPitch) return ksim::record(kInvalidPitchValue);
  // Offsets and widths are in bytes, heights in rows. With a 64-byte pitch and an offset of 48, a
  // width of 16 fits and 32 is refused; subtracting keeps large values from wrapping.
  if (wOffset > a->pitch || width > a->pitch - wOffset || hOffset > a->height || height > a->height - hOffset) {
    return ksim::record(kInvalidValue);
  }
  const auto* from = static_cast<const unsigned char*>(src);
  for (std::size_t row = 0; row < height; ++row) {
    // Source rows lie spitch apart and array rows pitch apart, so they are copied one by one.
    std::memcpy(a->data.get() + (hOffset + row) * a->pitch + wOffset, from + row * spitch, width);
  }
  return kSuccess;
}

KSIM_API Error cudaCreateTextureObject(TextureObject* object, const ResourceDesc* res, const TextureDesc* tex,
                                       const void* view) {
  KSIM_ENTER("cudaCreateTextureObject");
  if (object == nullptr || res == nullptr || tex == nullptr) return ksim::record(kInvalidValue);
  Error e;
  if (ksim::context(g, &e) == nullptr) return e;
  if (view != nullptr || res->resType != kResourceArray) return ksim::record(kInvalidValue);
  auto* a = static_cast<ksim::SimArray*>(res->array);
  if (a == nullptr || g.arrays.count(a) == 0) return ksim::record(kInvalidResourceHandle);
  // Integer texels cannot be filtered.
  if (tex->filterMode == kLinear && tex->readMode == kElementType && a->desc.f != kFloat) {
    return ksim::record(kInvalidValue);
  }
  // The settings are copied into the view, so later changes to the caller's descriptors have no
  // effect. The texels are shared, and a later copy into the array shows through the texture.
  ksim::ptx::Texture v;
  v.data = a->data.get();
  v.width = a->width;
  v.height = a->height;
  v.pitch = a->pitch;
  v.elementBytes = static_cast<int>(a->elementBytes);
  v.normalized = tex->normalizedCoords != 0;
  for (int axis = 0; axis < 2; ++axis) {
    int mode = tex->addressMode[axis];
    if (mode < kWrap || mode > kBorder) return ksim::record(kInvalidValue);
    // Wrap and mirror need normalised coordinates; otherwise they clamp.
    if (!v.normalized && (mode == kWrap || mode == kMirror)) mode = kClamp;
    v.addressMode[axis] = mode;
  }
  // Numbers are not reused, so a destroyed object's number cannot come to mean a newer texture.
  const TextureObject id = g.nextTexture++;
  g.textures[id] = ksim::SimTexture{ksim::current_device, a, v};
  *object = id;
  return kSuccess;
}

KSIM_API Error cudaDestroyTextureObject(TextureObject object) {
  KSIM_ENTER("cudaDestroyTextureObject");
  Error e;
  if (ksim::context(g, &e) == nullptr) return e;
  if (g.textures.erase(object) == 0) return ksim::record(kInvalidValue);
  return kSuccess;
}

KSIM_API Error cudaMemcpyToSymbol(const void* symbol, const void* src, std::size_t count, std::size_t offset,
                                  MemcpyKind kind) {
  KSIM_ENTER("cudaMemcpyToSymbol");
  Error e;
  ksim::Context* c = ksim::context(g, &e);
  if (c == nullptr) return e;
  if (kind != kHostToDevice && kind != kMemcpyDefault) return ksim::record(kInvalidMemcpyDirection);
  std::string name;
  std::size_t size = 0;
  for (const auto& [handle, m] : g.modules) {
    const auto it = m.variables.find(symbol);
    // The host shadow's address leads to the device-side name and to the size given at
    // registration.
    if (it != m.variables.end()) name = it->second.first, size = it->second.second;
  }
  if (name.empty()) return ksim::record(kInvalidSymbol);
  if (!g.specs[ksim::current_device].runsModule) return ksim::record(kNoKernelImageForDevice);
  if (!ksim::load_module(g)) return ksim::record(kInvalidPtx);
  std::size_t at = 0, declared = 0;
  if (!g.module->constant(name, &at, &declared)) return ksim::record(kInvalidSymbol);
  // Checked against the registered size, again by subtraction: for a 16-byte variable and offset
  // 12, up to 4 bytes fit.
  if (offset > size || count > size - offset || src == nullptr) return ksim::record(kInvalidValue);
  // A bank that does not have the module's size is started from the initial values, so the copy
  // below lands inside it.
  if (c->constants.size() != g.module->constants().size()) c->constants = g.module->constants();
  // Changes only this device's bank; other devices keep their own values.
  std::memcpy(c->constants.data() + at + offset, src, count);
  return kSuccess;
}

// Bad requests are refused with a status. Once a launch is accepted it returns success whatever
// the kernel does, and a fault shows up as the sticky error of the next call that needs the
// context.
KSIM_API Error cudaLaunchKernel(const void* func, Dim3 grid, Dim3 block, void** args, std::size_t shared,
                                void* stream) {
  KSIM_ENTER("cudaLaunchKernel");
  Error e;
  ksim::Context* c = ksim::context(g, &e);
  if (c == nullptr) return e;
  std::string name;
  for (const auto& [handle, m] : g.modules) {
    const auto it = m.functions.find(func);
    if (it != m.functions.end()) name = it->second;
  }
  if (name.empty()) return ksim::record(kInvalidDeviceFunction);
  if (!g.specs[ksim::current_device].runsModule) return ksim::record(kNoKernelImageForDevice);
  if (!ksim::load_module(g)) return ksim::record(kInvalidPtx);
  const ksim::ptx::Kernel* k = g.module->kernel(name);
  if (k == nullptr) return ksim::record(kInvalidDeviceFunction);
  // Only the default stream exists here.
  if (stream != nullptr) return ksim::record(kInvalidResourceHandle);
  const unsigned gd[3] = {grid.x, grid.y, grid.z}, bd[3] = {block.x, block.y, block.z};
  for (int i = 0; i < 3; ++i) {
    if (gd[i] == 0 || bd[i] == 0 || gd[i] > ksim::kMaxGrid[i] || bd[i] > ksim::kMaxBlock[i]) {
      return ksim::record(kInvalidConfiguration);
    }
  }
  // Each axis can be within its limit while the block is still too big: 64 by 32 is 2048 threads
  // against 1024.
  if (static_cast<unsigned long long>(block.x) * block.y * block.z > ksim::kMaxThreadsPerBlock ||
      shared > ksim::kMaxShared) {
    return ksim::record(kInvalidConfiguration);
  }
  if (args == nullptr && !k->params.empty()) return ksim::record(kInvalidValue);
  // Starts at zero so that gaps between parameters have a fixed content. Each args[i] points at a
  // value, which goes to the offset the kernel declares.
  std::vector<unsigned char> params(k->paramBytes, 0);
  for (std::size_t i = 0; i < k->params.size(); ++i) {
    std::memcpy(params.data() + k->params[i].offset, args[i], k->params[i].size);
  }
  // The launch is accepted; what the kernel does shows later.
  g.lastLaunchDevice = ksim::current_device;
  const auto f = g.faulting.find(name);
  // The kernel does not run on the launch that reaches zero; the context is marked as faulted, and
  // the thread total stays as it was.
  if (f != g.faulting.end() && --f->second == 0) {
    g.faulting.erase(f);
    c->sticky = kIllegalAddress;
    g.refusal = name + ": injected illegal address";
    return kSuccess;
  }
  // The constant bank this context holds is the one the kernel reads.
  std::vector<unsigned char> saved;
  // saved takes the module's initial values while the kernel runs on a copy of this context's
  // bank. Swapping back afterwards matters because new contexts are filled from the module.
  saved.swap(g.module->constants());
  g.module->constants() = c->constants;
  ksim::LaunchDevice device(g, ksim::current_device);
  std::string where;
  const ksim::ptx::Fault fault = g.module->run(*k, ksim::ptx::Dim{grid.x, grid.y, grid.z},
                                               ksim::ptx::Dim{block.x, block.y, block.z}, params.data(), device, &where);
  g.module->constants().swap(saved);
  // Counts the full launch even if it faulted part way: 2 by 2 blocks of 16 by 16 add 1024.
  g.threads += static_cast<unsigned long long>(grid.x) * grid.y * grid.z * block.x * block.y * block.z;
  if (fault != ksim::ptx::Fault::kNone) {
    // Anything that is neither a misaligned nor an illegal address is reported as a launch
    // failure.
    c->sticky = fault == ksim::ptx::Fault::kMisalignedAddress ? kMisalignedAddress
                : fault == ksim::ptx::Fault::kIllegalAddress  ? kIllegalAddress
                                                              : kLaunchFailure;
    g.refusal = where;
  }
  return kSuccess;
}

KSIM_API Error cudaDeviceSynchronize() {
  KSIM_ENTER("cudaDeviceSynchronize");
  Error e;
  // Kernels have already finished when their launch returns, so there is nothing to wait for; this
  // only brings out a sticky error.
  if (ksim::context(g, &e) == nullptr) return e;
  return kSuccess;
}

KSIM_API Error cudaDeviceReset() {
  KSIM_ENTER("cudaDeviceReset");
  // Does not go through context(), which would return the sticky error and so block the very call
  // that clears it.
  if (!ksim::valid_device(g, ksim::current_device)) return ksim::record(kInvalidDevice);
  ksim::destroy_context(g, ksim::current_device);
  return kSuccess;
}

}  // extern "C"
