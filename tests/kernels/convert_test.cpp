// The I420 and NV12 converters: plane layout byte by byte, the rounded-up
// chroma mean of a block, what they ignore, and odd sizes kept inside the
// frame and the working image.
// Each test runs on the kernel bodies and on the fast paths (EachImplementation).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kestrix/kernels/colour.h"
#include "tests/support/bytes.h"
#include "tests/support/kernel_harness.h"

namespace {

using kestrix::module::Kernel;
using kestrix::testing::Bytes;
using kestrix::testing::KernelHarness;
using namespace kestrix::kernels;

// Runs the two converters on small synthetic images and compares the resulting frames byte by
// byte. Tests fill a Working image through set(); convert() copies it into harness buffers,
// launches the kernel and returns the frame. Most expectations are built from at() and the scalar
// colour functions, so they pin layout and averaging, while BlockValues holds literal numbers.
// Frames start filled with kUnwritten, which gives the bytes a converter must leave alone a known
// value.
constexpr unsigned char kUnwritten = 0x77;
constexpr Kernel kConverters[] = {Kernel::kToYuv, Kernel::kToNv12};

const char* name_of(Kernel converter) { return kestrix::module::entry(converter).name; }

struct Rgb {
  int r, g, b;
};

// A working image of w x h pixels, rows `stride` bytes apart; padding bytes
// and alpha are given separately so tests can vary what must not matter.
struct Working {
  int w, h, stride;
  Bytes bytes;
  // The whole array starts as padding, pixels included, so a test must set() each pixel it relies
  // on. stride_ has to be at least 4 * w_ or the rows overlap, and h_ must not be negative, since
  // it is cast to an unsigned size.
  Working(int w_, int h_, int stride_, unsigned char padding = 0xEE)
      : w(w_),
        h(h_),
        stride(stride_),
        bytes(static_cast<std::size_t>(stride_) * static_cast<std::size_t>(h_), padding) {}
  void set(int x, int y, Rgb c, int alpha = 255) {
    // Pixels are stored blue, green, red, alpha, so the colours are in the reverse of the order in
    // Rgb; at() undoes this. Neither method checks x and y.
    unsigned char* p = &bytes[static_cast<std::size_t>(y * stride + x * 4)];
    p[0] = static_cast<unsigned char>(c.b);
    p[1] = static_cast<unsigned char>(c.g);
    p[2] = static_cast<unsigned char>(c.r);
    p[3] = static_cast<unsigned char>(alpha);
  }
  Rgb at(int x, int y) const {
    const unsigned char* p = &bytes[static_cast<std::size_t>(y * stride + x * 4)];
    return {p[2], p[1], p[0]};
  }
};

// Each channel varies at its own rate, which helps to expose swapped pixels or channels: (0,0)
// gives 0, 5, 200, (1,0) gives 53, 34, 200 and (1,1) gives 70, 105, 213.
Rgb pattern(int x, int y) { return {(x * 53 + y * 17) % 256, (x * 29 + y * 71 + 5) % 256, (x * y * 13 + 200) % 256}; }

Working patterned(int w, int h, int stride) {
  Working img(w, h, stride);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.set(x, y, pattern(x, y));
  return img;
}

// Runs a converter; the frame is (w * h * 3) / 2 bytes and starts unwritten.
// `tail` fills the bytes after the working image, which must never be read.
Bytes convert(Kernel kernel, const Working& img, unsigned char tail = 0xA5) {
  KernelHarness k;
  // The 64 extra bytes sit directly behind the image, so a read just past its end picks up `tail`.
  // Converting one image with two tail values shows whether such a read reaches the frame.
  unsigned char* rgb = k.buffer(img.bytes.size() + 64);
  std::memcpy(rgb, img.bytes.data(), img.bytes.size());
  std::memset(rgb + img.bytes.size(), tail, 64);
  const long long wh = static_cast<long long>(img.w) * img.h;
  // The division comes last, so an odd area drops the half byte: 4 x 2 gives 12 bytes, 3 x 3 gives
  // 27 / 2 = 13.
  const std::size_t frameBytes = wh > 0 ? static_cast<std::size_t>(wh * 3 / 2) : 0;
  unsigned char* yuv = k.buffer(frameBytes, kUnwritten);
  const kestrix::runtime::Index3 grid{static_cast<unsigned>(img.w > 0 ? blocks_for(img.w) : 1),
                                      static_cast<unsigned>(img.h > 0 ? blocks_for(img.h) : 1), 1};
  EXPECT_TRUE(k.launch_converter(kernel, grid, KernelHarness::kBlock, rgb, img.w, img.h, img.stride, yuv));
  EXPECT_TRUE(k.guards_intact()) << name_of(kernel) << " " << img.w << "x" << img.h;
  return Bytes(yuv, yuv + frameBytes);
}

int y_of(Rgb c) {
  return cuda_rgb_to_y(static_cast<unsigned char>(c.r), static_cast<unsigned char>(c.g),
                       static_cast<unsigned char>(c.b));
}
int u_of(Rgb c) {
  return cuda_rgb_to_u(static_cast<unsigned char>(c.r), static_cast<unsigned char>(c.g),
                       static_cast<unsigned char>(c.b));
}
int v_of(Rgb c) {
  return cuda_rgb_to_v(static_cast<unsigned char>(c.r), static_cast<unsigned char>(c.g),
                       static_cast<unsigned char>(c.b));
}
// Rounded-up means of the block at (x, y).
int block_u(const Working& img, int x, int y) {
  // Adding 3 before dividing by 4 rounds up: U values 128, 128, 128 and 129 sum to 513, and 516 /
  // 4 is 129, where rounding to nearest would give 128. Column x + 1 and row y + 1 must lie inside
  // the image.
  return (u_of(img.at(x, y)) + u_of(img.at(x + 1, y)) + u_of(img.at(x, y + 1)) + u_of(img.at(x + 1, y + 1)) + 3) / 4;
}
int block_v(const Working& img, int x, int y) {
  return (v_of(img.at(x, y)) + v_of(img.at(x + 1, y)) + v_of(img.at(x, y + 1)) + v_of(img.at(x + 1, y + 1)) + 3) / 4;
}

KX_EACH_IMPLEMENTATION(Convert);

TEST_P(Convert, I420FourByTwo) {
  const Working img = patterned(4, 2, 16);
  const Bytes f = convert(Kernel::kToYuv, img);
  // Eight Y bytes in row order, then two U bytes, one per block, then two V bytes.
  ASSERT_EQ(f.size(), 12u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f[i], y_of(img.at(i % 4, i / 4))) << i;
  EXPECT_EQ(f[8], block_u(img, 0, 0));
  EXPECT_EQ(f[9], block_u(img, 2, 0));
  EXPECT_EQ(f[10], block_v(img, 0, 0));
  EXPECT_EQ(f[11], block_v(img, 2, 0));
}

TEST_P(Convert, I420FourByFour) {
  const Working img = patterned(4, 4, 16);
  const Bytes f = convert(Kernel::kToYuv, img);
  ASSERT_EQ(f.size(), 24u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f[i], y_of(img.at(i % 4, i / 4))) << i;
  // Blocks in the order of the chroma planes, left to right and then down, so block b has its U at
  // 16 + b and its V at 20 + b.
  const int blocks[4][2] = {{0, 0}, {2, 0}, {0, 2}, {2, 2}};
  for (int b = 0; b < 4; ++b) {
    EXPECT_EQ(f[16 + b], block_u(img, blocks[b][0], blocks[b][1])) << b;
    EXPECT_EQ(f[20 + b], block_v(img, blocks[b][0], blocks[b][1])) << b;
  }
}

TEST_P(Convert, Nv12FourByTwo) {
  const Working img = patterned(4, 2, 16);
  const Bytes f = convert(Kernel::kToNv12, img);
  ASSERT_EQ(f.size(), 12u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f[i], y_of(img.at(i % 4, i / 4))) << i;
  // NV12 stores a block's V right after its U, so the second block's pair starts at 10.
  EXPECT_EQ(f[8], block_u(img, 0, 0));
  EXPECT_EQ(f[9], block_v(img, 0, 0));
  EXPECT_EQ(f[10], block_u(img, 2, 0));
  EXPECT_EQ(f[11], block_v(img, 2, 0));
}

TEST_P(Convert, Nv12TwoByFour) {
  const Working img = patterned(2, 4, 8);
  const Bytes f = convert(Kernel::kToNv12, img);
  ASSERT_EQ(f.size(), 12u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f[i], y_of(img.at(i % 2, i / 2))) << i;
  EXPECT_EQ(f[8], block_u(img, 0, 0));
  EXPECT_EQ(f[9], block_v(img, 0, 0));
  // A chroma row is as wide as the image, here 2 bytes or one pair, so the lower block's pair
  // begins at 8 + 2 = 10.
  EXPECT_EQ(f[10], block_u(img, 0, 2));
  EXPECT_EQ(f[11], block_v(img, 0, 2));
}

// One 2 x 2 block; expected Y in pixel order, then the block's U and V, for
// both layouts (I420 puts U at 4 and V at 5 as well for a 2 x 2 frame).
TEST_P(Convert, BlockValues) {
  struct Case {
    const char* name;
    Rgb px[4];  // (0,0), (1,0), (0,1), (1,1)
    int y[4], u, v;
  } cases[] = {
      {"black", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {16, 16, 16, 16}, 128, 128},
      {"white", {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}}, {235, 235, 235, 235}, 128, 127},
      {"black white red blue", {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}}, {16, 235, 62, 31}, 150, 153},
      {"three black and (0,0,3)", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 3}}, {16, 16, 16, 16}, 129, 128},
  };
  // In the mixed block the V values are 128, 127, 239 and 117; they sum to 611, and (611 + 3) / 4
  // gives 153.
  for (const Case& c : cases) {
    Working img(2, 2, 8);
    for (int i = 0; i < 4; ++i) img.set(i % 2, i / 2, c.px[i]);
    for (const Kernel kernel : kConverters) {
      const Bytes f = convert(kernel, img);
      const Bytes expected = {static_cast<unsigned char>(c.y[0]), static_cast<unsigned char>(c.y[1]),
                              static_cast<unsigned char>(c.y[2]), static_cast<unsigned char>(c.y[3]),
                              static_cast<unsigned char>(c.u),    static_cast<unsigned char>(c.v)};
      EXPECT_EQ(f, expected) << c.name << " " << name_of(kernel);
    }
  }
}

TEST_P(Convert, AlphaAndRowPaddingHaveNoEffect) {
  for (const Kernel kernel : kConverters) {
    const Bytes tight = convert(kernel, patterned(6, 4, 24));
    // Six pixels take 24 bytes, so a stride of 40 leaves 16 padding bytes per row, 0x00 in one
    // image and 0xFF in the other. The colours equal those of the tight image, whose alpha is 255
    // throughout.
    Working padded(6, 4, 40, 0x00);
    Working otherPadding(6, 4, 40, 0xFF);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) {
        padded.set(x, y, pattern(x, y), (x * 41 + y) % 256);
        otherPadding.set(x, y, pattern(x, y), 0);
      }
    EXPECT_EQ(convert(kernel, padded), tight) << name_of(kernel);
    EXPECT_EQ(convert(kernel, otherPadding), tight) << name_of(kernel);
  }
}

// The frame expected for odd or even sizes: luma everywhere, chroma only for
// complete blocks, in (w / 2) x (h / 2) planes (I420) or h / 2 rows of w bytes
// (NV12); every other byte untouched.
Bytes expected_frame(const Working& img, bool nv12) {
  const int w = img.w, h = img.h;
  Bytes f(static_cast<std::size_t>(w * h * 3 / 2), kUnwritten);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f[static_cast<std::size_t>(y * w + x)] = static_cast<unsigned char>(y_of(img.at(x, y)));
  // Halving rounds down, so an odd last column or row gets luma but no chroma, and block_u and
  // block_v stay inside the image.
  for (int by = 0; by < h / 2; ++by)
    for (int bx = 0; bx < w / 2; ++bx) {
      const auto u = static_cast<unsigned char>(block_u(img, 2 * bx, 2 * by));
      const auto v = static_cast<unsigned char>(block_v(img, 2 * bx, 2 * by));
      if (nv12) {
        f[static_cast<std::size_t>(w * h + by * w + 2 * bx)] = u;
        f[static_cast<std::size_t>(w * h + by * w + 2 * bx + 1)] = v;
      } else {
        f[static_cast<std::size_t>(w * h + by * (w / 2) + bx)] = u;
        // The V offset is rounded down from 5/4 of the area and can lie beyond the end of the U
        // plane: a 3 x 3 frame of 13 bytes has U at 9 and V at 45 / 4 = 11, which leaves bytes 10
        // and 12 untouched.
        f[static_cast<std::size_t>(5 * w * h / 4 + by * (w / 2) + bx)] = v;
      }
    }
  return f;
}

TEST_P(Convert, AnySizeStaysInsideFrameAndImage) {
  for (int w : {1, 2, 3, 5, 15, 16, 17, 33}) {
    for (int h : {1, 2, 3, 7, 16, 17}) {
      // Without row padding, the byte after the last pixel is already a tail byte, so a read past
      // the end of the last row lands there.
      const Working img = patterned(w, h, w * 4);
      for (bool nv12 : {false, true}) {
        const Kernel kernel = nv12 ? Kernel::kToNv12 : Kernel::kToYuv;
        const Bytes f = convert(kernel, img, 0x00);  // convert() checks the frame's guards
        ASSERT_EQ(f, expected_frame(img, nv12)) << name_of(kernel) << " " << w << "x" << h;
        // Bytes after the working image must not be read.
        ASSERT_EQ(convert(kernel, img, 0xFF), f) << name_of(kernel) << " " << w << "x" << h;
      }
    }
  }
}

TEST_P(Convert, EmptyOrNegativeSizesWriteNothing) {
  struct Case {
    int w, h;
  } cases[] = {{0, 4}, {4, 0}, {-4, 4}, {4, -4}};
  for (const Case& c : cases) {
    for (const Kernel kernel : kConverters) {
      KernelHarness k;
      // These sizes can't go through Working and convert(), which derive their allocations from w
      // and h. The buffers are sized for the magnitudes instead: 64 bytes hold 4 x 4 pixels at
      // stride 16, and 48 is twice a 4 x 4 frame.
      unsigned char* rgb = k.buffer(64, 0x10);
      unsigned char* yuv = k.buffer(48, kUnwritten);
      EXPECT_TRUE(
          k.launch_converter(kernel, kestrix::runtime::Index3{1, 1, 1}, KernelHarness::kBlock, rgb, c.w, c.h, 16, yuv));
      for (int i = 0; i < 48; ++i) ASSERT_EQ(yuv[i], kUnwritten) << name_of(kernel) << " " << c.w << "x" << c.h;
      EXPECT_TRUE(k.guards_intact());
    }
  }
}

TEST_P(Convert, I420AndNv12CarryTheSameSamples) {
  const Working img = patterned(34, 18, 34 * 4);
  const Bytes i420 = convert(Kernel::kToYuv, img);
  const Bytes nv12 = convert(Kernel::kToNv12, img);
  const int w = 34, h = 18;
  EXPECT_EQ(0, std::memcmp(i420.data(), nv12.data(), static_cast<std::size_t>(w * h)));
  // With 612 pixels, U starts at 612 and the I420 V plane at 765. Block (1, 1) has its U at 630 in
  // I420 and 648 in NV12, and its V at 783 and 649.
  for (int by = 0; by < h / 2; ++by)
    for (int bx = 0; bx < w / 2; ++bx) {
      ASSERT_EQ(i420[static_cast<std::size_t>(w * h + by * (w / 2) + bx)],
                nv12[static_cast<std::size_t>(w * h + by * w + 2 * bx)]);
      ASSERT_EQ(i420[static_cast<std::size_t>(5 * w * h / 4 + by * (w / 2) + bx)],
                nv12[static_cast<std::size_t>(w * h + by * w + 2 * bx + 1)]);
    }
}

}  // namespace
