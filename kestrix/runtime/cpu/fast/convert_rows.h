// Rows of cuda_img_to_yuv and cuda_img_to_nv12, one per SIMD target behind a
// run-time dispatch: each gives exactly the bytes the body's threads of that
// row give.
#pragma once

namespace kestrix::runtime::fast {

void luma_row(const unsigned char* pixels, int count, unsigned char* luma);
// `blocks` 2 x 2 blocks from two working-image rows.
void chroma_row_planar(const unsigned char* top, const unsigned char* bottom, int blocks, unsigned char* u,
                       unsigned char* v);
void chroma_row_interleaved(const unsigned char* top, const unsigned char* bottom, int blocks, unsigned char* uv);

}  // namespace kestrix::runtime::fast
