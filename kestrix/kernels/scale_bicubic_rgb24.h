// The bicubic scaler with the pixel size fixed at 3 bytes.
//
// Its byte columns 3 * ix - 3 + k, 3 * ix + k, 3 * ix + 3 + k and 3 * ix + 6 + k
// are the general scaler's with bpp 3, and every other step is the same, so it
// runs that scaler's body. The source pitch plays no part: rows are texture rows
// and byte columns clamp to the bound array's width.
#pragma once

#include "kestrix/kernels/scale_bicubic.h"

namespace kestrix::kernels {

template <class Ctx>
KX_HD void cuda_img_scale_bicubic_rgb24(const Ctx& ctx, int srcW, int srcH, int /*srcStride*/, unsigned char* imgDstRGB,
                                        int dstW, int dstH, int dstStride) {
  cuda_img_scale_bicubic(ctx, srcW, srcH, imgDstRGB, dstW, dstH, dstStride, 3);
}

}  // namespace kestrix::kernels
