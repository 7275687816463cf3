#include "kestrix/module/device_module.h"

#include "kestrix/kernels/blend.h"
#include "kestrix/kernels/constants.h"
#include "kestrix/kernels/convert.h"
#include "kestrix/kernels/scale_area.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/kernels/scale_bicubic_rgb24.h"
#include "kestrix/kernels/scale_bilinear.h"
#include "kestrix/kernels/scale_cubic.h"
#include "kestrix/runtime/kernel_abi.h"
#if KESTRIX_FAST_PATHS
#include "kestrix/runtime/cpu/fast/plans.h"
#endif

namespace kestrix::module {
namespace {

using kernels::HostThread;

template <auto Body>
constexpr runtime::KernelEntry host_entry(const char* name, runtime::HostGridFunction fast = nullptr) {
  runtime::KernelEntry e = runtime::HostKernel<Body>::entry(name);
#if KESTRIX_FAST_PATHS
  e.runGrid = fast;
#else
  (void)fast;
#endif
  return e;
}

#if KESTRIX_FAST_PATHS
namespace fast = runtime::fast;
#define KX_FAST(f) &fast::f
#else
#define KX_FAST(f) nullptr
#endif

// Constant-initialised like everything the load-time registration reads.
constexpr runtime::KernelEntry kEntries[] = {
    host_entry<&kernels::cuda_img_to_yuv<HostThread>>("cuda_img_to_yuv", KX_FAST(to_yuv_grid)),
    host_entry<&kernels::cuda_img_to_nv12<HostThread>>("cuda_img_to_nv12", KX_FAST(to_nv12_grid)),
    host_entry<&kernels::cuda_img_scale_bilinear_texture<HostThread>>("cuda_img_scale_bilinear_texture"),
    host_entry<&kernels::cuda_img_scale_bicubic_rgb24<HostThread>>("cuda_img_scale_bicubic_rgb24"),
    host_entry<&kernels::cuda_img_scale_bicubic<HostThread>>("cuda_img_scale_bicubic", KX_FAST(scale_bicubic_grid)),
    host_entry<&kernels::cuda_img_scale_cubic<HostThread>>("cuda_img_scale_cubic"),
    host_entry<&kernels::cuda_img_scale_area<HostThread>>("cuda_img_scale_area", KX_FAST(scale_area_grid)),
    host_entry<&kernels::cuda_img_alpha<HostThread>>("cuda_img_alpha", KX_FAST(alpha_grid)),
};
#undef KX_FAST
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == static_cast<int>(Kernel::kCount));

constexpr runtime::VariableEntry kConstants[] = {
    {"df16", &kernels::df16, sizeof(float), true},
    {"df12", &kernels::df12, sizeof(float), true},
    {"df13", &kernels::df13, sizeof(float), true},
};

constexpr runtime::ModuleImage kImage{"kestrix", kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace

// Constant-initialised, so its settings are in place before any initialiser runs.
constinit runtime::TextureReference textSrc{
    false,
    runtime::FilterMode::kPoint,
    {runtime::AddressMode::kClamp, runtime::AddressMode::kClamp, runtime::AddressMode::kClamp},
    runtime::ReadMode::kElementType,
    {8, 0, 0, 0, runtime::ChannelFormatKind::kUnsigned}};

const runtime::KernelEntry& entry(Kernel k) { return kEntries[static_cast<int>(k)]; }

const runtime::ModuleImage& image() { return kImage; }

Registration::Registration() : Registration(runtime::current()) {}

Registration::Registration(runtime::Runtime& rt) : runtime_(&rt), handle_(rt.registerFatBinary(&kImage)) {
  for (const runtime::KernelEntry& e : kEntries) runtime_->registerFunction(handle_, &e);
  runtime_->registerTexture(handle_, &textSrc, "textSrc", 2, false, false);
  for (const runtime::VariableEntry& v : kConstants) runtime_->registerVar(handle_, &v);
}

Registration::~Registration() { runtime_->unregisterFatBinary(handle_); }

}  // namespace kestrix::module
