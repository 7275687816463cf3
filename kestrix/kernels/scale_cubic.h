// PLACEHOLDER: body still to be written.
#pragma once

#include "kestrix/kernels/colour.h"
#include "kestrix/kernels/constants.h"
#include "kestrix/kernels/thread.h"

namespace kestrix::kernels {

template <class Ctx>
KX_HD void cuda_img_scale_cubic(const Ctx& ctx, int srcW, int srcH, int srcStride, unsigned char* imgDstRGB, int dstW, int dstH, int dstStride, float fx, float fy) {}

}  // namespace kestrix::kernels
