// The SIMD target the dispatch chooses on the running CPU, and whether it has
// the scaler rows. Every rows unit is built for the same targets, so this
// unit's choice is theirs.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/simd_level.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kestrix/runtime/cpu/fast/common.h"
#include "kestrix/runtime/cpu/fast/simd_level.h"

HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {

// The scaler rows keep a pixel's channels in the lanes of one 4-lane vector,
// which the single-lane target cannot hold.
bool ScalerRowsAvailable() { return HWY_TARGET != HWY_SCALAR; }

const char* DispatchTarget() { return hwy::TargetName(HWY_TARGET); }

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

HWY_EXPORT(ScalerRowsAvailable);

HWY_EXPORT(DispatchTarget);

bool scaler_rows_available() { return HWY_DYNAMIC_DISPATCH(ScalerRowsAvailable)(); }

const char* dispatch_target() { return HWY_DYNAMIC_DISPATCH(DispatchTarget)(); }

}  // namespace kestrix::runtime::fast
#endif
