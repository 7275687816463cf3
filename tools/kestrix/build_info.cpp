#include "tools/kestrix/build_info.h"

#include <cstdlib>
#include <cstring>

#include "kestrix/kestrix.h"
#include "kestrix/runtime/cpu/worker_pool.h"
#include "kestrix/runtime/runtime.h"

namespace kestrix_cli {

std::string device_name() {
  const int device = videoScale::cuda_check_device();
  if (device < 0) return "none usable";
  kestrix::runtime::DeviceProperties props;
  std::memset(&props, 0, sizeof(props));
  if (kestrix::runtime::current().getDeviceProperties(&props, device) != kestrix::runtime::Status::kSuccess)
    return "device " + std::to_string(device) + " (its properties could not be read)";
  props.name[sizeof(props.name) - 1] = '\0';
  return props.name;
}

// The library runs on its CPU device in every current build; a CUDA build
// would answer here.
const char* device_build() { return "CPU device (kernel bodies run on host threads)"; }

// The hook for the SIMD dispatch: until the kernels have SIMD paths they run
// their scalar bodies.
std::string simd_level() { return "none (scalar kernel bodies)"; }

std::string worker_threads() {
  const int threads = kestrix::runtime::configured_worker_threads();
  const char* env = std::getenv("KESTRIX_THREADS");
  char* end = nullptr;
  const long asked = env != nullptr ? std::strtol(env, &end, 10) : 0;
  const bool from_env = env != nullptr && end != env && *end == '\0' && asked == threads;
  return std::to_string(threads) +
         (from_env ? " (from KESTRIX_THREADS)" : " (hardware concurrency; set KESTRIX_THREADS to change)");
}

const char* version() { return KESTRIX_VERSION; }

}  // namespace kestrix_cli
