// The right-most columns of an enlarged frame. The bicubic scaler's taps there
// land past the row's pixels: in the source array's spare bytes when its pitch
// leaves room, and on its last byte when it does not. The spare bytes repeat
// the row's last pixel, so with room for two more pixels every channel reads
// its own value; without room the clamp reads whatever byte ends the row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/module/device_module.h"
#include "kestrix/runtime/cpu/cpu_device.h"
#include "kestrix/runtime/runtime.h"
#include "kestrix/videoScale.h"
#include "tests/support/bytes.h"

namespace {

using kestrix::testing::Bytes;

// These tests read the working image, which a fused frame leaves unwritten
// (it converts each band as it scales it), so frames run in order here, on a
// CPU device of their own whatever the library's default.
class RightEdge : public ::testing::Test {
 protected:
  void SetUp() override {
    cu_cleanup();
    device_.setFusedFrames(false);
    kestrix::runtime::install(&device_);
  }
  void TearDown() override {
    cu_cleanup();
    kestrix::runtime::install(nullptr);
  }
  kestrix::runtime::CpuDevice device_;
  kestrix::module::Registration registration_{device_};
};

// One frame through cu_processing, then the working image's first row, bytes
// 0 to 2 of each pixel as three rows: blue, green, red.
std::vector<Bytes> first_row_channels(int bpp, const Bytes& src, int srcW, int srcH, int stride, int dstW, int dstH) {
  Bytes out(static_cast<std::size_t>(dstW) * dstH * 3 / 2);
  EXPECT_EQ(cu_processing(bpp == 4, 0, src.data(), srcW, srcH, stride, out.data(), dstW, dstH, 0), 1);
  Bytes working(static_cast<std::size_t>(dstW) * 4);
  EXPECT_EQ(kestrix::runtime::current().memcpy(working.data(), kestrix::scaler_state().imgDstRGB, working.size(),
                                               kestrix::runtime::MemcpyKind::kDeviceToHost),
            kestrix::runtime::Status::kSuccess);
  std::vector<Bytes> channels(3, Bytes(static_cast<std::size_t>(dstW)));
  for (int x = 0; x < dstW; ++x)
    for (int k = 0; k < 3; ++k) channels[k][x] = working[static_cast<std::size_t>(x * 4 + k)];
  return channels;
}

// Rows of `pixel` repeated srcW times, `stride` apart; the caller's padding is
// 0xEE, which the library must never read.
Bytes rows_of(const Bytes& pixel, int srcW, int srcH, int stride) {
  Bytes src(static_cast<std::size_t>(stride) * srcH, 0xEE);
  for (int y = 0; y < srcH; ++y)
    for (int x = 0; x < srcW; ++x)
      for (std::size_t k = 0; k < pixel.size(); ++k) src[y * stride + x * pixel.size() + k] = pixel[k];
  return src;
}

struct EdgeCase {
  const char* name;
  Bytes pixel;
  int srcW, stride, dstW;
  Bytes blue, green, red;
};

const EdgeCase kCases[] = {
    // 32-bit, W = srcW * 4: taps past the row read byte 3 of the last pixel.
    {"bpp 4, no room", {100, 100, 100, 1}, 2, 8, 4, {106, 112, 106, 56}, {106, 112, 106, 56}, {106, 112, 106, 56}},
    // Room for one more pixel: the first tap past the row is right, the second
    // clamps onto the spare pixel's byte 3.
    {"bpp 4, room for one pixel",
     {100, 100, 100, 1},
     2,
     12,
     4,
     {106, 106, 106, 112},
     {106, 106, 106, 112},
     {106, 106, 106, 112}},
    // The furthest tap is byte 2 of the second spare pixel, so one byte short of
    // two whole pixels is room enough.
    {"bpp 4, room for two pixels but a byte",
     {100, 100, 100, 1},
     2,
     15,
     4,
     {106, 106, 106, 106},
     {106, 106, 106, 106},
     {106, 106, 106, 106}},
    {"bpp 4, room for two pixels",
     {100, 100, 100, 1},
     2,
     16,
     4,
     {106, 106, 106, 106},
     {106, 106, 106, 106},
     {106, 106, 106, 106}},
    // 24-bit, W = srcW * 3: every channel's taps past the row read byte 2 (red).
    {"bpp 3, no room",
     {10, 201, 201},
     4,
     12,
     16,
     {16, 16, 16, 16, 16, 16, 16, 16, 16, 8, 5, 6, 16, 60, 111, 162},
     {207, 217, 218, 214, 207, 207, 207, 207, 207, 207, 207, 207, 207, 207, 207, 207},
     {207, 217, 218, 214, 207, 207, 207, 207, 207, 207, 207, 207, 207, 207, 207, 207}},
    // With room, blue stays 16 to the edge; the left edge, clamped onto byte 0,
    // is unchanged.
    {"bpp 3, room for two pixels",
     {10, 201, 201},
     4,
     18,
     16,
     Bytes(16, 16),
     {207, 217, 218, 214, 207, 207, 207, 207, 207, 207, 207, 207, 207, 207, 207, 207},
     {207, 217, 218, 214, 207, 207, 207, 207, 207, 207, 207, 207, 207, 207, 207, 207}},
};

TEST_F(RightEdge, ExactBytesWithAndWithoutRoomPastTheRow) {
  for (const EdgeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const int bpp = static_cast<int>(c.pixel.size());
    for (int srcH : {1, 3}) {
      cu_cleanup();
      const Bytes src = rows_of(c.pixel, c.srcW, srcH, c.stride);
      // Twice: the first frame makes the array, the second reuses it.
      for (int frame = 0; frame < 2; ++frame) {
        const std::vector<Bytes> got = first_row_channels(bpp, src, c.srcW, srcH, c.stride, c.dstW, 2 * srcH);
        EXPECT_EQ(got[0], c.blue) << "srcH " << srcH << " frame " << frame;
        EXPECT_EQ(got[1], c.green) << "srcH " << srcH << " frame " << frame;
        EXPECT_EQ(got[2], c.red) << "srcH " << srcH << " frame " << frame;
      }
    }
  }
}

// The spare bytes are this frame's: after a frame of other pixels, and after a
// 32-bit frame of the same sizes whose rows filled the array, a 24-bit frame
// gives the bytes it gives on fresh buffers.
TEST_F(RightEdge, SpareBytesCarryNothingOverFromEarlierFrames) {
  const int srcW = 4, srcH = 2, stride = 24, dstW = 16, dstH = 4;
  const Bytes frame24 = rows_of({10, 201, 201}, srcW, srcH, stride);
  const std::vector<Bytes> fresh = first_row_channels(3, frame24, srcW, srcH, stride, dstW, dstH);
  EXPECT_EQ(fresh[0], Bytes(16, 16));
  for (const Bytes& earlier : {Bytes{90, 30, 250}, Bytes{255, 0, 128, 7}}) {
    cu_cleanup();
    first_row_channels(static_cast<int>(earlier.size()), rows_of(earlier, srcW, srcH, stride), srcW, srcH, stride, dstW,
                       dstH);
    EXPECT_EQ(first_row_channels(3, frame24, srcW, srcH, stride, dstW, dstH), fresh)
        << "after a " << earlier.size() * 8 << "-bit frame";
  }
}

}  // namespace
