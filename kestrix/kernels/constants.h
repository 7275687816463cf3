// The device module's three float constants.
//
// Device code reads them from constant memory, host code from ordinary
// globals; the accessors keep kernel bodies identical for both.
#pragma once

#include "kestrix/kernels/device_math.h"

namespace kestrix::kernels {

#define KX_DF16 0x1.555556p-3f  // 1/6 rounded to float
#define KX_DF12 0.5f
#define KX_DF13 0x1.555556p-2f  // 1/3 rounded to float

#if defined(__CUDACC__)
__constant__ float df16 = KX_DF16;
__constant__ float df12 = KX_DF12;
__constant__ float df13 = KX_DF13;
#else
inline const float df16 = KX_DF16;
inline const float df12 = KX_DF12;
inline const float df13 = KX_DF13;
#endif

#if defined(__CUDA_ARCH__)
KX_HD KX_FORCEINLINE float const_df16() { return df16; }
KX_HD KX_FORCEINLINE float const_df12() { return df12; }
KX_HD KX_FORCEINLINE float const_df13() { return df13; }
#else
KX_HD KX_FORCEINLINE float const_df16() { return KX_DF16; }
KX_HD KX_FORCEINLINE float const_df12() { return KX_DF12; }
KX_HD KX_FORCEINLINE float const_df13() { return KX_DF13; }
#endif

}  // namespace kestrix::kernels
