// The default runtime of the CPU builds (libkestrix.so, kestrix.dll).
#include <new>

#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/cpu/unload.h"

namespace kestrix::runtime {
namespace {
// Never destroyed: the library's own unload-time teardown still talks to it,
// and so may a host thread while the process exits. Static storage keeps a
// library that is unloaded and loaded again from leaking the object.
alignas(CpuDevice) unsigned char storage[sizeof(CpuDevice)];
}  // namespace

Runtime& defaultRuntime() {
  static CpuDevice* const device = new (storage) CpuDevice();
  [[maybe_unused]] static const WorkersStopAtUnload stop{device};
  return *device;
}

}  // namespace kestrix::runtime
