// The device module: eight kernels, the source texture and three constants.
#pragma once

#include "kestrix/runtime/runtime.h"

namespace kestrix::module {

// Kernels in the order of the module's kernel table.
enum class Kernel : int {
  kToYuv,
  kToNv12,
  kScaleBilinearTexture,
  kScaleBicubicRgb24,
  kScaleBicubic,
  kScaleCubic,
  kScaleArea,
  kAlpha,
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
