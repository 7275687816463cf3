// The fused frame kernel's PTX, as nvcc made it for each architecture, run on
// the stand-in's interpreter over a texture like the library's, band by band,
// against the scale, blend and convert bodies run in order on the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix/kernels/blend.h"
#include "kestrix/kernels/convert.h"
#include "kestrix/kernels/fused_frame.h"
#include "kestrix/kernels/scale_area.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/runtime/cuda/driver_api.h"
#include "tests/cuda/standin/control.h"
#include "tests/support/bytes.h"

using namespace kestrix::cuda;
namespace k = kestrix::kernels;

// Expands once for each entry of the driver list into an extern "C" prototype, so the tests call
// cuInit and the rest as plain linked functions. The member name goes unused here.
#define KSIM_DECLARE(symbol, member, params) extern "C" CUresult KX_CUDA_API symbol params;
KX_CUDA_DRIVER_ENTRIES(KSIM_DECLARE)
#undef KSIM_DECLARE

namespace {

using kestrix::testing::Bytes;
// Prefills the output on both the host and the device side. A byte that neither side writes still
// compares equal, while a stray or missing write on one side shows up as a difference.
constexpr unsigned char kGuard = 0xA5;

// Splits the comma-separated build setting into paths, so a path must not itself contain a comma.
std::vector<std::string> ptx_files() {
  std::vector<std::string> out;
  std::stringstream s(KSIM_FUSED_PTX);
  for (std::string f; std::getline(s, f, ',');) out.push_back(f);
  return out;
}

// A file that cannot be opened gives an empty string, which the test rejects before loading the
// module.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first call, with no buffer, gets the size to allocate. Returning through c_str() cuts the
// text at its first NUL, so the padding does not reach the failure message.
std::string refusal() {
  std::string s(static_cast<std::size_t>(ksim_last_refusal(nullptr, 0)) + 1, '\0');
  ksim_last_refusal(s.data(), static_cast<int>(s.size()));
  return s.c_str();
}

// pad and aPad are extra bytes after the pixels of each source and overlay row. The sign of aH
// picks the overlay's row order, so sizes and grids use its absolute value.
struct Case {
  int srcW, srcH, bpp, pad, dstW, dstH, scaler, format;
  int aW, aH, aPad;  // aW 0: no overlay
};

// The scalers and formats, odd sizes, ratios both ways, overlays of both row
// orders reaching past the frame's left and top.
const Case kCases[] = {
    {3, 5, 3, 0, 17, 9, k::kFusedBicubic, k::kFusedI420, 20, 11, 0},
    {17, 9, 4, 5, 3, 5, k::kFusedArea, k::kFusedNv12, 2, -3, 3},
    {40, 20, 3, 1, 33, 31, k::kFusedArea, k::kFusedI420, 0, 0, 0},
    {33, 31, 4, 0, 34, 17, k::kFusedArea, k::kFusedNv12, 9, 40, 1},
    {16, 16, 4, 0, 17, 33, k::kFusedBicubic, k::kFusedNv12, 5, -6, 2},
    {1, 1, 3, 0, 1, 1, k::kFusedBicubic, k::kFusedI420, 1, 1, 0},
    {5, 3, 3, 2, 11, 7, k::kFusedTrueCubic, k::kFusedNv12, 4, -2, 0},
    {7, 6, 4, 0, 14, 12, k::kFusedTrueCubic, k::kFusedI420, 0, 0, 0},
};

float ratio(int a, int b) { return static_cast<float>(a) / static_cast<float>(b); }

// Calls the body once for each thread of each block, serially and with tx running fastest. The z
// index is fixed at 0, so the z extents of grid and block are ignored.
template <class Body>
void run_grid(k::Index3 grid, k::Index3 block, const k::TextureView& texture, Body body) {
  for (unsigned by = 0; by < grid.y; ++by)
    for (unsigned bx = 0; bx < grid.x; ++bx)
      for (unsigned ty = 0; ty < block.y; ++ty)
        for (unsigned tx = 0; tx < block.x; ++tx) body(k::HostThread{{bx, by, 0}, {tx, ty, 0}, &texture});
}

// Builds the expected bytes in three passes over a working image of 4 bytes a pixel. Each pass
// finishes before the next, because the blend needs the scaled pixels and the conversion needs the
// blended ones. The output size rounds down: 17x9 gives 153 * 3 / 2 = 229 bytes.
Bytes in_order(const Case& c, const k::TextureView& tex, const Bytes& overlay) {
  const int stride = c.dstW * 4;
  Bytes working(static_cast<std::size_t>(stride) * c.dstH, 0);
  Bytes out(static_cast<std::size_t>(c.dstW) * c.dstH * 3 / 2, kGuard);
  const k::Index3 grid{static_cast<unsigned>(k::blocks_for(c.dstW)), static_cast<unsigned>(k::blocks_for(c.dstH)), 1};
  run_grid(grid, k::kPixelBlock, tex, [&](const k::HostThread& t) {
    if (c.scaler == k::kFusedArea) {
      k::cuda_img_scale_area(t, c.srcW, c.srcH, working.data(), c.dstW, c.dstH, stride, ratio(c.srcW, c.dstW),
                             ratio(c.srcH, c.dstH), c.bpp);
    } else if (c.scaler == k::kFusedTrueCubic) {
      k::kestrix_scale_true_cubic(t, c.srcW, c.srcH, working.data(), c.dstW, c.dstH, stride, c.bpp);
    } else {
      k::cuda_img_scale_bicubic(t, c.srcW, c.srcH, working.data(), c.dstW, c.dstH, stride, c.bpp);
    }
  });
  if (c.aW > 0) {
    // The blend works on its own copy, so the overlay uploaded later for the device run is sure to
    // hold the same bytes.
    Bytes o = overlay;
    run_grid(k::Index3{static_cast<unsigned>(c.aW), static_cast<unsigned>(std::abs(c.aH)), 1}, k::Index3{1, 1, 1}, tex,
             [&](const k::HostThread& t) {
               k::cuda_img_alpha(t, working.data(), c.dstW, c.dstH, stride, o.data(), c.aW, c.aH, c.aW * 4 + c.aPad);
             });
  }
  run_grid(grid, k::kPixelBlock, tex, [&](const k::HostThread& t) {
    if (c.format == k::kFusedNv12) {
      k::cuda_img_to_nv12(t, working.data(), c.dstW, c.dstH, stride, out.data());
    } else {
      k::cuda_img_to_yuv(t, working.data(), c.dstW, c.dstH, stride, out.data());
    }
  });
  return out;
}

class GpuFused : public ::testing::Test {
 protected:
  void SetUp() override {
    while (ksim_current_context_depth() > 0) cuCtxPopCurrent_v2(nullptr);
    // The newest architecture built runs every older PTX too.
    const ksim_device device{12, 0, 0, 40, 1ull << 30};
    ksim_reset(&device, 1);
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&context_, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxPushCurrent_v2(context_), CUDA_SUCCESS);
  }
  void TearDown() override {
    while (ksim_current_context_depth() > 0) cuCtxPopCurrent_v2(nullptr);
  }

  // Uses EXPECT because ASSERT cannot return from a function with a value. Each allocation is
  // recorded for release().
  CUdeviceptr upload(const void* bytes, std::size_t n) {
    CUdeviceptr p = 0;
    EXPECT_EQ(cuMemAlloc_v2(&p, n), CUDA_SUCCESS);
    EXPECT_EQ(cuMemcpyHtoDAsync_v2(p, bytes, n, nullptr), CUDA_SUCCESS);
    allocations_.push_back(p);
    return p;
  }
  void release() {
    for (CUdeviceptr p : allocations_) cuMemFree_v2(p);
    allocations_.clear();
  }

  CUcontext context_ = nullptr;
  std::vector<CUdeviceptr> allocations_;
};

TEST_F(GpuFused, EveryArchitecturesPtxMatchesTheBodiesInOrder) {
  const std::vector<std::string> files = ptx_files();
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string text = slurp(file);
    ASSERT_FALSE(text.empty());
    CUmodule module = nullptr;
    ASSERT_EQ(cuModuleLoadDataEx(&module, text.c_str(), 0, nullptr, nullptr), CUDA_SUCCESS) << refusal();
    CUfunction function = nullptr;
    ASSERT_EQ(cuModuleGetFunction(&function, module, "kestrix_fused_frame"), CUDA_SUCCESS);
    CUdeviceptr textSlot = 0;
    std::size_t textBytes = 0;
    // The kernel finds its texture through this module global, so its address is looked up again
    // for each module and each case writes its own handle there before launching.
    ASSERT_EQ(cuModuleGetGlobal_v2(&textSlot, &textBytes, module, "textSrcObject"), CUDA_SUCCESS);
    ASSERT_EQ(textBytes, sizeof(CUtexObject));

    // Seeded anew for each file, so every architecture's PTX gets the same pixels and overlays.
    std::mt19937 rng(99);
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH);
      // The source array as the pipeline fills it, in rows of a texture's pitch.
      const int width = c.srcW * c.bpp + c.pad;
      // Width counts bytes, not pixels, and the pitch rounds it up to a multiple of 32: 17 pixels
      // of 4 bytes plus 5 of padding make 73, so the pitch is 96.
      const std::size_t pitch = (static_cast<std::size_t>(width) + 31) / 32 * 32;
      Bytes src(pitch * c.srcH, 0);
      for (int y = 0; y < c.srcH; ++y) {
        unsigned char* row = src.data() + pitch * y;
        for (int i = 0; i < c.srcW * c.bpp; ++i) row[i] = static_cast<unsigned char>(rng());
        // The padding repeats the last pixel's bytes in channel order. With 4 bytes a pixel and 5
        // of padding, it takes channels 0, 1, 2, 3, 0.
        for (int i = c.srcW * c.bpp; i < width; ++i) row[i] = row[(c.srcW - 1) * c.bpp + (i - c.srcW * c.bpp) % c.bpp];
      }
      // The extra byte keeps the buffer from being empty when there is no overlay.
      Bytes overlay(static_cast<std::size_t>(c.aW * 4 + c.aPad) * std::abs(c.aH) + 1);
      for (unsigned char& b : overlay) b = static_cast<unsigned char>(rng());
      const k::TextureView host{src.data(), width, c.srcH, static_cast<long>(pitch)};
      const Bytes expected = in_order(c, host, overlay);

      CUdeviceptr source = upload(src.data(), src.size());
      CUDA_RESOURCE_DESC r{};
      r.resType = CU_RESOURCE_TYPE_PITCH2D;
      r.res.pitch2D = {
          source, CU_AD_FORMAT_UNSIGNED_INT8, 1, static_cast<std::size_t>(width), static_cast<std::size_t>(c.srcH),
          pitch};
      CUDA_TEXTURE_DESC d{};
      // One-channel point sampling read as integers returns the stored bytes unfiltered, and
      // clamping repeats the edge for reads outside the image.
      d.addressMode[0] = d.addressMode[1] = d.addressMode[2] = CU_TR_ADDRESS_MODE_CLAMP;
      d.filterMode = CU_TR_FILTER_MODE_POINT;
      d.flags = CU_TRSF_READ_AS_INTEGER;
      CUtexObject texture = 0;
      ASSERT_EQ(cuTexObjectCreate(&texture, &r, &d, nullptr), CUDA_SUCCESS) << refusal();
      ASSERT_EQ(cuMemcpyHtoDAsync_v2(textSlot, &texture, sizeof(texture), nullptr), CUDA_SUCCESS);

      Bytes out(expected.size(), kGuard);
      const CUdeviceptr output = upload(out.data(), out.size());
      k::FusedFrameParams p{};
      p.srcW = c.srcW;
      p.srcH = c.srcH;
      p.bpp = c.bpp;
      p.scaler = c.scaler;
      p.fx = ratio(c.srcW, c.dstW);
      p.fy = ratio(c.srcH, c.dstH);
      p.dstW = c.dstW;
      p.dstH = c.dstH;
      p.format = c.format;
      // The tables are sized and filled from p, so its geometry, scaler and format are set first.
      Bytes columns(k::fused_column_table_bytes(p)), rows(k::fused_row_table_bytes(p));
      k::build_fused_tables(p, columns.data(), rows.data());
      p.out = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(output));
      const auto device = [](CUdeviceptr d) {
        return reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(d));
      };
      p.columns = device(upload(columns.data(), columns.size()));
      p.rows = device(upload(rows.data(), rows.size()));
      if (c.aW > 0) {
        p.alpha = device(upload(overlay.data(), overlay.size()));
        p.aW = c.aW;
        p.aH = c.aH;
        p.aStride = c.aW * 4 + c.aPad;
      }
      // Uploaded last, once every device pointer is in place, since the kernel reads this copy and
      // not p.
      CUdeviceptr params = upload(&p, sizeof(p));

      // Uneven bands: one block row, then two, then three, ...
      const int blockRows = (c.dstH + 1) / 2;
      const unsigned long long threadsBefore = ksim_threads_run();
      unsigned long long threads = 0;
      // For dstH 9 there are 5 block rows, and the bands are 0 to 1, 1 to 3 and 3 to 5, with the
      // last cut short by min.
      for (int b0 = 0, n = 1; b0 < blockRows; b0 += n++) {
        int b1 = std::min(blockRows, b0 + n);
        const k::Index3 grid = k::fused_grid(p, b0, b1);
        // Each block has 16 x 16 = 256 threads.
        threads += 256ull * grid.x * grid.y;
        void* args[] = {&params, &b0, &b1};
        ASSERT_EQ(cuLaunchKernel(function, grid.x, grid.y, grid.z, 16, 16, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS)
            << refusal();
      }
      ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS) << refusal();
      EXPECT_EQ(ksim_threads_run() - threadsBefore, threads);  // every band ran, on the interpreter
      ASSERT_EQ(cuMemcpyDtoHAsync_v2(out.data(), output, out.size(), nullptr), CUDA_SUCCESS);
      ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
      EXPECT_EQ(out, expected);
      // The texture goes before release() frees the memory it reads from.
      ASSERT_EQ(cuTexObjectDestroy(texture), CUDA_SUCCESS);
      release();
    }
    ASSERT_EQ(cuModuleUnload(module), CUDA_SUCCESS);
  }
}

}  // namespace
