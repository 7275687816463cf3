// kestrix::process_frame: every scaler end to end, the B, G, R repack of
// 32-bit sources for the 3-byte kernels, forced choices against the automatic
// one, and bad arguments refused without touching memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/videoScale.h"
#include "tests/support/bytes.h"
#include "tests/support/frame.h"
#include "tests/support/kernel_harness.h"

namespace {

using kestrix::Scaler;
using kestrix::module::Kernel;
using kestrix::testing::Bytes;
using kestrix::testing::frame_bytes;
using kestrix::testing::KernelHarness;

constexpr std::size_t kGuardBytes = 64;
constexpr unsigned char kGuard = 0xA5;

const char* name_of(Scaler s) { return kestrix::scaler_name(s); }

struct Source {
  Bytes bytes;
  int w, h, bpp, stride;
};

// Random pixels; for bpp 4 the fourth byte and the row padding are random too,
// and must not matter to the 3-byte kernels.
Source random_source(std::mt19937& rng, int w, int h, int bpp, int padding = 0) {
  std::uniform_int_distribution<int> byte(0, 255);
  Source s{Bytes(static_cast<std::size_t>((w * bpp + padding) * h)), w, h, bpp, w * bpp + padding};
  for (auto& b : s.bytes) b = static_cast<unsigned char>(byte(rng));
  return s;
}

// The B, G, R bytes of a source, rows packed 3 * w apart.
Source packed_bgr(const Source& s) {
  Source out{Bytes(static_cast<std::size_t>(3 * s.w * s.h)), s.w, s.h, 3, 3 * s.w};
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x)
      std::memcpy(&out.bytes[static_cast<std::size_t>(y * out.stride + 3 * x)],
                  &s.bytes[static_cast<std::size_t>(y * s.stride + s.bpp * x)], 3);
  return out;
}

// One process_frame call that must succeed; checks the guard bytes after the frame.
Bytes process(Scaler scaler, const Source& s, int outFormat, int dstW, int dstH, bool bottomUp = false) {
  Bytes dst(frame_bytes(dstW, dstH) + kGuardBytes, kGuard);
  EXPECT_EQ(kestrix::process_frame(scaler, s.bpp == 4, outFormat, s.bytes.data(), s.w, bottomUp ? -s.h : s.h, s.stride,
                                   dst.data(), dstW, dstH),
            1)
      << name_of(scaler) << ", bpp " << s.bpp << ", " << s.w << "x" << s.h << " -> " << dstW << "x" << dstH;
  for (std::size_t i = frame_bytes(dstW, dstH); i < dst.size(); ++i) EXPECT_EQ(dst[i], kGuard) << "byte " << i;
  dst.resize(frame_bytes(dstW, dstH));
  return dst;
}

// The frame built from the kernels one by one: the named scaler with the
// arguments of its kernel, then the converter.
Bytes reference(Scaler scaler, const Source& s, int outFormat, int dstW, int dstH) {
  KernelHarness k;
  k.setSource(s.bytes, s.stride, s.h);
  const int stride = dstW * 4;
  unsigned char* working = k.buffer(static_cast<std::size_t>(stride * dstH));
  unsigned char* yuv = k.buffer(frame_bytes(dstW, dstH));
  const auto grid = KernelHarness::gridFor(dstW, dstH);
  const auto block = KernelHarness::kBlock;
  const float fx = static_cast<float>(s.w) / static_cast<float>(dstW);
  const float fy = static_cast<float>(s.h) / static_cast<float>(dstH);
  if (scaler == Scaler::kAuto) scaler = fx <= 1.0f && fy <= 1.0f ? Scaler::kBicubic : Scaler::kArea;
  // The front ends' default: the true cubic only when the frame grows.
  if (scaler == Scaler::kAreaOrCubic)
    scaler = dstW >= s.w && dstH >= s.h && (dstW > s.w || dstH > s.h) ? Scaler::kTrueCubic : Scaler::kArea;
  switch (scaler) {
    case Scaler::kBicubic:
      EXPECT_TRUE(k.launch<Kernel::kScaleBicubic>(grid, block, s.w, s.h, working, dstW, dstH, stride, s.bpp));
      break;
    case Scaler::kArea:
      EXPECT_TRUE(k.launch<Kernel::kScaleArea>(grid, block, s.w, s.h, working, dstW, dstH, stride, fx, fy, s.bpp));
      break;
    case Scaler::kBilinear:
      EXPECT_TRUE(
          k.launch<Kernel::kScaleBilinearTexture>(grid, block, s.w, s.h, s.stride, working, dstW, dstH, stride));
      break;
    case Scaler::kBicubic24:
      EXPECT_TRUE(k.launch<Kernel::kScaleBicubicRgb24>(grid, block, s.w, s.h, s.stride, working, dstW, dstH, stride));
      break;
    case Scaler::kBSpline:
      EXPECT_TRUE(k.launch<Kernel::kScaleCubic>(grid, block, s.w, s.h, s.stride, working, dstW, dstH, stride, fx, fy));
      break;
    case Scaler::kTrueCubic:
      EXPECT_TRUE(k.launch<Kernel::kScaleTrueCubic>(grid, block, s.w, s.h, working, dstW, dstH, stride, s.bpp));
      break;
    case Scaler::kAuto:
    case Scaler::kAreaOrCubic: break;
  }
  EXPECT_TRUE(k.launch_converter(outFormat == KESTRIX_FORMAT_NV12 ? Kernel::kToNv12 : Kernel::kToYuv, grid, block,
                                 working, dstW, dstH, stride, yuv));
  EXPECT_TRUE(k.guards_intact());
  return Bytes(yuv, yuv + frame_bytes(dstW, dstH));
}

// Where two frames first differ, or "" when they are equal.
std::string first_difference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i])
      return "byte " + std::to_string(i) + " of " + std::to_string(a.size()) + ": " + std::to_string(a[i]) + " vs " +
             std::to_string(b[i]);
  return "";
}

constexpr Scaler kAllScalers[] = {Scaler::kAuto,      Scaler::kBicubic, Scaler::kArea,      Scaler::kBilinear,
                                  Scaler::kBicubic24, Scaler::kBSpline, Scaler::kTrueCubic, Scaler::kAreaOrCubic};
constexpr Scaler kThreeByteScalers[] = {Scaler::kBilinear, Scaler::kBicubic24, Scaler::kBSpline};

// Each test starts from a library that holds nothing and blends nothing.
class NamedScaler : public ::testing::Test {
 protected:
  void SetUp() override {
    cu_cleanup();
    cu_set_alpha_flag(0);
  }
  void TearDown() override { cu_cleanup(); }
};

TEST_F(NamedScaler, EachScalerGivesItsKernelsFrame) {
  std::mt19937 rng(21);
  // Even output sizes: with odd ones the converters leave a few frame bytes
  // unwritten, and those keep what an earlier frame of another layout put there.
  struct Sizes {
    int srcW, srcH, dstW, dstH;
  } sizes[] = {{23, 17, 40, 30}, {41, 31, 22, 18}, {16, 16, 16, 16}, {33, 9, 18, 32}};
  for (const Sizes& z : sizes) {
    const Source s = random_source(rng, z.srcW, z.srcH, 3);
    for (Scaler scaler : kAllScalers)
      for (int format : {KESTRIX_FORMAT_I420, KESTRIX_FORMAT_NV12}) {
        const Bytes got = process(scaler, s, format, z.dstW, z.dstH);
        EXPECT_EQ(first_difference(got, reference(scaler, s, format, z.dstW, z.dstH)), "")
            << name_of(scaler) << " format " << format << ": " << z.srcW << "x" << z.srcH << " -> " << z.dstW << "x"
            << z.dstH;
      }
  }
}

// 32-bit sources with a random fourth byte and padded rows, in a steady stream
// of one size, then another size, then the first again.
TEST_F(NamedScaler, ThirtyTwoBitSourceEqualsItsThreeByteTwin) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  struct Sizes {
    int srcW, srcH, dstW, dstH;
  } sizes[] = {{19, 13, 38, 26}, {19, 13, 38, 26}, {19, 13, 38, 26}, {33, 25, 20, 14}, {19, 13, 38, 26}};
  for (Scaler scaler : kThreeByteScalers)
    for (const Sizes& z : sizes)
      for (bool bottomUp : {false, true}) {
        const Source wide = random_source(rng, z.srcW, z.srcH, 4, 8);
        const Bytes fromWide = process(scaler, wide, KESTRIX_FORMAT_I420, z.dstW, z.dstH, bottomUp);
        const Bytes fromPacked = process(scaler, packed_bgr(wide), KESTRIX_FORMAT_I420, z.dstW, z.dstH, bottomUp);
        ASSERT_EQ(fromWide, fromPacked) << "seed " << seed << ", " << name_of(scaler) << ", " << z.srcW << "x" << z.srcH
                                        << " -> " << z.dstW << "x" << z.dstH << (bottomUp ? " bottom-up" : "");
        if (!bottomUp) {
          ASSERT_EQ(fromWide, reference(scaler, packed_bgr(wide), KESTRIX_FORMAT_I420, z.dstW, z.dstH))
              << "seed " << seed << ", " << name_of(scaler);
        }
      }
}

// Forcing the kernel that the automatic choice takes changes nothing, for
// 24-bit and 32-bit sources (which the general kernels read directly).
TEST_F(NamedScaler, ForcedChoiceEqualsTheAutomaticOne) {
  std::mt19937 rng(4);
  struct Case {
    Scaler forced;
    int srcW, srcH, dstW, dstH;
  } cases[] = {{Scaler::kBicubic, 20, 14, 41, 29},
               {Scaler::kBicubic, 20, 14, 20, 14},
               {Scaler::kArea, 41, 29, 20, 14},
               {Scaler::kArea, 20, 29, 41, 14}};
  for (const Case& c : cases)
    for (int bpp : {3, 4}) {
      cu_cleanup();  // a source array made for 3-byte rows cannot take the 4-byte rows of the same sizes
      const Source s = random_source(rng, c.srcW, c.srcH, bpp, 4);
      const Bytes forced = process(c.forced, s, KESTRIX_FORMAT_NV12, c.dstW, c.dstH);
      EXPECT_EQ(forced, process(Scaler::kAuto, s, KESTRIX_FORMAT_NV12, c.dstW, c.dstH)) << name_of(c.forced);
      Bytes exported(frame_bytes(c.dstW, c.dstH));
      ASSERT_EQ(cu_processing(bpp == 4, KESTRIX_FORMAT_NV12, s.bytes.data(), s.w, s.h, s.stride, exported.data(),
                              c.dstW, c.dstH, 0),
                1);
      EXPECT_EQ(forced, exported) << name_of(c.forced) << " bpp " << bpp;
    }
}

// Every bad argument gives -1 and leaves the caller's buffer alone. The source
// buffer is small: sizes that claim more than it holds must be refused before
// any byte of it is read.
TEST_F(NamedScaler, BadArgumentsFailWithoutTouchingMemory) {
  struct Case {
    const char* what;
    bool nullSrc, nullDst;
    int hasAlpha, srcW, srcH, srcStride, dstW, dstH;
  } cases[] = {
      {"null source", true, false, 1, 4, 4, 16, 8, 8},
      {"null destination", false, true, 1, 4, 4, 16, 8, 8},
      {"zero width", false, false, 1, 0, 4, 16, 8, 8},
      {"negative width", false, false, 1, -4, 4, 16, 8, 8},
      {"zero height", false, false, 1, 4, 0, 16, 8, 8},
      {"INT_MIN height", false, false, 1, 4, INT_MIN, 16, 8, 8},
      {"zero output width", false, false, 1, 4, 4, 16, 0, 8},
      {"zero output height", false, false, 1, 4, 4, 16, 8, 0},
      {"negative output height", false, false, 1, 4, 4, 16, 8, -8},
      {"negative output width", false, false, 1, 4, 4, 16, -8, 8},
      {"stride below 4 * width", false, false, 1, 4, 4, 15, 8, 8},
      {"stride of 3-byte rows", false, false, 1, 4, 4, 12, 8, 8},
      {"negative stride", false, false, 1, 4, 4, -16, 8, 8},
      {"packed bytes overflow", false, false, 1, 1 << 20, 1 << 10, 1 << 22, 8, 8},
      {"stride times rows overflow", false, false, 1, 4, 1 << 20, 1 << 12, 8, 8},
      {"4 * width overflow", false, false, 1, 1 << 30, 1, INT_MAX, 8, 8},
      {"24-bit stride below 3 * width", false, false, 0, 4, 4, 11, 8, 8},
      {"24-bit null source", true, false, 0, 4, 4, 12, 8, 8},
  };
  const Bytes source(64, 7);
  for (Scaler scaler : kAllScalers)
    for (const Case& c : cases) {
      Bytes dst(frame_bytes(8, 8) + kGuardBytes, kGuard);
      EXPECT_EQ(kestrix::process_frame(scaler, c.hasAlpha, KESTRIX_FORMAT_I420, c.nullSrc ? nullptr : source.data(),
                                       c.srcW, c.srcH, c.srcStride, c.nullDst ? nullptr : dst.data(), c.dstW, c.dstH),
                -1)
          << name_of(scaler) << ": " << c.what;
      for (unsigned char b : dst) ASSERT_EQ(b, kGuard) << name_of(scaler) << ": " << c.what;
    }
  // The library still works afterwards.
  std::mt19937 rng(1);
  const Source s = random_source(rng, 6, 4, 4);
  for (Scaler scaler : kThreeByteScalers)
    EXPECT_EQ(process(scaler, s, KESTRIX_FORMAT_I420, 12, 8),
              reference(scaler, packed_bgr(s), KESTRIX_FORMAT_I420, 12, 8));
}

// Threads with frames of different sizes share the library, its cached buffers
// and the repack buffer; each still gets the frame it would get alone.
TEST_F(NamedScaler, ConcurrentCallersGetTheirOwnFrames) {
  std::mt19937 rng(17);
  const Source a = random_source(rng, 14, 10, 4, 4);
  const Source b = random_source(rng, 9, 7, 4);
  const Bytes expectedA = reference(Scaler::kBSpline, packed_bgr(a), KESTRIX_FORMAT_I420, 20, 16);
  const Bytes expectedB = reference(Scaler::kBilinear, packed_bgr(b), KESTRIX_FORMAT_I420, 12, 10);
  bool allEqual[2] = {true, true};
  auto run = [](const Source& s, Scaler scaler, int dstW, int dstH, const Bytes& expected, bool& equal) {
    for (int i = 0; i < 20; ++i) {
      Bytes dst(frame_bytes(dstW, dstH));
      equal = equal &&
              kestrix::process_frame(scaler, 1, KESTRIX_FORMAT_I420, s.bytes.data(), s.w, s.h, s.stride, dst.data(),
                                     dstW, dstH) == 1 &&
              dst == expected;
    }
  };
  std::thread first(run, std::cref(a), Scaler::kBSpline, 20, 16, std::cref(expectedA), std::ref(allEqual[0]));
  std::thread second(run, std::cref(b), Scaler::kBilinear, 12, 10, std::cref(expectedB), std::ref(allEqual[1]));
  first.join();
  second.join();
  EXPECT_TRUE(allEqual[0]);
  EXPECT_TRUE(allEqual[1]);
}

}  // namespace
