// The default runtime of the CPU builds (libkestrix.so, kestrix.dll).
#include "kestrix/runtime/cpu/cpu_device.h"

namespace kestrix::runtime {

Runtime& defaultRuntime() {
  // Never destroyed: the library's own unload-time teardown still talks to it,
  // and a DLL must not join the worker threads while the loader lock is held.
  static CpuDevice* device = new CpuDevice();
  return *device;
}

}  // namespace kestrix::runtime
