// The device code the library carries for NVIDIA GPUs, made by nvcc when the
// library is built: a fat binary with machine code for each GPU architecture
// and PTX that later GPUs compile, and the same PTX alone, declared for the
// oldest PTX version the kernels need so that old drivers can compile it.
#pragma once

#include <cstddef>

namespace kestrix::cuda {

struct DeviceImage {
  const unsigned char* fatbin;  // aligned to 8 bytes, as the driver reads it
  std::size_t fatbinBytes;
  const char* ptx;            // NUL-terminated PTX text
  const char* architectures;  // what the fat binary holds, for messages: "sm_75 ... compute_75"
};

const DeviceImage& device_image();

}  // namespace kestrix::cuda
