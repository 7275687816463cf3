// The in-place bottom-up flip of I420 and NV12 frames, plane by plane.
#include "kestrix/output_frame.h"
#include "kestrix/runtime/frame_planes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/support/bytes.h"

namespace {

using kestrix::flip_frame;
using kestrix::FrameLayout;
using kestrix::testing::Bytes;

constexpr std::size_t kGuardBytes = 32;
constexpr unsigned char kGuard = 0xA5;

// A w x h frame of (w * h * 3) / 2 bytes numbered 0, 1, 2, ... (mod 251),
// followed by guard bytes.
Bytes numbered_frame(int w, int h) {
  const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3 / 2;
  Bytes f(bytes + kGuardBytes, kGuard);
  for (std::size_t i = 0; i < bytes; ++i) f[i] = static_cast<unsigned char>(i % 251);
  return f;
}

// Reverses the `rows` rows of `rowBytes` bytes at `offset`.
void reverse_rows(Bytes& f, std::size_t offset, std::size_t rowBytes, std::size_t rows) {
  for (std::size_t i = 0; i < rows / 2; ++i)
    std::swap_ranges(f.begin() + static_cast<long>(offset + i * rowBytes),
                     f.begin() + static_cast<long>(offset + (i + 1) * rowBytes),
                     f.begin() + static_cast<long>(offset + (rows - 1 - i) * rowBytes));
}

Bytes reference_flip(Bytes f, int w, int h, FrameLayout layout) {
  const std::size_t W = static_cast<std::size_t>(w), H = static_cast<std::size_t>(h);
  reverse_rows(f, 0, W, H);
  if (layout == FrameLayout::kNv12) {
    reverse_rows(f, W * H, W, H / 2);
  } else {
    reverse_rows(f, W * H, W / 2, H / 2);
    reverse_rows(f, 5 * W * H / 4, W / 2, H / 2);
  }
  return f;
}

Bytes flipped(Bytes f, int w, int h, FrameLayout layout) {
  flip_frame(w, f.data(), h, layout);
  return f;
}

TEST(Flip, SingleRowIsUnchanged) {
  for (FrameLayout layout : {FrameLayout::kI420, FrameLayout::kNv12}) {
    const Bytes f = numbered_frame(4, 1);
    EXPECT_EQ(flipped(f, 4, 1, layout), f);
  }
}

TEST(Flip, TwoRowsSwapLumaOnly) {
  // 4 x 2: Y rows swap; I420 U and V are one row of 2 bytes each, NV12 UV one
  // row of 4 bytes, and stay.
  const Bytes f = numbered_frame(4, 2);
  const Bytes expected = {4, 5, 6, 7, 0, 1, 2, 3, 8, 9, 10, 11};
  for (FrameLayout layout : {FrameLayout::kI420, FrameLayout::kNv12}) {
    const Bytes out = flipped(f, 4, 2, layout);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), expected);
    EXPECT_TRUE(std::all_of(out.begin() + 12, out.end(), [](unsigned char b) { return b == kGuard; }));
  }
}

TEST(Flip, I420FourBySix) {
  // Y rows 0<->5, 1<->4, 2<->3; U and V are 3 rows of 2: 0<->2, 1 stays.
  const Bytes out = flipped(numbered_frame(4, 6), 4, 6, FrameLayout::kI420);
  const Bytes expected = {
      20, 21, 22, 23, 16, 17, 18, 19, 12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3,  // Y
      28, 29, 26, 27, 24, 25,                                                                // U
      34, 35, 32, 33, 30, 31,                                                                // V
  };
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 36), expected);
}

TEST(Flip, Nv12FourByFour) {
  // Y rows 0<->3, 1<->2; UV rows 0<->1, each pair keeping its order.
  const Bytes out = flipped(numbered_frame(4, 4), 4, 4, FrameLayout::kNv12);
  const Bytes expected = {12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 20, 21, 22, 23, 16, 17, 18, 19};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 24), expected);
}

TEST(Flip, MatchesPlaneReversalAndTwiceRestores) {
  for (int w : {1, 2, 3, 4, 5, 7, 16, 33}) {
    for (int h : {1, 2, 3, 4, 5, 6, 7, 8, 9, 17}) {
      for (FrameLayout layout : {FrameLayout::kI420, FrameLayout::kNv12}) {
        const Bytes f = numbered_frame(w, h);
        const Bytes once = flipped(f, w, h, layout);
        ASSERT_EQ(once, reference_flip(f, w, h, layout)) << w << "x" << h;  // guards included
        ASSERT_EQ(flipped(once, w, h, layout), f) << w << "x" << h;
      }
    }
  }
}

TEST(Flip, RowsWiderThanTheTemporary) {
  // 9000 bytes of luma and NV12 chroma per row, 4500 of I420 chroma: all wider
  // than the 4096-byte temporary.
  struct Case {
    int w, h;
  } cases[] = {{9000, 4}, {8193, 5}, {4097, 2}};
  for (const Case& c : cases) {
    for (FrameLayout layout : {FrameLayout::kI420, FrameLayout::kNv12}) {
      const Bytes f = numbered_frame(c.w, c.h);
      ASSERT_EQ(flipped(f, c.w, c.h, layout), reference_flip(f, c.w, c.h, layout)) << c.w << "x" << c.h;
    }
  }
}

// The copy that reverses the rows on the way (the copy back of a bottom-up
// frame) gives what a plain copy and the in-place flip give, whole, shared
// out in runs of rows in any order, and byte by byte through flipped_offset.
TEST(Flip, ReversingCopyEqualsCopyThenFlip) {
  using kestrix::runtime::FramePlanes;
  for (int w : {1, 2, 3, 5, 16, 33, 4500}) {
    for (int h : {1, 2, 3, 4, 7, 17}) {
      for (FrameLayout layout : {FrameLayout::kI420, FrameLayout::kNv12}) {
        const FramePlanes planes{w, h, layout == FrameLayout::kNv12};
        const Bytes f = numbered_frame(w, h);
        const std::size_t bytes = f.size() - kGuardBytes;
        const Bytes expected = reference_flip(f, w, h, layout);
        ASSERT_LE(kestrix::runtime::planes_end(planes), bytes) << w << "x" << h;

        Bytes whole(f.size(), kGuard);
        kestrix::runtime::copy_flipped(whole.data(), f.data(), bytes, planes);
        ASSERT_EQ(whole, expected) << w << "x" << h << " nv12 " << planes.nv12;

        // Runs of 3 rows, last first: each row lands once, wherever the run falls.
        Bytes pieces(f.size(), kGuard);
        const std::size_t rows = kestrix::runtime::flipped_rows(planes);
        for (std::size_t end = rows; end > 0;) {
          const std::size_t begin = end >= 3 ? end - 3 : 0;
          kestrix::runtime::copy_flipped_rows(pieces.data(), f.data(), bytes, planes, begin, end);
          end = begin;
        }
        ASSERT_EQ(pieces, expected) << w << "x" << h << " nv12 " << planes.nv12;

        Bytes single(f.size(), kGuard);
        for (std::size_t i = 0; i < bytes; ++i) single[kestrix::runtime::flipped_offset(planes, i)] = f[i];
        ASSERT_EQ(single, expected) << w << "x" << h << " nv12 " << planes.nv12;
      }
    }
  }
}

TEST(Flip, LayoutFromOutputFormat) {
  EXPECT_EQ(kestrix::layout_for(11), FrameLayout::kNv12);
  for (int code : {0, 10, 12, -11}) EXPECT_EQ(kestrix::layout_for(code), FrameLayout::kI420) << code;
}

}  // namespace
