// How the CPU device runs a kernel: the body block by block, and an optional
// fast path for the whole grid. Only the CPU device, its fast paths and the
// module that builds the kernel table see these; other devices find their
// own code for a kernel by its name.
#pragma once

#include <cstddef>
#include <tuple>

#include "kestrix/kernels/thread.h"
#include "kestrix/runtime/kernel_abi.h"
#include "kestrix/runtime/runtime.h"

namespace kestrix::runtime {

// How the CPU device runs one block of a kernel: `args` is the launch's
// argument block, laid out as the host stub packed it.
using HostBlockFunction = void (*)(Index3 blockIdx, Index3 blockDim, const kernels::TextureView* texture,
                                   const unsigned char* args);

class WorkerPool;
namespace fast {
class Plans;
class ScalerBands;
struct ScalerLaunch;
struct ScaleShape;
}  // namespace fast

// An optional whole-launch version of a kernel for the CPU device. It returns
// false, having written nothing, when it does not handle this launch's shape;
// the device then runs the blocks. `plans` are the device's own tables.
using HostGridFunction = bool (*)(Index3 grid, Index3 block, const kernels::TextureView* texture,
                                  const unsigned char* args, WorkerPool& pool, fast::Plans& plans);

// A scaler family's one set-up: unpacks the launch's arguments, checks its
// shape and ratios, prepares the family's plan and returns it as bands to
// run, or null when the fast path does not cover the launch. Both the
// family's grid function and the fused frame pass go through it.
using ScalerPrepare = const fast::ScalerBands* (*)(const fast::ScalerLaunch& launch, fast::Plans& plans,
                                                   fast::ScaleShape& shape);

// What a kernel is to the fused frame pass.
enum class FrameStep { kNone, kScale, kBlend, kToYuv, kToNv12 };

// A kernel's fast path as the kernel list names it.
struct FastPath {
  HostGridFunction grid = nullptr;
  ScalerPrepare prepare = nullptr;  // scalers only
  FrameStep step = FrameStep::kNone;
};
inline constexpr FastPath kNoFastPath{};

// The CPU device's code for a kernel (KernelEntry::host).
struct HostCode {
  HostBlockFunction runBlock;          // the body; never null
  HostGridFunction runGrid = nullptr;  // fast path, byte for byte the body's result
  ScalerPrepare prepareScaler = nullptr;
  FrameStep frameStep = FrameStep::kNone;
};

// When set, the CPU device runs kernel bodies only and never a fast path.
// Starts as KESTRIX_REFERENCE=1 in the environment says.
bool reference_kernels();
void set_reference_kernels(bool on);

template <auto Body>
struct HostKernel;

// Runs one block of a kernel body on the host, thread by thread. The bodies
// share nothing between threads, so any order gives the same result.
template <class... Args, void (*Body)(const kernels::HostThread&, Args...)>
struct HostKernel<Body> {
  using Layout = ArgumentLayout<Args...>;

  static void runBlock(runtime::Index3 blockIdx, runtime::Index3 blockDim, const kernels::TextureView* texture,
                       const unsigned char* args) {
    std::tuple<Args...> values = BodyArguments<Body>::unpack(args);
    kernels::HostThread ctx{blockIdx, {0, 0, 0}, texture};
    for (unsigned z = 0; z < blockDim.z; ++z) {
      for (unsigned y = 0; y < blockDim.y; ++y) {
        for (unsigned x = 0; x < blockDim.x; ++x) {
          ctx.threadIdx = {x, y, z};
          std::apply([&](Args... a) { Body(ctx, a...); }, values);
        }
      }
    }
  }

  // The body's code with `Fast` as its fast path.
  template <const FastPath& Fast = kNoFastPath>
  static constexpr HostCode code{&runBlock, Fast.grid, Fast.prepare, Fast.step};

  template <const FastPath& Fast = kNoFastPath>
  static constexpr runtime::KernelEntry entry(const char* name) {
    return runtime::KernelEntry{name, Layout::bytes, &code<Fast>, Layout::offsets.data(), Layout::count};
  }
};

}  // namespace kestrix::runtime
