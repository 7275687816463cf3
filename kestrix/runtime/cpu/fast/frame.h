// The fused frame pass: a frame's upload, scale, optional blend, convert and
// copy back run as one pass over bands of output rows, each band small enough
// to stay in a core's cache. A band reads the source rows it needs straight
// from the caller's frame, scales them into working rows of its own (through
// the scaler family's ScalerBands), blends and converts those, and writes its
// Y and chroma rows straight into the copy's host destination. The device
// array's pixels and row ends and the working image are never written:
// nothing reads them before the next frame's upload, row ends and scale write
// them again.
#pragma once

#include <cstddef>
#include <vector>

#include "kestrix/kernels/thread.h"
#include "kestrix/runtime/cpu/host_kernel.h"
#include "kestrix/runtime/frame_planes.h"

namespace kestrix::runtime::fast {

class Plans;

// A launch as the CPU device queued it.
struct QueuedKernel {
  const KernelEntry* entry;
  Index3 grid, block;
  kernels::TextureView texture;
  const unsigned char* args;
};

// What the device holds when a frame's copy back arrives.
struct FrameWork {
  // The upload still to be made: `height` rows of `rowBytes` bytes, `srcPitch` apart.
  const unsigned char* src;
  std::size_t srcPitch, rowBytes, height;
  kernels::TextureView array;  // the array it fills, as a texture sees it
  // The row ends still to be copied into the rest of every row, `endsPitch`
  // apart; null when there are none.
  const unsigned char* ends;
  std::size_t endsPitch;
  const QueuedKernel* kernels;
  int count;
  // The copy back.
  unsigned char* dst;
  const unsigned char* output;  // the device buffer it copies
  std::size_t bytes;
  // Non-null for a bottom-up frame: each of these planes' rows land in
  // reverse order, as the bands write them.
  const FramePlanes* flip = nullptr;
};

class FramePlan {
 public:
  // Runs the work as one banded pass and returns true, or returns false when
  // it is not the frame pattern, a fast path declines it, or the row ends
  // are not each row's last pixel repeated; the device then runs it in
  // order. A pass that declines has written nothing but bytes of the copy's
  // destination, all of which the in-order copy back writes again.
  bool run(const FrameWork& work, WorkerPool& pool, Plans& plans);

 private:
  std::vector<unsigned char> working_;  // per worker: one band's working rows
  std::vector<float> scratch_;          // per worker: the scaler's scratch
};

}  // namespace kestrix::runtime::fast
