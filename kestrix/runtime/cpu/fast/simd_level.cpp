// Which scaler rows the running CPU's SIMD target has.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kestrix/runtime/cpu/fast/simd_level.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kestrix/runtime/cpu/fast/common.h"

HWY_BEFORE_NAMESPACE();
namespace kestrix::runtime::fast::HWY_NAMESPACE {

// The scaler rows keep a pixel's channels in the lanes of one 4-lane vector,
// which the single-lane target cannot hold.
bool ScalerRowsAvailable() { return HWY_TARGET != HWY_SCALAR; }

}  // namespace kestrix::runtime::fast::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrix::runtime::fast {

HWY_EXPORT(ScalerRowsAvailable);

bool scaler_rows_available() { return HWY_DYNAMIC_DISPATCH(ScalerRowsAvailable)(); }

}  // namespace kestrix::runtime::fast
#endif
