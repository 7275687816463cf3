// How a kernel body sees its thread.
//
// A kernel body is a function template over a thread context `Ctx`. The
// context supplies the block and thread indices and the one source texture:
//
//   ctx.blockIdx.x / .y / .z, ctx.threadIdx.x / .y / .z   (unsigned)
//   ctx.fetch(float u, float v) -> int                       (textSrc, 0..255)
//
// The CPU device instantiates bodies with HostThread (below); the CUDA build
// instantiates them with a context that reads the hardware indices and the
// device texture. A body never touches anything else of its environment.
#pragma once

#include "kestrix/kernels/device_math.h"

namespace kestrix::kernels {

struct Index3 {
  unsigned x, y, z;
};

// Blocks of the pixel kernels are kBlockSize x kBlockSize threads.
inline constexpr int kBlockSize = 16;

// Output column and row of a pixel kernel's thread; the block size is fixed.
template <class Ctx>
KX_HD KX_FORCEINLINE int pixel_x(const Ctx& ctx) {
  return static_cast<int>(ctx.blockIdx.x * static_cast<unsigned>(kBlockSize) + ctx.threadIdx.x);
}

template <class Ctx>
KX_HD KX_FORCEINLINE int pixel_y(const Ctx& ctx) {
  return static_cast<int>(ctx.blockIdx.y * static_cast<unsigned>(kBlockSize) + ctx.threadIdx.y);
}

// The block every pixel kernel is launched with.
inline constexpr Index3 kPixelBlock{kBlockSize, kBlockSize, 1};

// Blocks needed to cover n pixels, as the launcher computes it.
KX_HD KX_FORCEINLINE int blocks_for(int n) { return (n + kBlockSize - 1) / kBlockSize; }

// A 2D byte array as the source texture sees it: point sampling on
// unnormalised coordinates, clamped to the array on byte columns and rows.
struct TextureView {
  const unsigned char* data = nullptr;
  int width = 0;   // bytes per row
  int height = 0;  // rows
  long pitch = 0;  // bytes between rows in memory

  KX_HD KX_FORCEINLINE static int clamp_coordinate(float c, int size) {
    // floor(c) clamped to [0, size - 1]; NaN lands on 0.
    if (!(c >= 1.0f)) return 0;
    if (c >= static_cast<float>(size)) return size - 1;
    return f2i_rz(c);  // c >= 1, so truncation is the floor
  }

  KX_HD KX_FORCEINLINE int fetch(float u, float v) const {
    const int col = clamp_coordinate(u, width);
    const int row = clamp_coordinate(v, height);
    return data[static_cast<long>(row) * pitch + col];
  }
};

// Thread context of the CPU device.
struct HostThread {
  Index3 blockIdx;
  Index3 threadIdx;
  const TextureView* texture;

  KX_FORCEINLINE int fetch(float u, float v) const { return texture->fetch(u, v); }
};

}  // namespace kestrix::kernels
