// Rows of cuda_img_to_yuv and cuda_img_to_nv12, one per SIMD target behind a
// run-time dispatch: each gives exactly the bytes the body's threads of that
// row give.
#pragma once

namespace kestrix::runtime::fast {

// The rows' pixels are read as if `lift` (0 to 255) were added to bytes 0 to
// 2 of each, clamped at 255: the bicubic's rows at whole source positions
// are their source rows so lifted, and are converted where they lie.
void luma_row(const unsigned char* pixels, int count, unsigned char* luma, int lift);
// Both rows of a pair: `count` luma bytes of each and `blocks` 2 x 2 blocks
// of chroma (2 * blocks <= count), into `u` and `v`, or into `u` as UV pairs
// when `interleaved` (`v` unused). `nextTop` and `nextBottom`, when both are
// given, are the next pair's rows, fetched into cache along the way.
void pair_row(const unsigned char* top, const unsigned char* bottom, int count, int blocks, unsigned char* lumaTop,
              unsigned char* lumaBottom, unsigned char* u, unsigned char* v, bool interleaved, int lift,
              const unsigned char* nextTop, const unsigned char* nextBottom);

}  // namespace kestrix::runtime::fast
