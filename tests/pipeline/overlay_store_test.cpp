// The overlay store behind cu_set_alpha and cu_set_alpha_flag: argument
// checks, what is kept on refusal, 32-bit size overflow, and faults of the
// device copy, which must leave no buffer and no blending behind.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kestrix/videoScale.h"
#include "tests/support/bytes.h"
#include "tests/support/test_device.h"

namespace {

using kestrix::testing::Bytes;
using kestrix::testing::Op;
using kestrix::testing::ScopedTestDevice;

videoScale& state() { return kestrix::scaler_state(); }

struct Stored {
  const unsigned char* picture;
  int aW, aH, aStride;
  bool operator==(const Stored&) const = default;
};

Stored stored() { return {state().imgAlpha, state().aW, state().aH, state().aStride}; }

Bytes picture(int rows, int stride) {
  Bytes p(static_cast<std::size_t>(rows * stride));
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i * 13 + 1);
  return p;
}

// The device copy of the stored picture.
Bytes device_copy(ScopedTestDevice& dev, std::size_t bytes) {
  Bytes out(bytes);
  EXPECT_EQ(dev->inner().memcpy(out.data(), state().imgAlpha, bytes, kestrix::runtime::MemcpyKind::kDeviceToHost),
            kestrix::runtime::Status::kSuccess);
  return out;
}

class OverlayStore : public ::testing::Test {
 protected:
  void SetUp() override { cu_set_alpha_flag(0); }
  void TearDown() override { cu_set_alpha_flag(0); }
  ScopedTestDevice dev_;
};

TEST_F(OverlayStore, AcceptedShapes) {
  struct Case {
    int aW, aH, aStride;
  } cases[] = {{10, 5, 40}, {10, 5, 48}, {10, -50, 40}, {1, 1, 4}, {3, 2, 13}};
  for (const Case& c : cases) {
    const int rows = c.aH < 0 ? -c.aH : c.aH;
    const Bytes p = picture(rows, c.aStride);
    dev_->clearCalls();
    ASSERT_EQ(cu_set_alpha(p.data(), c.aW, c.aH, c.aStride), 1) << c.aW << "," << c.aH << "," << c.aStride;
    EXPECT_EQ(state().aW, c.aW);
    EXPECT_EQ(state().aH, c.aH);  // sign kept
    EXPECT_EQ(state().aStride, c.aStride);
    ASSERT_NE(state().imgAlpha, nullptr);
    // |aH| * aStride bytes, padding of each row included.
    ASSERT_EQ(dev_->count(Op::kMalloc), 1);
    for (const kestrix::testing::Call& call : dev_->calls())
      if (call.op == Op::kMalloc) {
        EXPECT_EQ(call.bytes, p.size());
      }
    EXPECT_EQ(device_copy(dev_, p.size()), p);
  }
}

TEST_F(OverlayStore, RefusedArgumentsKeepThePreviousPicture) {
  const Bytes p = picture(5, 40);
  ASSERT_EQ(cu_set_alpha(p.data(), 10, 5, 40), 1);
  const Stored before = stored();
  const std::size_t live = dev_->liveAllocations();
  struct Case {
    const char* why;
    const unsigned char* picture;
    int aW, aH, aStride;
  } cases[] = {
      {"null picture", nullptr, 10, 5, 40},
      {"zero width", p.data(), 0, 5, 40},
      {"negative width", p.data(), -4, 5, 40},
      {"zero height", p.data(), 10, 0, 40},
      {"stride one short of a row", p.data(), 10, 5, 39},
      {"negative stride", p.data(), 10, 5, -40},
      {"height with no magnitude", p.data(), 10, INT_MIN, 40},
      // Products that leave 32 bits: wrapped, they would pass the stride test
      // or size a buffer far smaller than the blend reads.
      {"aW * 4 wraps negative", p.data(), 0x20000000, 1, 16},
      {"aW * 4 wraps to 4", p.data(), 0x40000001, 1, 4},
      {"aW * 4 past INT_MAX", p.data(), 0x30000000, 1, INT_MAX},
      {"|aH| * aStride wraps to 0", p.data(), 1, 0x40000000, 4},
      {"|aH| * aStride wraps, negative aH", p.data(), 1, -0x40000000, 4},
      {"|aH| * aStride past INT_MAX", p.data(), 4, 3, 0x40000000},
  };
  for (const Case& c : cases) {
    dev_->clearCalls();
    EXPECT_EQ(cu_set_alpha(c.picture, c.aW, c.aH, c.aStride), 0) << c.why;
    EXPECT_EQ(stored(), before) << c.why;
    EXPECT_EQ(dev_->trace(), "") << c.why;  // no device work at all
    EXPECT_EQ(dev_->liveAllocations(), live) << c.why;
  }
  EXPECT_EQ(device_copy(dev_, p.size()), p);
}

TEST_F(OverlayStore, FlagIsStoredAsZeroOrOne) {
  const Bytes p = picture(2, 8);
  ASSERT_EQ(cu_set_alpha(p.data(), 2, 2, 8), 1);
  const Stored before = stored();
  for (int flag : {5, -3, 1, INT_MIN}) {
    cu_set_alpha_flag(flag);
    EXPECT_EQ(state().alphaFlag, 1) << flag;
  }
  cu_set_alpha_flag(0);
  EXPECT_EQ(state().alphaFlag, 0);
  EXPECT_EQ(stored(), before);  // switching off frees nothing
}

// A small frame through the pipeline; the trace tells whether the blend ran.
struct FrameRun {
  Bytes output;
  bool blended;
};

FrameRun run_frame(ScopedTestDevice& dev) {
  Bytes src(8 * 8 * 4, 90);
  Bytes dst(8 * 8 * 3 / 2, 0);
  dev->clearCalls();
  EXPECT_EQ(cu_processing(1, 0, src.data(), 8, 8, 32, dst.data(), 8, 8, 0), 1);
  return {dst, dev->trace().find("cuda_img_alpha") != std::string::npos};
}

TEST_F(OverlayStore, FailedCopyLeavesNoPictureAndNoBlending) {
  const Op failing[] = {Op::kMalloc, Op::kMemset, Op::kMemcpy};
  for (Op op : failing) {
    const Bytes first = picture(4, 16);
    ASSERT_EQ(cu_set_alpha(first.data(), 4, 4, 16), 1);
    cu_set_alpha_flag(0);
    const FrameRun plain = run_frame(dev_);
    cu_set_alpha_flag(1);
    ASSERT_TRUE(run_frame(dev_).blended);
    const std::size_t live = dev_->liveAllocations();

    const Bytes second(6 * 24, 255);
    dev_->failNth(op, 1);
    EXPECT_EQ(cu_set_alpha(second.data(), 6, 6, 24), 0) << kestrix::testing::op_name(op);
    // The old picture is gone and the new buffer was not kept.
    EXPECT_EQ(state().imgAlpha, nullptr) << kestrix::testing::op_name(op);
    EXPECT_EQ(dev_->liveAllocations(), live - 1) << kestrix::testing::op_name(op);
    EXPECT_EQ(state().aW, 4);  // the recorded sizes stay those of the previous picture
    EXPECT_EQ(state().aH, 4);
    EXPECT_EQ(state().aStride, 16);

    const FrameRun after = run_frame(dev_);
    EXPECT_FALSE(after.blended) << kestrix::testing::op_name(op);
    EXPECT_EQ(after.output, plain.output) << kestrix::testing::op_name(op);

    // The next good picture blends again.
    ASSERT_EQ(cu_set_alpha(second.data(), 6, 6, 24), 1);
    EXPECT_TRUE(run_frame(dev_).blended);
  }
}

TEST_F(OverlayStore, CleanupKeepsTheFlagButDropsThePicture) {
  const Bytes p = picture(3, 12);
  ASSERT_EQ(cu_set_alpha(p.data(), 3, 3, 12), 1);
  cu_set_alpha_flag(1);
  ASSERT_TRUE(run_frame(dev_).blended);
  cu_cleanup();
  EXPECT_EQ(state().alphaFlag, 1);
  EXPECT_EQ(state().imgAlpha, nullptr);
  EXPECT_FALSE(run_frame(dev_).blended);
  ASSERT_EQ(cu_set_alpha(p.data(), 3, 3, 12), 1);
  EXPECT_TRUE(run_frame(dev_).blended);
}

TEST_F(OverlayStore, ReplacingFreesThePreviousPicture) {
  const std::size_t live = dev_->liveAllocations();
  for (int i = 0; i < 5; ++i) {
    const Bytes p = picture(2 + i, 8 + 4 * i);
    ASSERT_EQ(cu_set_alpha(p.data(), 2, 2 + i, 8 + 4 * i), 1);
    EXPECT_EQ(dev_->liveAllocations(), live + 1);
  }
}

}  // namespace
