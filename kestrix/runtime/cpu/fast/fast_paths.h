// Whole-launch fast paths of the CPU device, attached to the kernel table.
//
// Each one handles the launch shapes the pipeline uses (16 x 16 blocks, or
// one-thread blocks for the overlay) and writes exactly the bytes the kernel
// body's blocks would; for any other shape, or arguments it does not cover,
// it returns false having written nothing, and the device runs the body.
#pragma once

#include "kestrix/runtime/runtime.h"

namespace kestrix::runtime::fast {

bool to_yuv_grid(Index3 grid, Index3 block, const kernels::TextureView* texture, const unsigned char* args,
                 WorkerPool& pool);
bool to_nv12_grid(Index3 grid, Index3 block, const kernels::TextureView* texture, const unsigned char* args,
                  WorkerPool& pool);
bool alpha_grid(Index3 grid, Index3 block, const kernels::TextureView* texture, const unsigned char* args,
                WorkerPool& pool);
bool scale_area_grid(Index3 grid, Index3 block, const kernels::TextureView* texture, const unsigned char* args,
                     WorkerPool& pool);
bool scale_bicubic_grid(Index3 grid, Index3 block, const kernels::TextureView* texture, const unsigned char* args,
                        WorkerPool& pool);

}  // namespace kestrix::runtime::fast
