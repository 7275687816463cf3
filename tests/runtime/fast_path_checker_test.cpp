// Every fast path of the CPU device against its kernel body, byte for byte:
// per SIMD target, for 1 and 4 threads, over random sizes and ratios, block
// edges, odd sizes, 3- and 4-byte pixels, and the bytes around each output.
#include <gtest/gtest.h>

#if KESTRIX_FAST_PATHS

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "hwy/targets.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/kernels/scale_true_cubic.h"
#include "kestrix/kernels/thread.h"
#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/fast/bicubic_rows.h"
#include "kestrix/runtime/cpu/fast/plans.h"
#include "kestrix/runtime/cpu/worker_pool.h"
#include "kestrix/runtime/kernel_abi.h"

namespace {

using kestrix::kernels::TextureView;
using kestrix::module::Kernel;
using kestrix::runtime::Index3;
using kestrix::runtime::KernelEntry;
using kestrix::runtime::WorkerPool;

constexpr std::size_t kGuard = 64;
constexpr int kEdges[] = {1, 15, 16, 17, 31, 32, 33};

unsigned checker_seed() {
  static const unsigned seed = [] {
    const char* text = std::getenv("KESTRIX_CHECKER_SEED");
    const unsigned s =
        text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
    std::printf("fast path checker seed %u (set KESTRIX_CHECKER_SEED to repeat)\n", s);
    return s;
  }();
  return seed;
}

// A byte region with guard bytes on both sides, all random.
struct Region {
  std::vector<unsigned char> bytes;
  explicit Region(std::size_t size, std::mt19937& random) : bytes(size + 2 * kGuard) {
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  }
  unsigned char* data() { return bytes.data() + kGuard; }
};

// Kernel K's argument block, packed with exactly its body's parameter types.
template <Kernel K, class... Given>
std::vector<unsigned char> pack(Given... args) {
  using Arguments = kestrix::module::Arguments<K>;
  static_assert(std::is_same_v<std::tuple<Given...>, typename Arguments::Tuple>);
  const auto block = Arguments::pack(args...);
  return std::vector<unsigned char>(block.begin(), block.end());
}

void run_body(const KernelEntry& e, Index3 grid, Index3 block, const TextureView* tex, const unsigned char* args) {
  for (unsigned y = 0; y < grid.y; ++y) {
    for (unsigned x = 0; x < grid.x; ++x) e.host->runBlock(Index3{x, y, 0}, block, tex, args);
  }
}

// One launch: its arguments point into `memory`; the texture, when used, too.
struct Launch {
  Kernel kernel;
  Index3 grid, block;
  std::string what;
};

class FastPathChecker : public ::testing::Test {
 protected:
  std::mt19937 random_{checker_seed()};

  // Plans kept from launch to launch when set; otherwise each launch starts afresh.
  kestrix::runtime::fast::Plans* shared_ = nullptr;

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
  // The three kernels over the bicubic's rows.
  enum class Cubic { kBicubic, kRgb24, kTrueCubic };
  void check_bicubic(Cubic kernel, int bpp, int srcW, int srcH, int dstW, int dstH, int padding);
  int size() { return pick(0, 2) == 0 ? kEdges[pick(0, 6)] : pick(1, 90); }

  // Runs the body on one copy of `memory` and every target x thread count's
  // fast path on others; all must come out identical, guard bytes included.
  // `build` packs the arguments for the memory block it is given.
  template <class Build>
  void check(const Launch& l, const std::vector<unsigned char>& memory, const TextureView& texture,
             std::ptrdiff_t textureAt, Build build) {
    const KernelEntry& e = kestrix::module::entry(l.kernel);
    ASSERT_NE(e.host->runGrid, nullptr);
    std::vector<unsigned char> expected = memory;
    TextureView tex = texture;
    if (textureAt >= 0) tex.data = expected.data() + textureAt;
    std::vector<unsigned char> args = build(expected.data());
    run_body(e, l.grid, l.block, &tex, args.data());

    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
      hwy::SetSupportedTargetsForTest(target);
      for (int threads : {1, 4}) {
        WorkerPool pool(threads);
        kestrix::runtime::fast::Plans fresh;
        kestrix::runtime::fast::Plans& plans = shared_ != nullptr ? *shared_ : fresh;
        std::vector<unsigned char> actual = memory;
        if (textureAt >= 0) tex.data = actual.data() + textureAt;
        args = build(actual.data());
        const bool handled = e.host->runGrid(l.grid, l.block, &tex, args.data(), pool, plans);
        hwy::SetSupportedTargetsForTest(0);
        // The single-lane target leaves the scalers to their bodies.
        const bool scaler = l.kernel == Kernel::kScaleArea || l.kernel == Kernel::kScaleBicubic ||
                            l.kernel == Kernel::kScaleBicubicRgb24 || l.kernel == Kernel::kScaleBilinearTexture ||
                            l.kernel == Kernel::kScaleCubic || l.kernel == Kernel::kScaleTrueCubic;
        if (!handled && scaler && target == HWY_SCALAR) {
          ASSERT_EQ(actual, memory) << "declined, yet wrote";
          hwy::SetSupportedTargetsForTest(target);
          continue;
        }
        ASSERT_TRUE(handled) << l.what;
        if (actual != expected) {
          std::size_t at = 0;
          while (actual[at] == expected[at]) ++at;
          FAIL() << e.name << " " << l.what << ", target " << hwy::TargetName(target) << ", " << threads
                 << " threads: first difference at byte " << at << " of " << memory.size() << " (body "
                 << int{expected[at]} << ", fast " << int{actual[at]} << ")";
        }
        hwy::SetSupportedTargetsForTest(target);
      }
    }
    hwy::SetSupportedTargetsForTest(0);
  }
};

Index3 pixel_grid(int w, int h) {
  return Index3{static_cast<unsigned>(kestrix::kernels::blocks_for(w)),
                static_cast<unsigned>(kestrix::kernels::blocks_for(h)), 1};
}

TEST_F(FastPathChecker, ConvertersMatchTheBodies) {
  std::printf("fast path targets:");
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) std::printf(" %s", hwy::TargetName(target));
  std::printf("\n");
  for (int n = 0; n < 40; ++n) {
    const int w = size(), h = size();
    const int stride = 4 * w + 4 * pick(0, 3);
    const std::size_t image = static_cast<std::size_t>(stride) * h;
    const std::size_t output = static_cast<std::size_t>(w) * h * 3 / 2 + 2;
    // [guard | image | guard | output | guard]
    Region memory(image + kGuard + output, random_);
    const std::ptrdiff_t outAt = static_cast<std::ptrdiff_t>(kGuard + image + kGuard);
    for (Kernel k : {Kernel::kToYuv, Kernel::kToNv12}) {
      const Launch l{k,
                     pixel_grid(w, h),
                     {16, 16, 1},
                     std::to_string(w) + "x" + std::to_string(h) + " stride " + std::to_string(stride)};
      check(l, memory.bytes, TextureView{}, -1, [&](unsigned char* m) {
        return k == Kernel::kToYuv ? pack<Kernel::kToYuv>(m + kGuard, w, h, stride, m + outAt)
                                   : pack<Kernel::kToNv12>(m + kGuard, w, h, stride, m + outAt);
      });
    }
  }
}

// A source texture of `rows` rows of `width` bytes, then the output image.
struct ScalerMemory {
  std::size_t textureAt, outputAt;
  Region region;
  ScalerMemory(int width, int rows, std::size_t output, std::mt19937& random)
      : textureAt(kGuard),
        outputAt(kGuard + static_cast<std::size_t>(width) * rows + kGuard),
        region(static_cast<std::size_t>(width) * rows + kGuard + output, random) {}
};

// The pipeline's own ratios (1.5 and 2 to shrink, 2/3 and 1/2 to enlarge,
// 1), which fill the vector groups, then random ones.
struct Sizes {
  int srcW, srcH, dstW, dstH;
};
constexpr Sizes kAreaSizes[] = {{96, 54, 64, 36}, {192, 33, 96, 17}, {120, 90, 64, 48}, {99, 31, 66, 17}};
// Ratios whose columns repeat every few columns (3/2, 2, 3, 4/3, 4, 5/4, 1)
// over runs several blocks long, which the strided rows take.
constexpr Sizes kRunSizes[] = {{300, 45, 200, 30}, {401, 40, 200, 20}, {300, 27, 100, 9},  {224, 36, 168, 27},
                               {416, 24, 104, 6},  {250, 20, 200, 16}, {200, 17, 200, 17}, {97, 13, 48, 13}};
// Enlargements by 1.5 and 2, whose columns split by fraction (wide and odd
// ones too, whose edge groups go lane by lane), the same size, and 3x, where
// the columns do not split.
constexpr Sizes kCubicSizes[] = {{64, 36, 96, 54},  {32, 18, 64, 36},  {48, 20, 48, 20}, {33, 17, 66, 31},
                                 {161, 9, 322, 18}, {333, 7, 500, 11}, {250, 4, 375, 6}, {100, 5, 300, 15}};

TEST_F(FastPathChecker, AreaScalerMatchesTheBody) {
  for (int n = 0; n < 56; ++n) {
    int bpp = pick(3, 4);
    int srcW = pick(1, 120), srcH = pick(1, 120);
    // Mostly shrinking, sometimes one axis enlarged, as the pipeline launches it.
    int dstW = pick(0, 3) == 0 ? size() : pick(1, srcW);
    int dstH = pick(0, 3) == 0 ? size() : pick(1, srcH);
    if (n < 8) {
      const Sizes& z = kAreaSizes[n % 4];
      srcW = z.srcW, srcH = z.srcH, dstW = z.dstW, dstH = z.dstH;
    }
    const bool run = n >= 8 && n < 16;
    if (run) {
      const Sizes& z = kRunSizes[n - 8];
      srcW = z.srcW, srcH = z.srcH, dstW = z.dstW, dstH = z.dstH;
    }
    const int width = (run ? 4 : bpp) * srcW + pick(0, 5);
    if (run) bpp = 4;
    const int stride = 4 * dstW;
    ScalerMemory m(width, srcH, static_cast<std::size_t>(stride) * dstH, random_);
    const float fx = static_cast<float>(srcW) / static_cast<float>(dstW);
    const float fy = static_cast<float>(srcH) / static_cast<float>(dstH);
    const TextureView tex{nullptr, width, srcH, width};
    const Launch l{Kernel::kScaleArea,
                   pixel_grid(dstW, dstH),
                   {16, 16, 1},
                   std::to_string(srcW) + "x" + std::to_string(srcH) + " bpp " + std::to_string(bpp) + " to " +
                       std::to_string(dstW) + "x" + std::to_string(dstH)};
    check(l, m.region.bytes, tex, static_cast<std::ptrdiff_t>(m.textureAt), [&](unsigned char* base) {
      return pack<Kernel::kScaleArea>(srcW, srcH, base + m.outputAt, dstW, dstH, stride, fx, fy, bpp);
    });
  }
}

// The shapes with rows of their own (1:1, 2:1, 3:1 and 3:2 columns, rows of
// whole quarters): both axes, mixed with other row ratios, a tail of columns past
// the last block, padded rows, and textures a pixel narrower and a row
// shorter than the ratio asks, so the shape breaks at the right edge and the
// last rows' taps clamp onto one row; then ratios and pixels it declines.
struct ShapeCase {
  int srcW, srcH, dstW, dstH;
  int texPixels, texRows, bpp, pad;
  kestrix::runtime::fast::AreaShapeKind kind;
  int vectorColumns, patternColumns;
};

TEST_F(FastPathChecker, AreaShapeRowsMatchTheBody) {
  using kestrix::runtime::fast::AreaShapeKind;
  constexpr AreaShapeKind kHalf = AreaShapeKind::kHalf, kThirds = AreaShapeKind::kTwoThirds,
                          kThird = AreaShapeKind::kThird, kWhole = AreaShapeKind::kWhole, kNone = AreaShapeKind::kNone;
  const ShapeCase cases[] = {
      {480, 270, 320, 180, 480, 270, 4, 0, kThirds, 320, 320},  // 3:2 both ways, whole blocks
      {483, 45, 322, 30, 483, 45, 4, 5, kThirds, 320, 322},     // two columns past the blocks
      {480, 42, 320, 28, 479, 41, 4, 0, kThirds, 304, 319},     // a pixel and a row short
      {24, 3, 16, 2, 24, 3, 4, 2, kThirds, 16, 16},             // one block
      {400, 60, 200, 30, 400, 60, 4, 0, kHalf, 200, 200},       // 2:1 both ways
      {402, 62, 201, 31, 401, 61, 4, 3, kHalf, 200, 200},       // odd, a pixel and a row short
      {300, 80, 200, 40, 300, 80, 4, 0, kThirds, 192, 200},     // 3:2 across, 2:1 down
      {400, 45, 200, 30, 400, 45, 4, 0, kHalf, 200, 200},       // 2:1 across, 3:2 down
      {300, 40, 200, 40, 300, 40, 4, 1, kThirds, 192, 200},     // 3:2 across, rows 1:1
      {300, 50, 200, 40, 300, 50, 4, 0, kThirds, 192, 200},     // rows 5:4, sharing rows at 1/4 and 3/4
      {400, 80, 200, 20, 400, 80, 4, 0, kHalf, 200, 200},       // 2:1 across, four rows a row
      {400, 160, 200, 20, 400, 160, 4, 0, kHalf, 200, 200},     // eight rows a row: rows declined
      {400, 61, 200, 30, 400, 61, 4, 0, kHalf, 200, 200},       // rows not in quarters: declined
      {360, 90, 120, 30, 360, 90, 4, 0, kThird, 120, 120},      // 3:1 both ways
      {363, 92, 121, 30, 362, 92, 4, 2, kThird, 120, 120},      // a pixel short; rows not in quarters
      {360, 45, 120, 30, 360, 45, 4, 0, kThird, 120, 120},      // 3:1 across, 3:2 down
      {200, 60, 200, 30, 200, 60, 4, 0, kWhole, 200, 200},      // columns 1:1, rows 2:1
      {203, 45, 203, 30, 203, 45, 4, 4, kWhole, 200, 203},      // columns 1:1, rows 3:2
      {301, 45, 200, 30, 301, 45, 4, 0, kNone, 0, 0},           // columns not in the shape
      {300, 45, 200, 30, 300, 45, 3, 0, kNone, 0, 0},           // 3-byte pixels
      {12, 4, 8, 2, 12, 4, 4, 0, kNone, 0, 0},                  // fewer columns than a block
  };
  kestrix::runtime::fast::Plans plans;
  shared_ = &plans;
  for (const ShapeCase& c : cases) {
    const int width = c.bpp * c.texPixels + c.pad;
    const int stride = 4 * c.dstW + 4 * pick(0, 2);
    ScalerMemory m(width, c.texRows, static_cast<std::size_t>(stride) * c.dstH, random_);
    const float fx = static_cast<float>(c.srcW) / static_cast<float>(c.dstW);
    const float fy = static_cast<float>(c.srcH) / static_cast<float>(c.dstH);
    const TextureView tex{nullptr, width, c.texRows, width};
    const std::string what = std::to_string(c.srcW) + "x" + std::to_string(c.srcH) + " to " + std::to_string(c.dstW) +
                             "x" + std::to_string(c.dstH) + " on " + std::to_string(c.texPixels) + "x" +
                             std::to_string(c.texRows) + " bpp " + std::to_string(c.bpp);
    const Launch l{Kernel::kScaleArea, pixel_grid(c.dstW, c.dstH), {16, 16, 1}, what};
    check(l, m.region.bytes, tex, static_cast<std::ptrdiff_t>(m.textureAt), [&](unsigned char* base) {
      return pack<Kernel::kScaleArea>(c.srcW, c.srcH, base + m.outputAt, c.dstW, c.dstH, stride, fx, fy, c.bpp);
    });
    if (HasFatalFailure()) break;
    const kestrix::runtime::fast::AreaShape shape = plans.area[kestrix::runtime::fast::Plans::slot(c.bpp)].shape();
    EXPECT_EQ(shape.kind, c.kind) << what;
    EXPECT_EQ(shape.vectorColumns, c.vectorColumns) << what;
    EXPECT_EQ(shape.patternColumns, c.patternColumns) << what;
  }
  shared_ = nullptr;
}

// One launch of the bicubic scaler, of the 24-bit one (the same body with
// 3-byte pixels and its own arguments) or of the level-true cubic, against
// the body. `padding` may be negative: a texture narrower than the pixels.
void FastPathChecker::check_bicubic(Cubic kernel, int bpp, int srcW, int srcH, int dstW, int dstH, int padding) {
  const int width = std::max(1, srcW * bpp + padding);
  const int stride = 4 * dstW;
  ScalerMemory m(width, srcH, static_cast<std::size_t>(stride) * dstH, random_);
  const TextureView tex{nullptr, width, srcH, width};
  const Kernel k = kernel == Cubic::kRgb24       ? Kernel::kScaleBicubicRgb24
                   : kernel == Cubic::kTrueCubic ? Kernel::kScaleTrueCubic
                                                 : Kernel::kScaleBicubic;
  const Launch l{k,
                 pixel_grid(dstW, dstH),
                 {16, 16, 1},
                 std::to_string(srcW) + "x" + std::to_string(srcH) + " bpp " + std::to_string(bpp) + " to " +
                     std::to_string(dstW) + "x" + std::to_string(dstH) + " width " + std::to_string(width)};
  check(l, m.region.bytes, tex, static_cast<std::ptrdiff_t>(m.textureAt), [&](unsigned char* base) {
    switch (kernel) {
      case Cubic::kRgb24:
        return pack<Kernel::kScaleBicubicRgb24>(srcW, srcH, width, base + m.outputAt, dstW, dstH, stride);
      case Cubic::kTrueCubic:
        return pack<Kernel::kScaleTrueCubic>(srcW, srcH, base + m.outputAt, dstW, dstH, stride, bpp);
      case Cubic::kBicubic: break;
    }
    return pack<Kernel::kScaleBicubic>(srcW, srcH, base + m.outputAt, dstW, dstH, stride, bpp);
  });
}

TEST_F(FastPathChecker, BicubicScalerMatchesTheBody) {
  constexpr int kSizes = static_cast<int>(std::size(kCubicSizes));
  for (int n = 0; n < 60 + kSizes; ++n) {
    const bool rgb24 = n % 4 == 3;
    const int bpp = rgb24 ? 3 : pick(3, 4);
    int srcW = pick(1, 60), srcH = pick(1, 60);
    int dstW = pick(0, 2) == 0 ? srcW : srcW + size();
    int dstH = pick(0, 2) == 0 ? srcH : srcH + size();
    if (n < 2 * kSizes) {
      const Sizes& z = kCubicSizes[n % kSizes];
      srcW = z.srcW, srcH = z.srcH, dstW = z.dstW, dstH = z.dstH;
    }
    check_bicubic(rgb24 ? Cubic::kRgb24 : Cubic::kBicubic, bpp, srcW, srcH, dstW, dstH, pick(0, 5));
    if (HasFatalFailure()) return;
  }
}

// The level-true cubic over the same sizes, and over textures narrower than
// its pixels too, where the texture's clamp and the pixels' clamp both act;
// some frames are shrunk, which the pipeline does not ask of it.
TEST_F(FastPathChecker, TrueCubicScalerMatchesTheBody) {
  constexpr int kSizes = static_cast<int>(std::size(kCubicSizes));
  for (int n = 0; n < 60 + kSizes; ++n) {
    const int bpp = pick(3, 4);
    int srcW = pick(1, 60), srcH = pick(1, 60);
    int dstW = pick(0, 2) == 0 ? srcW : n % 5 == 4 ? pick(1, srcW) : srcW + size();
    int dstH = pick(0, 2) == 0 ? srcH : n % 5 == 4 ? pick(1, srcH) : srcH + size();
    if (n < kSizes) {
      const Sizes& z = kCubicSizes[n];
      srcW = z.srcW, srcH = z.srcH, dstW = z.dstW, dstH = z.dstH;
    }
    check_bicubic(Cubic::kTrueCubic, bpp, srcW, srcH, dstW, dstH, n % 3 == 2 ? -pick(1, 2 * bpp) : pick(0, 5));
    if (HasFatalFailure()) return;
  }
}

// The plans kept by a device follow each launch's geometry: sizes, pixel
// sizes, row widths and the three cubic kernels in turn, and a geometry seen
// before, all through one set of plans.
TEST_F(FastPathChecker, BicubicPlansFollowEachLaunch) {
  kestrix::runtime::fast::Plans plans;
  shared_ = &plans;
  for (int n = 0; n < 24; ++n) {
    const Cubic kernel = static_cast<Cubic>(pick(0, 2));
    const int bpp = kernel == Cubic::kRgb24 ? 3 : pick(3, 4);
    const int srcW = pick(1, 40), srcH = pick(1, 30);
    const int dstW = srcW + pick(0, 40), dstH = srcH + pick(0, 30);
    const int padding = pick(0, 5);
    check_bicubic(kernel, bpp, srcW, srcH, dstW, dstH, padding);
    if (HasFatalFailure()) break;
    if (n % 4 == 3) check_bicubic(kernel, bpp, srcW, srcH, dstW, dstH, padding);  // the same again
    if (HasFatalFailure()) break;
  }
  shared_ = nullptr;
}

// Enlarged and shrunk, with textures as wide as the pixels, wider, and
// narrower (so the right taps clamp and some groups go pixel by pixel).
TEST_F(FastPathChecker, BilinearScalerMatchesTheBody) {
  for (int n = 0; n < 48; ++n) {
    const int srcW = pick(0, 3) == 0 ? kEdges[pick(0, 6)] : pick(1, 80), srcH = pick(1, 60);
    const int dstW = size(), dstH = size();
    const int width = pick(0, 4) == 0 ? pick(1, 3 * srcW + 5) : 3 * srcW + pick(0, 5);
    const int stride = 4 * dstW + 4 * pick(0, 2);
    ScalerMemory m(width, srcH, static_cast<std::size_t>(stride) * dstH, random_);
    const TextureView tex{nullptr, width, srcH, width};
    const Launch l{Kernel::kScaleBilinearTexture,
                   pixel_grid(dstW, dstH),
                   {16, 16, 1},
                   std::to_string(srcW) + "x" + std::to_string(srcH) + " to " + std::to_string(dstW) + "x" +
                       std::to_string(dstH) + " width " + std::to_string(width)};
    check(l, m.region.bytes, tex, static_cast<std::ptrdiff_t>(m.textureAt), [&](unsigned char* base) {
      return pack<Kernel::kScaleBilinearTexture>(srcW, srcH, width, base + m.outputAt, dstW, dstH, stride);
    });
    if (HasFatalFailure()) return;
  }
}

// The B-spline with the ratios a caller gives: the sizes' own, others, and
// ones that put the filter far outside the source, over textures of every width.
TEST_F(FastPathChecker, BSplineScalerMatchesTheBody) {
  std::uniform_real_distribution<float> ratio(0.05f, 3.0f);
  for (int n = 0; n < 40; ++n) {
    const int srcW = pick(1, 70), srcH = pick(1, 50);
    const int dstW = size(), dstH = size();
    float fx = static_cast<float>(srcW) / static_cast<float>(dstW);
    float fy = static_cast<float>(srcH) / static_cast<float>(dstH);
    if (n % 3 == 1) fx = ratio(random_), fy = ratio(random_);
    if (n % 7 == 6) fx = -fx, fy = 20.0f * fy;
    const int width = pick(0, 4) == 0 ? pick(1, 3 * srcW + 5) : 3 * srcW + pick(0, 5);
    const int stride = 4 * dstW + 4 * pick(0, 2);
    ScalerMemory m(width, srcH, static_cast<std::size_t>(stride) * dstH, random_);
    const TextureView tex{nullptr, width, srcH, width};
    const Launch l{Kernel::kScaleCubic,
                   pixel_grid(dstW, dstH),
                   {16, 16, 1},
                   std::to_string(srcW) + "x" + std::to_string(srcH) + " to " + std::to_string(dstW) + "x" +
                       std::to_string(dstH) + " width " + std::to_string(width) + " ratios " + std::to_string(fx) +
                       ", " + std::to_string(fy)};
    check(l, m.region.bytes, tex, static_cast<std::ptrdiff_t>(m.textureAt), [&](unsigned char* base) {
      return pack<Kernel::kScaleCubic>(srcW, srcH, width, base + m.outputAt, dstW, dstH, stride, fx, fy);
    });
    if (HasFatalFailure()) return;
  }
}

TEST_F(FastPathChecker, OverlayBlendMatchesTheBody) {
  for (int n = 0; n < 60; ++n) {
    const int w = size(), h = size();
    const int aW = size(), rows = size();
    const int aH = pick(0, 1) == 0 ? rows : -rows;
    const int srcH = pick(0, 1) == 0 ? h : -h;
    const int aStride = 4 * aW + pick(0, 5);  // not always a multiple of 4
    const std::size_t image = static_cast<std::size_t>(4) * w * h;
    Region memory(image + kGuard + static_cast<std::size_t>(aStride) * rows, random_);
    const std::size_t overlayAt = kGuard + image + kGuard;
    const Launch l{
        Kernel::kAlpha,
        Index3{static_cast<unsigned>(aW), static_cast<unsigned>(rows), 1},
        {1, 1, 1},
        std::to_string(aW) + "x" + std::to_string(aH) + " on " + std::to_string(w) + "x" + std::to_string(srcH)};
    check(l, memory.bytes, TextureView{}, -1, [&](unsigned char* m) {
      return pack<Kernel::kAlpha>(m + kGuard, w, srcH, 4 * w, m + overlayAt, aW, aH, aStride);
    });
  }
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// A fraction of exactly 0, which whole positions get as +0, makes the
// horizontal cubic its second sample bit for bit, so the rows copy it: every
// p0 and pm1 with p1 and p2 from the extremes and between.
TEST(BicubicZeroFraction, GivesTheSecondSampleExactly) {
  namespace k = kestrix::kernels;
  for (float ratio : {0.5f, k::fdiv(1280.0f, 1920.0f), k::fdiv(17.0f, 31.0f), 1.0f}) {
    for (int x = 0; x < 4096; ++x) {
      const k::CubicPosition p = k::cubic_position(ratio, x);
      if (p.fraction == 0.0f) {
        ASSERT_FALSE(std::signbit(p.fraction)) << "ratio " << ratio << " column " << x;
      }
    }
  }
  const int outer[] = {0, 1, 2, 17, 63, 64, 100, 127, 128, 129, 191, 200, 240, 253, 254, 255};
  for (int p0 = 0; p0 < 256; ++p0) {
    for (int pm1 = 0; pm1 < 256; ++pm1) {
      for (int p1 : outer) {
        for (int p2 : outer) {
          const float f0 = k::i2f(p0);
          const k::CubicCoefficients c = k::cubic_coefficients(k::i2f(pm1), f0, k::i2f(p1), k::i2f(p2));
          const float v = k::cubic_horizontal(c, 0.0f, k::fmul(0.0f, 0.0f), k::fmul(0.0f, 0.0f));
          ASSERT_EQ(bits(v), bits(f0)) << pm1 << " " << p0 << " " << p1 << " " << p2;
        }
      }
    }
  }
}

// Bytes hide most single roundings, so the bicubic rows are also checked on
// their floats: the horizontal values of rows of both pixel sizes, whose
// columns move one, two or several source columns at a time (windows and the
// column-by-column path) and whose edge slots read clamped bytes; then output
// rows sharing their coefficients on enough values that a rounding which
// differs from the body's reaches a truncation.
TEST_F(FastPathChecker, BicubicRowsMatchTheScalarHelpersOnFloats) {
  namespace fast = kestrix::runtime::fast;
  namespace k = kestrix::kernels;
  constexpr int kColumns = 1000;  // not a whole number of groups
  const int plane = kColumns + 8;
  std::uniform_real_distribution<float> value(-300.0f, 300.0f), fraction(0.0f, 1.0f);

  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    if (target == HWY_SCALAR) continue;  // the scalers do not run there
    hwy::SetSupportedTargetsForTest(target);
    const char* name = hwy::TargetName(target);

    for (int bpp : {3, 4}) {
      const int width = bpp * 700 + pick(0, 5);
      std::vector<unsigned char> row(static_cast<std::size_t>(width));
      for (unsigned char& b : row) b = static_cast<unsigned char>(random_());
      auto byte_at = [&](int column) { return row[static_cast<std::size_t>(std::clamp(column, 0, width - 1))]; };
      // Source columns from 0 to past the row's end, by steps of 0 to 3.
      std::vector<int> slot(kColumns);
      std::vector<float> t(kColumns), t2(kColumns), t3(kColumns);
      int s = 0;
      for (int x = 0; x < kColumns; ++x) {
        slot[static_cast<std::size_t>(x)] = s;
        s += x < 300 ? pick(0, 1) : x < 400 ? pick(0, 3) : pick(0, 2);
        t[static_cast<std::size_t>(x)] = fraction(random_);
        t2[static_cast<std::size_t>(x)] = k::fmul(t[static_cast<std::size_t>(x)], t[static_cast<std::size_t>(x)]);
        t3[static_cast<std::size_t>(x)] = k::fmul(t2[static_cast<std::size_t>(x)], t[static_cast<std::size_t>(x)]);
      }
      const int slots = slot.back() + 1;
      const int pixels = (width - 3) / bpp + 1;
      const int regularEnd = std::min(slots, pixels - 2);
      std::vector<int> edges;
      std::vector<fast::ByteTap> edgeTaps;
      for (int e = 0; e < slots; ++e) {
        if (e >= 1 && e < regularEnd) continue;
        edges.push_back(e);
        for (int c = 0; c < 4; ++c) {
          fast::ByteTap tap{};
          for (int ch = 0; ch < 3; ++ch) tap.offset[ch] = std::clamp((e - 1 + c) * bpp + ch, 0, width - 1);
          edgeTaps.push_back(tap);
        }
      }
      fast::BicubicSets sets;
      sets.slots = slots;
      sets.plane = slots + 2 * fast::kGroup;
      sets.bpp = bpp;
      sets.pixels = std::min(pixels, regularEnd + 2);
      sets.regularBegin = 1;
      sets.regularEnd = regularEnd;
      sets.edges = static_cast<int>(edges.size());
      sets.edgeSlot = edges;
      sets.edgeTaps = edgeTaps;
      sets.columnSlot = slot;
      sets.t = t;
      sets.t2 = t2;
      sets.t3 = t3;
      std::vector<float> a[4];
      for (auto& v : a) v.assign(3 * static_cast<std::size_t>(sets.plane), 0.0f);
      std::vector<float> values(3 * static_cast<std::size_t>(plane));
      fast::bicubic_sets_row(row.data(), row.data(), sets, a[0].data(), a[1].data(), a[2].data(), a[3].data());
      fast::bicubic_horizontal_row(a[0].data(), a[1].data(), a[2].data(), a[3].data(), sets, kColumns, plane, nullptr,
                                   values.data());
      for (int x = 0; x < kColumns; ++x) {
        const std::size_t i = static_cast<std::size_t>(x);
        for (int ch = 0; ch < 3; ++ch) {
          float p[4];
          for (int c = 0; c < 4; ++c) p[c] = k::i2f(byte_at((slot[i] - 1 + c) * bpp + ch));
          const float expected = k::cubic_horizontal(k::cubic_coefficients(p[0], p[1], p[2], p[3]), t[i], t2[i], t3[i]);
          ASSERT_EQ(bits(values[static_cast<std::size_t>(ch * plane + x)]), bits(expected))
              << name << " horizontal, bpp " << bpp << " column " << x << " (source column " << slot[i] << ") channel "
              << ch;
        }
      }
    }

    std::vector<float> r[4];
    for (auto& v : r) v.resize(3 * static_cast<std::size_t>(plane));
    for (int round = 0; round < 60; ++round) {
      for (auto& v : r) {
        for (float& f : v) f = value(random_);
      }
      const int count = pick(1, fast::kMaxSharedRows);
      float tv[fast::kMaxSharedRows];
      std::vector<unsigned char> out(4 * kColumns * static_cast<std::size_t>(count));
      unsigned char* outs[fast::kMaxSharedRows];
      for (int j = 0; j < count; ++j) {
        tv[j] = fraction(random_);
        outs[j] = out.data() + 4 * kColumns * j;
      }
      // Each round alternates the two kernels' ends.
      const fast::CubicEnds ends = round % 2 == 0 ? fast::CubicEnds::kBicubic : fast::CubicEnds::kTrueCubic;
      fast::bicubic_vertical_rows(r[0].data(), r[1].data(), r[2].data(), r[3].data(), kColumns, plane, tv, count, outs,
                                  ends);
      for (int x = 0; x < kColumns; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          const std::size_t i = static_cast<std::size_t>(ch * plane + x);
          const k::CubicCoefficients c = k::cubic_coefficients(r[0][i], r[1][i], r[2][i], r[3][i]);
          for (int j = 0; j < count; ++j) {
            const float v = k::cubic_vertical(c, tv[j]);
            const int expected =
                ends == fast::CubicEnds::kBicubic ? k::cubic_channel_byte(v) : k::true_cubic_channel_byte(v);
            ASSERT_EQ(outs[j][4 * x + ch], expected)
                << name << " vertical, row " << j << " of " << count << ", column " << x << " channel " << ch << " t "
                << tv[j] << (ends == fast::CubicEnds::kBicubic ? "" : ", rounded");
          }
        }
        for (int j = 0; j < count; ++j) ASSERT_EQ(outs[j][4 * x + 3], 255);
      }
    }
    hwy::SetSupportedTargetsForTest(0);
  }
}

// Shapes a fast path does not cover are left to the body, untouched.
TEST_F(FastPathChecker, OtherLaunchShapesAreLeftToTheBody) {
  WorkerPool pool(2);
  kestrix::runtime::fast::Plans plans;
  std::vector<unsigned char> memory(4096, 7);
  const std::vector<unsigned char> before = memory;
  const auto convert = pack<Kernel::kToYuv>(memory.data(), 8, 8, 32, memory.data() + 2048);
  const TextureView tex{memory.data() + 3000, 64, 8, 64};
  const auto area = pack<Kernel::kScaleArea>(16, 8, memory.data(), 8, 8, 32, 2.0f, 1.0f, 4);
  const auto cubic = pack<Kernel::kScaleBicubic>(4, 4, memory.data(), 8, 8, 32, 4);
  const auto trueCubic = pack<Kernel::kScaleTrueCubic>(4, 4, memory.data(), 8, 8, 32, 4);
  // A frame without pixels, which the body leaves unwritten.
  const auto noPixels = pack<Kernel::kScaleTrueCubic>(0, 4, memory.data(), 8, 8, 32, 4);
  struct Case {
    Kernel kernel;
    Index3 grid, block;
    const std::vector<unsigned char>* args;
  } cases[] = {
      {Kernel::kToYuv, {1, 1, 1}, {8, 8, 1}, &convert},
      {Kernel::kToNv12, {1, 1, 2}, {16, 16, 1}, &convert},
      {Kernel::kScaleArea, {1, 1, 1}, {16, 16, 2}, &area},
      {Kernel::kScaleBicubic, {1, 1, 1}, {32, 8, 1}, &cubic},
      {Kernel::kScaleTrueCubic, {1, 1, 1}, {32, 8, 1}, &trueCubic},
      {Kernel::kScaleTrueCubic, {1, 1, 1}, {16, 16, 1}, &noPixels},
      {Kernel::kAlpha, {8, 8, 1}, {2, 1, 1}, &convert},
  };
  for (const Case& c : cases) {
    const KernelEntry& e = kestrix::module::entry(c.kernel);
    EXPECT_FALSE(e.host->runGrid(c.grid, c.block, &tex, c.args->data(), pool, plans)) << e.name;
    EXPECT_EQ(memory, before) << e.name;
  }
}

}  // namespace

#else

#include "tests/support/fast_paths.h"

TEST(FastPathChecker, NeedsTheFastPaths) { KX_SKIP_WITHOUT_FAST_PATHS(); }

#endif  // KESTRIX_FAST_PATHS
