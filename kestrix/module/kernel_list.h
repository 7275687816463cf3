// The module's kernels: each one's body, included here, and one row
//
//   X(Enum, name, fast)
//
// `Enum` is the kernel's Kernel enumerator; `name` is the body in
// kestrix::kernels, its __global__ entry in device_kernels.cu and the name
// the devices find it by; `fast` is its CPU fast path in runtime::fast (a
// FastPath: the grid function, a scaler's set-up, its step in the fused
// frame), or `none`. The Kernel enum, the kernel table and the CUDA entry table are
// generated from these rows, in this order. nvcc and the host compiler both
// read it.
#pragma once

#include "kestrix/kernels/blend.h"
#include "kestrix/kernels/convert.h"
#include "kestrix/kernels/scale_area.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/kernels/scale_bicubic_rgb24.h"
#include "kestrix/kernels/scale_bilinear.h"
#include "kestrix/kernels/scale_bspline.h"
#include "kestrix/kernels/scale_true_cubic.h"

#define KESTRIX_KERNELS(X)                                                   \
  X(kToYuv, cuda_img_to_yuv, to_yuv_converter)                               \
  X(kToNv12, cuda_img_to_nv12, to_nv12_converter)                            \
  X(kScaleBilinearTexture, cuda_img_scale_bilinear_texture, bilinear_scaler) \
  X(kScaleBicubicRgb24, cuda_img_scale_bicubic_rgb24, bicubic_rgb24_scaler)  \
  X(kScaleBicubic, cuda_img_scale_bicubic, bicubic_scaler)                   \
  X(kScaleCubic, cuda_img_scale_cubic, bspline_scaler)                       \
  X(kScaleArea, cuda_img_scale_area, area_scaler)                            \
  X(kAlpha, cuda_img_alpha, alpha_blend)                                     \
  X(kScaleTrueCubic, kestrix_scale_true_cubic, true_cubic_scaler)
