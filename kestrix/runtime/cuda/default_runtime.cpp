// The default runtime of kestrix_cuda: the CUDA device when the machine has a
// usable GPU and driver, the CPU device otherwise.
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/cpu/unload.h"
#include "kestrix/runtime/cuda/cuda_device.h"

namespace kestrix::runtime {
namespace {

CpuDevice* cpu_fallback = nullptr;

Runtime* choose() {
  if (CudaDevice::usable()) return new CudaDevice();
  cpu_fallback = new CpuDevice();
  return cpu_fallback;
}

}  // namespace

Runtime& defaultRuntime() {
  // Never destroyed, like the CPU builds' device: unload-time teardown still
  // talks to it.
  static Runtime* device = choose();
  static const WorkersStopAtUnload stop{cpu_fallback};
  return *device;
}

}  // namespace kestrix::runtime
