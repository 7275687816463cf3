// The device module: eight kernels, the source texture and three constants.
#pragma once

#include "kestrix/module/kernel_list.h"
#include "kestrix/runtime/runtime.h"

namespace kestrix::module {

// Kernels in the order of the module's kernel table (kernel_list.h).
enum class Kernel : int {
#define KX_ENUM(Enum, name, fast) Enum,
  KESTRIX_KERNELS(KX_ENUM)
#undef KX_ENUM
  kCount
};

const runtime::KernelEntry& entry(Kernel k);
const runtime::ModuleImage& image();

// The texture all scalers read the source frame through.
extern runtime::TextureReference textSrc;

// Registers the module with a runtime for as long as it lives.
class Registration {
 public:
  Registration();  // with the current runtime
  explicit Registration(runtime::Runtime& rt);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  runtime::Runtime* runtime_;
  runtime::ModuleHandle handle_;
};

}  // namespace kestrix::module
