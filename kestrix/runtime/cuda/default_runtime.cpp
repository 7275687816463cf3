// The default runtime of a library with the GPU path: the CUDA device when
// the driver is there and some GPU can run the library's kernels, the CPU
// device otherwise.
//
// The choice waits for the first device operation, which a host that follows
// the calling order makes in cu_initialized. Loading the library makes no
// CUDA call at all: a process may load it and fork, and pays nothing for the
// driver before it asks for a device. The module registers at load; that is
// bookkeeping only, recorded here and handed to the chosen device.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include <cstdlib>
#include <cstring>

#include "kestrix/debug_log.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/cpu/unload.h"
#include "kestrix/runtime/cuda/cuda_device.h"

namespace kestrix::runtime {
namespace {

// Set when the CPU device is chosen, whose workers must end at unload.
std::atomic<CpuDevice*> cpu_chosen{nullptr};

class ChoosingRuntime final : public Runtime {
 public:
  Status getDeviceCount(int* count) override { return device().getDeviceCount(count); }
  Status getDeviceProperties(DeviceProperties* props, int d) override { return device().getDeviceProperties(props, d); }
  Status setDevice(int d) override { return device().setDevice(d); }
  Status setDeviceFlags(unsigned flags) override { return device().setDeviceFlags(flags); }
  Status malloc(void** p, std::size_t size) override { return device().malloc(p, size); }
  Status free(void* p) override { return device().free(p); }
  Status memset(void* p, int value, std::size_t count) override { return device().memset(p, value, count); }
  Status memcpy(void* dst, const void* src, std::size_t count, MemcpyKind kind) override {
    return device().memcpy(dst, src, count, kind);
  }
  ChannelDesc createChannelDesc(int x, int y, int z, int w, ChannelFormatKind f) override {
    return ChannelDesc{x, y, z, w, f};  // no device needed
  }
  Status mallocArray(Array** array, const ChannelDesc* desc, std::size_t width, std::size_t height,
                     unsigned flags) override {
    return device().mallocArray(array, desc, width, height, flags);
  }
  Status freeArray(Array* array) override { return device().freeArray(array); }
  Status memcpy2DToArray(Array* dst, std::size_t wOffset, std::size_t hOffset, const void* src, std::size_t spitch,
                         std::size_t width, std::size_t height, MemcpyKind kind) override {
    return device().memcpy2DToArray(dst, wOffset, hOffset, src, spitch, width, height, kind);
  }
  Status bindTextureToArray(const TextureReference* tex, const Array* array, const ChannelDesc* desc) override {
    return device().bindTextureToArray(tex, array, desc);
  }
  Status unbindTexture(const TextureReference* tex) override { return device().unbindTexture(tex); }
  Status configureCall(Index3 grid, Index3 block, std::size_t shared, void* stream) override {
    return device().configureCall(grid, block, shared, stream);
  }
  Status setupArgument(const void* arg, std::size_t size, std::size_t offset) override {
    return device().setupArgument(arg, size, offset);
  }
  Status launch(const KernelEntry* entry) override { return device().launch(entry); }
  Status threadSynchronize() override { return device().threadSynchronize(); }
  Status deviceReset() override { return device().deviceReset(); }
  // The chosen device's frame bracket: without it the GPU waits after every
  // stage and the CPU device never fuses a frame.
  void beginFrame() override { device().beginFrame(); }
  void endFrame() override { device().endFrame(); }

  // Registration happens at load and at unload: recorded until a device is
  // chosen, and passed on after.
  ModuleHandle registerFatBinary(const ModuleImage* image) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Runtime* d = chosen_.load()) return d->registerFatBinary(image);
    modules_.push_back(Module{image, {}, {}, {}});
    return const_cast<ModuleImage*>(image);
  }
  void registerFunction(ModuleHandle module, const KernelEntry* entry) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Runtime* d = chosen_.load()) return d->registerFunction(module, entry);
    if (Module* m = find(module)) m->functions.push_back(entry);
  }
  void registerTexture(ModuleHandle module, const TextureReference* tex, const char* name, int dim, bool normalized,
                       bool external) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Runtime* d = chosen_.load()) return d->registerTexture(module, tex, name, dim, normalized, external);
    if (Module* m = find(module)) m->textures.push_back(Texture{tex, name, dim, normalized, external});
  }
  void registerVar(ModuleHandle module, const VariableEntry* var) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Runtime* d = chosen_.load()) return d->registerVar(module, var);
    if (Module* m = find(module)) m->variables.push_back(var);
  }
  void unregisterFatBinary(ModuleHandle module) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Runtime* d = chosen_.load()) return d->unregisterFatBinary(module);
    for (auto it = modules_.begin(); it != modules_.end(); ++it) {
      if (it->image == module) {
        modules_.erase(it);
        return;
      }
    }
  }
  const KernelEntry* findFunction(const char* name) override { return device().findFunction(name); }
  Runtime& chosen() override { return device(); }

  bool cuda_chosen() const { return cuda_chosen_; }

  // The registrations still waiting for a device, at unload.
  void forget_modules() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Module>().swap(modules_);
  }

 private:
  struct Texture {
    const TextureReference* tex;
    const char* name;
    int dim;
    bool normalized, external;
  };
  struct Module {
    const ModuleImage* image;
    std::vector<const KernelEntry*> functions;
    std::vector<Texture> textures;
    std::vector<const VariableEntry*> variables;
  };

  Module* find(ModuleHandle handle) {
    for (Module& m : modules_)
      if (m.image == handle) return &m;
    return nullptr;
  }

  Runtime& device() {
    Runtime* d = chosen_.load(std::memory_order_acquire);
    return d != nullptr ? *d : choose();
  }

  Runtime& choose() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Runtime* d = chosen_.load()) return *d;
    char why[512] = "";
    Runtime* d = nullptr;
    // The set-up's own messages stay the only ones unless asked for.
    const char* debug = std::getenv("KESTRIX_DEBUG");
    const bool say = debug != nullptr && *debug != '\0' && std::strcmp(debug, "0") != 0;
    if (ok(probe_cuda_device(why, sizeof(why)))) {
      d = &cuda_device();
      cuda_chosen_ = true;
      if (say) debug_message("using the CUDA device: %s", why);
    } else {
      if (say) debug_message("using the CPU device: %s", why);
      auto* cpu = new (device_storage) CpuDevice();
      cpu_chosen.store(cpu, std::memory_order_release);
      d = cpu;
    }
    for (const Module& m : modules_) {
      const ModuleHandle handle = d->registerFatBinary(m.image);
      for (const KernelEntry* e : m.functions) d->registerFunction(handle, e);
      for (const Texture& t : m.textures) d->registerTexture(handle, t.tex, t.name, t.dim, t.normalized, t.external);
      for (const VariableEntry* v : m.variables) d->registerVar(handle, v);
    }
    std::vector<Module>().swap(modules_);
    chosen_.store(d, std::memory_order_release);
    return *d;
  }

  std::mutex mutex_;
  std::atomic<Runtime*> chosen_{nullptr};
  bool cuda_chosen_ = false;
  std::vector<Module> modules_;
  // The CPU device when it is chosen, never destroyed (see defaultRuntime).
  // Static storage, as the CUDA device's: a library unloaded and loaded again
  // leaks no device object.
  alignas(CpuDevice) unsigned char device_storage[sizeof(CpuDevice)];
};

alignas(ChoosingRuntime) unsigned char storage[sizeof(ChoosingRuntime)];
ChoosingRuntime* choosing = nullptr;

}  // namespace

Runtime& defaultRuntime() {
  // Never destroyed, like the CPU builds' device: unload-time teardown still
  // talks to it.
  static Runtime* device = choosing = new (storage) ChoosingRuntime();
  return *device;
}

void release_default_runtime() {
#if !defined(_WIN32)
  // The GPU objects the host left (no cu_cleanup) go back and the driver is
  // closed, so a library loaded and unloaded in a loop leaves nothing behind.
  // The probe may have made the CUDA device even where the CPU's was chosen.
  release_cuda_device();
  if (choosing != nullptr) choosing->forget_modules();
  if (CpuDevice* cpu = cpu_chosen.load(std::memory_order_acquire)) cpu->pool().stop();
#endif
}

}  // namespace kestrix::runtime
