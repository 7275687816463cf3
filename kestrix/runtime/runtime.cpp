#include "kestrix/runtime/runtime.h"

#include <atomic>

#include "kestrix/runtime/cpu/cpu_device.h"

namespace kestrix::runtime {
namespace {
std::atomic<Runtime*> installed{nullptr};
}  // namespace

Runtime& defaultRuntime() {
  // Never destroyed: the library's own unload-time teardown still talks to it.
  static CpuDevice* device = new CpuDevice();
  return *device;
}

Runtime& current() {
  Runtime* r = installed.load(std::memory_order_acquire);
  return r != nullptr ? *r : defaultRuntime();
}

void install(Runtime* runtime) { installed.store(runtime, std::memory_order_release); }

}  // namespace kestrix::runtime
