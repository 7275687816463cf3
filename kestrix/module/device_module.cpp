#include "kestrix/module/device_module.h"

#include "kestrix/kernels/constants.h"
#include "kestrix/module/kernel_list.h"
#include "kestrix/runtime/cpu/host_kernel.h"
#if KESTRIX_FAST_PATHS
#include "kestrix/runtime/cpu/fast/plans.h"
#endif

namespace kestrix::module {
namespace {

using kernels::HostThread;

#if KESTRIX_FAST_PATHS
// The fast-path column of the kernel list: a FastPath of runtime::fast, or
// `none`.
namespace fast_paths {
using namespace runtime::fast;
// Unused while every kernel has a fast path (clang warns of that).
[[maybe_unused]] constexpr const runtime::FastPath& none = runtime::kNoFastPath;
}  // namespace fast_paths
#define KX_FAST(f) fast_paths::f
#else
#define KX_FAST(f) runtime::kNoFastPath  // a build without fast paths runs the bodies
#endif

// Constant-initialised like everything the load-time registration reads.
constexpr runtime::KernelEntry kEntries[] = {
#define KX_ENTRY(Enum, name, fast) runtime::HostKernel<&kernels::name<HostThread>>::entry<KX_FAST(fast)>(#name),
    KESTRIX_KERNELS(KX_ENTRY)
#undef KX_ENTRY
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
