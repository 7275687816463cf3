// Ends the default CPU device's workers when the library is unloaded.
#pragma once

#include "kestrix/runtime/cpu/cpu_device.h"

namespace kestrix::runtime {

// A static of the library: its destructor runs at dlclose (and at exit),
// while the library's code is still mapped, and joins the workers, which
// would otherwise go on running code that is about to be unmapped. The device
// itself lives on and runs later launches on the calling thread. Windows keeps
// the DLL mapped instead (see WorkerPool::start_workers): joining threads
// under the loader lock would deadlock.
struct WorkersStopAtUnload {
  CpuDevice* device;
#if !defined(_WIN32)
  ~WorkersStopAtUnload() {
    if (device != nullptr) device->pool().stop();
  }
#endif
};

}  // namespace kestrix::runtime
