// The fused frame kernel run on the host against the three kernels it stands
// for (scale, overlay blend, convert), run in order over their whole grids:
// both scalers, both formats, overlays of both row orders partly outside the
// frame, odd sizes, padded rows, and bands of every shape. Output buffers
// start as guard bytes, so a byte either path writes and the other does not
// shows as a difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kestrix/kernels/blend.h"
#include "kestrix/kernels/convert.h"
#include "kestrix/kernels/fused_frame.h"
#include "kestrix/kernels/scale_area.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "tests/support/bytes.h"

namespace {

using namespace kestrix::kernels;
using kestrix::testing::Bytes;

constexpr unsigned char kGuard = 0xA5;

// The source array as the pipeline fills it: rows `stride` bytes wide, the
// bytes past the pixels repeating the row's last pixel.
struct Source {
  int w, h, bpp, stride;
  Bytes bytes;
  TextureView view() const { return TextureView{bytes.data(), stride, h, stride}; }
};

Source make_source(int w, int h, int bpp, int pad, std::mt19937& rng) {
  Source s{w, h, bpp, w * bpp + pad, {}};
  s.bytes.resize(static_cast<std::size_t>(s.stride) * h);
  for (int y = 0; y < h; ++y) {
    unsigned char* row = s.bytes.data() + static_cast<std::size_t>(y) * s.stride;
    for (int i = 0; i < w * bpp; ++i) row[i] = static_cast<unsigned char>(rng());
    for (int i = w * bpp; i < s.stride; ++i) row[i] = row[(w - 1) * bpp + (i - w * bpp) % bpp];
  }
  return s;
}

struct Overlay {
  int aW = 0, aH = 0, aStride = 0;
  Bytes bytes;
};

Overlay make_overlay(int aW, int aH, int pad, std::mt19937& rng) {
  Overlay o{aW, aH, aW * 4 + pad, {}};
  o.bytes.resize(static_cast<std::size_t>(o.aStride) * std::abs(aH));
  for (unsigned char& b : o.bytes) b = static_cast<unsigned char>(rng());
  return o;
}

template <class Body>
void run_grid(Index3 grid, Index3 block, const TextureView& texture, Body body) {
  for (unsigned by = 0; by < grid.y; ++by)
    for (unsigned bx = 0; bx < grid.x; ++bx)
      for (unsigned ty = 0; ty < block.y; ++ty)
        for (unsigned tx = 0; tx < block.x; ++tx) body(HostThread{{bx, by, 0}, {tx, ty, 0}, &texture});
}

struct Frame {
  int dstW, dstH, scaler, format;
};

float ratio(int a, int b) { return static_cast<float>(a) / static_cast<float>(b); }

FusedFrameParams params_for(const Source& s, const Frame& f, const Overlay* o, unsigned char* out) {
  FusedFrameParams p{};
  p.srcW = s.w;
  p.srcH = s.h;
  p.bpp = s.bpp;
  p.scaler = f.scaler;
  p.fx = ratio(s.w, f.dstW);
  p.fy = ratio(s.h, f.dstH);
  p.dstW = f.dstW;
  p.dstH = f.dstH;
  p.format = f.format;
  p.out = out;
  if (o != nullptr) {
    p.alpha = o->bytes.data();
    p.aW = o->aW;
    p.aH = o->aH;
    p.aStride = o->aStride;
  }
  return p;
}

std::size_t frame_bytes(const Frame& f) { return static_cast<std::size_t>(f.dstW) * f.dstH * 3 / 2; }

// The pipeline's three launches, in order, over a working image.
Bytes in_order(const Source& s, const Frame& f, const Overlay* o) {
  const TextureView tex = s.view();
  const int stride = f.dstW * 4;
  Bytes working(static_cast<std::size_t>(stride) * f.dstH, 0);
  Bytes out(frame_bytes(f), kGuard);
  const Index3 grid{static_cast<unsigned>(blocks_for(f.dstW)), static_cast<unsigned>(blocks_for(f.dstH)), 1};
  run_grid(grid, kPixelBlock, tex, [&](const HostThread& t) {
    if (f.scaler == kFusedArea) {
      cuda_img_scale_area(t, s.w, s.h, working.data(), f.dstW, f.dstH, stride, ratio(s.w, f.dstW), ratio(s.h, f.dstH),
                          s.bpp);
    } else if (f.scaler == kFusedTrueCubic) {
      kestrix_scale_true_cubic(t, s.w, s.h, working.data(), f.dstW, f.dstH, stride, s.bpp);
    } else {
      cuda_img_scale_bicubic(t, s.w, s.h, working.data(), f.dstW, f.dstH, stride, s.bpp);
    }
  });
  if (o != nullptr) {
    Bytes overlay = o->bytes;
    const Index3 ogrid{static_cast<unsigned>(o->aW), static_cast<unsigned>(std::abs(o->aH)), 1};
    run_grid(ogrid, Index3{1, 1, 1}, tex, [&](const HostThread& t) {
      cuda_img_alpha(t, working.data(), f.dstW, f.dstH, stride, overlay.data(), o->aW, o->aH, o->aStride);
    });
  }
  run_grid(grid, kPixelBlock, tex, [&](const HostThread& t) {
    if (f.format == kFusedNv12) {
      cuda_img_to_nv12(t, working.data(), f.dstW, f.dstH, stride, out.data());
    } else {
      cuda_img_to_yuv(t, working.data(), f.dstW, f.dstH, stride, out.data());
    }
  });
  return out;
}

struct Tables {
  Bytes columns, rows;
  explicit Tables(FusedFrameParams& p) : columns(fused_column_table_bytes(p)), rows(fused_row_table_bytes(p)) {
    build_fused_tables(p, columns.data(), rows.data());
    p.columns = columns.data();
    p.rows = rows.data();
  }
};

void run_band(const FusedFrameParams& p, const TextureView& tex, int b0, int b1) {
  run_grid(fused_grid(p, b0, b1), kPixelBlock, tex, [&](const HostThread& t) { kestrix_fused_frame(t, &p, b0, b1); });
}

// Band edges: the whole frame, every block row alone, and uneven runs.
std::vector<std::vector<int>> band_edges(int blockRows) {
  std::vector<std::vector<int>> out{{0, blockRows}};
  std::vector<int> single, uneven{0};
  for (int b = 0; b <= blockRows; ++b) single.push_back(b);
  out.push_back(single);
  for (int step = 0; uneven.back() < blockRows; ++step) {
    uneven.push_back(std::min(blockRows, uneven.back() + 1 + step % 3 * 2));
  }
  out.push_back(uneven);
  return out;
}

struct Size {
  int srcW, srcH, dstW, dstH;
};

// Ratios above, at and below 1 on each axis, odd and even sizes, block edges.
const Size kSizes[] = {
    {1, 1, 1, 1},  {2, 2, 2, 2},     {3, 5, 3, 5},     {5, 3, 3, 5},     {3, 5, 17, 9},
    {17, 9, 3, 5}, {40, 20, 33, 31}, {33, 31, 64, 17}, {64, 48, 33, 31}, {7, 3, 1, 1},
    {1, 1, 2, 3},  {31, 33, 16, 15}, {16, 16, 17, 33}, {9, 40, 2, 2},
};

struct OverlayShape {
  const char* name;
  int dw, dh, pad;  // size relative to the frame
  bool bottomUp;
};

const OverlayShape kOverlays[] = {
    {"bottom-up, past the left and top edges", 3, 2, 0, true},
    {"top-down, inside, unaligned rows", -1, -1, 3, false},
    {"bottom-up, one pixel", 0, 0, 1, true},
};

Overlay overlay_for(const OverlayShape& s, const Frame& f, std::mt19937& rng) {
  int aW, aH;
  if (s.dw > 0) {
    aW = f.dstW + s.dw;
    aH = f.dstH + s.dh;
  } else if (s.dw < 0) {
    aW = std::max(1, f.dstW / 2 + 1);
    aH = std::max(1, f.dstH / 2 + 1);
  } else {
    aW = aH = 1;
  }
  return make_overlay(aW, s.bottomUp ? aH : -aH, s.pad, rng);
}

TEST(FusedFrameKernel, MatchesScaleBlendConvertInOrder) {
  std::mt19937 rng(20240611);
  int frames = 0;
  for (const Size& size : kSizes) {
    for (int bpp : {3, 4}) {
      for (int pad : {0, 5}) {
        const Source src = make_source(size.srcW, size.srcH, bpp, pad, rng);
        for (int scaler : {kFusedBicubic, kFusedArea, kFusedTrueCubic}) {
          for (int format : {kFusedI420, kFusedNv12}) {
            const Frame f{size.dstW, size.dstH, scaler, format};
            for (int ov = -1; ov < static_cast<int>(std::size(kOverlays)); ++ov) {
              Overlay overlay;
              if (ov >= 0) overlay = overlay_for(kOverlays[ov], f, rng);
              const Overlay* o = ov >= 0 ? &overlay : nullptr;
              const Bytes expected = in_order(src, f, o);
              for (const std::vector<int>& edges : band_edges((f.dstH + 1) / 2)) {
                Bytes out(frame_bytes(f), kGuard);
                FusedFrameParams p = params_for(src, f, o, out.data());
                const Tables tables(p);
                for (std::size_t i = 0; i + 1 < edges.size(); ++i) run_band(p, src.view(), edges[i], edges[i + 1]);
                ASSERT_EQ(out, expected) << size.srcW << "x" << size.srcH << " -> " << f.dstW << "x" << f.dstH
                                         << " bpp " << bpp << " pad " << pad << " scaler " << scaler << " format "
                                         << format << " overlay " << (ov >= 0 ? kOverlays[ov].name : "none") << ", "
                                         << edges.size() - 1 << " bands";
                ++frames;
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(frames, 0);
}

// A band reads only the source rows it claims and writes only the bytes it
// names: junk in every other source row and guard bytes everywhere change
// nothing in its ranges and are left alone outside them.
TEST(FusedFrameKernel, BandsReadTheirSourceRowsAndWriteTheirRanges) {
  std::mt19937 rng(7);
  int narrower = 0;
  for (const Size& size : kSizes) {
    const Source src = make_source(size.srcW, size.srcH, 4, 3, rng);
    for (int scaler : {kFusedBicubic, kFusedArea, kFusedTrueCubic}) {
      for (int format : {kFusedI420, kFusedNv12}) {
        const Frame f{size.dstW, size.dstH, scaler, format};
        const Overlay overlay = overlay_for(kOverlays[0], f, rng);
        const Bytes full = in_order(src, f, &overlay);
        const int blockRows = (f.dstH + 1) / 2;
        for (int b0 = 0; b0 < blockRows; ++b0) {
          for (int b1 : {b0 + 1, std::min(blockRows, b0 + 3)}) {
            int first = -1, end = -1;
            FusedFrameParams probe = params_for(src, f, &overlay, nullptr);
            fused_source_rows(probe, b0, b1, &first, &end);
            ASSERT_LE(0, first);
            ASSERT_LT(first, end);
            ASSERT_LE(end, src.h);
            if (end - first < src.h) ++narrower;
            Source junk = src;
            for (int y = 0; y < src.h; ++y) {
              if (y >= first && y < end) continue;
              unsigned char* row = junk.bytes.data() + static_cast<std::size_t>(y) * src.stride;
              for (int i = 0; i < src.stride; ++i) row[i] = static_cast<unsigned char>(row[i] ^ (0x5A + i));
            }
            Bytes out(frame_bytes(f), kGuard);
            FusedFrameParams p = params_for(junk, f, &overlay, out.data());
            const Tables tables(p);
            run_band(p, junk.view(), b0, b1);

            ByteRange ranges[3];
            const int n = fused_output_ranges(p, b0, b1, ranges);
            ASSERT_GE(n, 1);
            ASSERT_LE(n, 3);
            std::vector<bool> inside(out.size(), false);
            for (int r = 0; r < n; ++r) {
              ASSERT_LE(ranges[r].offset + ranges[r].bytes, out.size());
              for (std::size_t i = 0; i < ranges[r].bytes; ++i) inside[ranges[r].offset + i] = true;
            }
            for (std::size_t i = 0; i < out.size(); ++i) {
              // Inside: the whole frame's byte wherever the band writes one.
              if (inside[i] && out[i] != kGuard) {
                ASSERT_EQ(out[i], full[i]) << "byte " << i;
              }
              if (!inside[i]) {
                ASSERT_EQ(out[i], kGuard) << "byte " << i << " outside the band's ranges";
              }
            }
            // The band's luma rows are all its own.
            const std::size_t w = static_cast<std::size_t>(f.dstW);
            const std::size_t y0 = 2 * static_cast<std::size_t>(b0);
            const std::size_t y1 = std::min<std::size_t>(2 * static_cast<std::size_t>(b1), f.dstH);
            for (std::size_t i = y0 * w; i < y1 * w; ++i) ASSERT_EQ(out[i], full[i]) << "luma byte " << i;
          }
        }
      }
    }
  }
  // Tall sources must not claim every row for every band.
  EXPECT_GT(narrower, 0);
}

// The ranges of all bands together are the bytes the convert kernels write:
// every byte the whole frame writes lies in some band's range, each range
// holding only its band's rows.
TEST(FusedFrameKernel, OutputRangesCoverTheFrameOnce) {
  for (const Size& size : kSizes) {
    for (int format : {kFusedI420, kFusedNv12}) {
      const Frame f{size.dstW, size.dstH, kFusedArea, format};
      const Bytes grey(static_cast<std::size_t>(size.srcW) * 4 * size.srcH, 9);
      const Source src{size.srcW, size.srcH, 4, size.srcW * 4, grey};
      const Bytes full = in_order(src, f, nullptr);
      std::vector<int> owners(full.size(), 0);
      const FusedFrameParams p = params_for(src, f, nullptr, nullptr);
      for (int b = 0; b < (f.dstH + 1) / 2; ++b) {
        ByteRange ranges[3];
        const int n = fused_output_ranges(p, b, b + 1, ranges);
        for (int r = 0; r < n; ++r)
          for (std::size_t i = 0; i < ranges[r].bytes; ++i) ++owners.at(ranges[r].offset + i);
      }
      for (std::size_t i = 0; i < full.size(); ++i) {
        ASSERT_LE(owners[i], 1) << "byte " << i << " in two bands";
        if (full[i] != kGuard) {
          ASSERT_EQ(owners[i], 1) << "byte " << i << " written but in no band's range";
        }
      }
      ByteRange none[3];
      EXPECT_EQ(fused_output_ranges(p, 0, 0, none), 0);
      const Index3 grid = fused_grid(p, 0, 0);
      EXPECT_EQ(grid.y, 0u);
    }
  }
}

}  // namespace
