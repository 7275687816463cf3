// The CPU device's fast paths, attached to the kernel table, and the plans
// they keep between launches (one set per device, used under its launch lock).
//
// Each fast path handles the launch shapes the pipeline uses (16 x 16 blocks,
// or one-thread blocks for the overlay) and writes exactly the bytes the
// kernel body's blocks would; for any other shape, or arguments it does not
// cover, it returns false having written nothing, and the device runs the
// body. Families, each a plan and a rows unit with its own dispatch:
//   area_plan / area_rows        cuda_img_scale_area
//   bicubic_plan / bicubic_rows  cuda_img_scale_bicubic, cuda_img_scale_bicubic_rgb24,
//                                kestrix_scale_true_cubic
//   convert_plan / convert_rows  cuda_img_to_yuv, cuda_img_to_nv12
//   blend                        cuda_img_alpha
//   bilinear_plan / bilinear_rows  cuda_img_scale_bilinear_texture
//   bspline_plan / bspline_rows    cuda_img_scale_cubic (the B-spline)
//   frame                        the fused frame pass over the families above
#pragma once

#include <type_traits>
#include <vector>

#include "kestrix/runtime/cpu/fast/area_plan.h"
#include "kestrix/runtime/cpu/fast/bicubic_plan.h"
#include "kestrix/runtime/cpu/fast/bilinear_plan.h"
#include "kestrix/runtime/cpu/fast/bspline_plan.h"
#include "kestrix/runtime/cpu/fast/frame.h"
#include "kestrix/runtime/cpu/fast/scaler_bands.h"
#include "kestrix/runtime/cpu/host_kernel.h"

namespace kestrix::runtime::fast {

class Plans {
 public:
  // One area and one bicubic plan per pixel size, so that a stream that
  // alternates 24- and 32-bit frames of one size rebuilds neither.
  static int slot(int bpp) { return bpp == 3 ? 0 : 1; }
  AreaPlan area[2];
  BicubicPlan bicubic[2];
  BicubicPlan bicubicRgb24;
  BicubicPlan trueCubic[2];
  BilinearPlan bilinear;
  BSplinePlan bspline;
  FramePlan frame;
  std::vector<float> launchScratch;  // the bands' scratch of a scaler launch run alone
};
// The device's reset frees the tables by moving empty plans in; a copy would
// keep their storage.
static_assert(std::is_nothrow_move_assignable_v<Plans>);

// Each scaler family's set-up (ScalerPrepare).
const ScalerBands* prepare_area(const ScalerLaunch& launch, Plans& plans, ScaleShape& shape);
const ScalerBands* prepare_bicubic(const ScalerLaunch& launch, Plans& plans, ScaleShape& shape);
const ScalerBands* prepare_bicubic_rgb24(const ScalerLaunch& launch, Plans& plans, ScaleShape& shape);
const ScalerBands* prepare_true_cubic(const ScalerLaunch& launch, Plans& plans, ScaleShape& shape);
const ScalerBands* prepare_bilinear(const ScalerLaunch& launch, Plans& plans, ScaleShape& shape);
const ScalerBands* prepare_bspline(const ScalerLaunch& launch, Plans& plans, ScaleShape& shape);

// A scaler launch run alone: its family's set-up on the device array, then
// the one band driver.
template <ScalerPrepare Prepare>
bool scaler_grid(Index3 grid, Index3 block, const kernels::TextureView* texture, const unsigned char* args,
                 WorkerPool& pool, Plans& plans) {
  if (texture == nullptr) return false;
  ScaleShape shape;
  const ScalerBands* bands = Prepare(ScalerLaunch{grid, block, *texture, args, *texture, texture->width}, plans, shape);
  return bands != nullptr && run_scaler_bands(*bands, *texture, shape, pool, plans.launchScratch);
}

template <ScalerPrepare Prepare>
inline constexpr FastPath kScalerPath{&scaler_grid<Prepare>, Prepare, FrameStep::kScale};

bool to_yuv_grid(Index3 grid, Index3 block, const kernels::TextureView* texture, const unsigned char* args,
                 WorkerPool& pool, Plans& plans);
bool to_nv12_grid(Index3 grid, Index3 block, const kernels::TextureView* texture, const unsigned char* args,
                  WorkerPool& pool, Plans& plans);
bool alpha_grid(Index3 grid, Index3 block, const kernels::TextureView* texture, const unsigned char* args,
                WorkerPool& pool, Plans& plans);

// The kernel list's fast-path column.
inline constexpr FastPath to_yuv_converter{&to_yuv_grid, nullptr, FrameStep::kToYuv};
inline constexpr FastPath to_nv12_converter{&to_nv12_grid, nullptr, FrameStep::kToNv12};
inline constexpr FastPath alpha_blend{&alpha_grid, nullptr, FrameStep::kBlend};
inline constexpr FastPath area_scaler = kScalerPath<&prepare_area>;
inline constexpr FastPath bicubic_scaler = kScalerPath<&prepare_bicubic>;
inline constexpr FastPath bicubic_rgb24_scaler = kScalerPath<&prepare_bicubic_rgb24>;
inline constexpr FastPath true_cubic_scaler = kScalerPath<&prepare_true_cubic>;
inline constexpr FastPath bilinear_scaler = kScalerPath<&prepare_bilinear>;
inline constexpr FastPath bspline_scaler = kScalerPath<&prepare_bspline>;

}  // namespace kestrix::runtime::fast
