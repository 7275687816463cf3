// What `kestrix info` reports about the build and the machine.
#pragma once

#include <string>

namespace kestrix_cli {

// Name of the device the runtime offers first, or a reason it has none.
std::string device_name();
// "CPU device" or "CUDA device": which runtime this build of the library drives.
const char* device_build();
// The SIMD level the kernels dispatch to.
std::string simd_level();
// Worker threads of the CPU device and where the number comes from.
std::string worker_threads();
const char* version();

}  // namespace kestrix_cli
