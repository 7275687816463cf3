// The module's kernels: each one's body, included here, and one row
//
//   X(Enum, name, fast)
//
// `Enum` is the kernel's Kernel enumerator; `name` is the body in
// kestrix::kernels, its __global__ entry in device_kernels.cu and the name
// the devices find it by; `fast` is its CPU fast path in runtime::fast, or
// `none`. The Kernel enum, the kernel table and the CUDA entry table are
// generated from these rows, in this order. nvcc and the host compiler both
// read it.
#pragma once

#include "kestrix/kernels/blend.h"
#include "kestrix/kernels/convert.h"
#include "kestrix/kernels/scale_area.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/kernels/scale_bicubic_rgb24.h"
#include "kestrix/kernels/scale_bilinear.h"
#include "kestrix/kernels/scale_cubic.h"
#include "kestrix/kernels/scale_true_cubic.h"

#define KESTRIX_KERNELS(X)                                                       \
  X(kToYuv, cuda_img_to_yuv, to_yuv_grid)                                        \
  X(kToNv12, cuda_img_to_nv12, to_nv12_grid)                                     \
  X(kScaleBilinearTexture, cuda_img_scale_bilinear_texture, scale_bilinear_grid) \
  X(kScaleBicubicRgb24, cuda_img_scale_bicubic_rgb24, scale_bicubic_rgb24_grid)  \
  X(kScaleBicubic, cuda_img_scale_bicubic, scale_bicubic_grid)                   \
  X(kScaleCubic, cuda_img_scale_cubic, scale_cubic_grid)                         \
  X(kScaleArea, cuda_img_scale_area, scale_area_grid)                            \
  X(kAlpha, cuda_img_alpha, alpha_grid)                                          \
  X(kScaleTrueCubic, kestrix_scale_true_cubic, scale_true_cubic_grid)
