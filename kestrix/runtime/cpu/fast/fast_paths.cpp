/*
 * Runs five image kernels as loops over whole rows on a worker pool. Each entry unpacks the
 * arguments, checks grid, sizes and memory overlap, and returns false before any output is written
 * when it does not cover the case; true means the launch is complete. Conversion and overlay work
 * straight from the arguments. The two scalers first build column and row tables, kept in globals
 * between launches under a key and guarded by a mutex held until the pool is done. Columns must be
 * built before their groups, and the area divides last, since each step reads the earlier ones.
 */
#include "kestrix/runtime/cpu/fast/fast_paths.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "kestrix/kernels/blend.h"
#include "kestrix/kernels/scale_area.h"
#include "kestrix/kernels/scale_bicubic.h"
#include "kestrix/module/kernel_abi.h"
#include "kestrix/runtime/cpu/fast/fast_rows.h"
#include "kestrix/runtime/cpu/worker_pool.h"

namespace kestrix::runtime::fast {
namespace {

using kernels::TextureView;

// Copies each argument from its offset in the packed buffer, so the type list must match the
// kernel's parameters in order and size. memcpy puts no alignment demand on the buffer, and the
// comma fold runs left to right, which keeps i in step with the tuple element.
template <class... Args>
std::tuple<Args...> unpack(const unsigned char* args) {
  using Layout = module::ArgumentLayout<Args...>;
  std::tuple<Args...> values;
  std::size_t i = 0;
  std::apply([&](Args&... v) { ((std::memcpy(&v, args + Layout::offsets[i], sizeof(Args)), ++i), ...); }, values);
  return values;
}

// A single layer of 16 x 16 blocks. Callers rely on this when they turn a grid into a pixel count
// with 16 * grid.x and 16 * grid.y.
bool pixel_launch(Index3 grid, Index3 block) {
  return block.x == 16 && block.y == 16 && block.z == 1 && grid.z == 1;
}

// Bytes [lo, hi) a 2D access pattern touches: rows r0..r1 `pitch` apart, each
// from byte c0 to c1 (exclusive) of its row.
struct Extent {
  std::intptr_t lo, hi;
};

// Takes the lower and higher of the two row offsets, so a negative pitch or descending rows work
// too: rows 0 to 2, pitch -100 and bytes 0 to 40 give [base - 200, base + 40). Gaps between rows
// count as touched, which can only make the overlap test stricter.
Extent extent_of(const void* base, long long r0, long long r1, long long pitch, long long c0, long long c1) {
  const auto b = reinterpret_cast<std::intptr_t>(base);
  const long long a = r0 * pitch, z = r1 * pitch;
  return Extent{static_cast<std::intptr_t>(b + std::min(a, z) + c0), static_cast<std::intptr_t>(b + std::max(a, z) + c1)};
}

// Half-open ranges: two that merely touch, one ending where the other starts, do not overlap.
bool overlaps(Extent a, Extent b) { return a.lo < b.hi && b.lo < a.hi; }

// Blocks of work for the pool: enough that threads stay busy to the end.
std::size_t grain_for(std::size_t items, const WorkerPool& pool) {
  // Aims at about four chunks per thread: 1080 rows on 8 threads give 1080 / 32 = 33 rows each.
  // With fewer items than that the division gives 0, hence the floor of 1.
  return std::max<std::size_t>(1, items / (static_cast<std::size_t>(pool.threads()) * 4));
}

template <class Job>
void run_on_pool(WorkerPool& pool, std::size_t items, std::size_t grain, Job& job) {
  // The lambda captures nothing, so it converts to a plain function pointer and the job travels as
  // the context. The job lives on the caller's stack and must outlast the run.
  pool.run(
      items, grain, [](void* context, std::size_t begin, std::size_t end) { (*static_cast<Job*>(context))(begin, end); },
      &job);
}

// Texture byte columns of a pixel's channels, clamped as the texture fetch clamps them.
ByteTap byte_tap(const TextureView& tex, int c0, int c1, int c2) {
  ByteTap tap;
  tap.offset[0] = TextureView::clamp_coordinate(kernels::i2f(c0), tex.width);
  tap.offset[1] = TextureView::clamp_coordinate(kernels::i2f(c1), tex.width);
  tap.offset[2] = TextureView::clamp_coordinate(kernels::i2f(c2), tex.width);
  // Contiguous means the three channels are adjacent and a fourth byte is still inside the row, so
  // the pixel can be read as one 4-byte word. In a row of 300 bytes, a pixel at 296 passes (299 <
  // 300) and one at 297 does not. Channels clamped onto the same edge byte fail as well.
  tap.contiguous = tap.offset[1] == tap.offset[0] + 1 && tap.offset[2] == tap.offset[0] + 2 &&
                   tap.offset[0] + 3 < tex.width;
  return tap;
}

// The row is clamped before it is multiplied, so taps above or below the image land on an edge row
// instead of outside the data.
long row_offset(const TextureView& tex, int row) {
  return static_cast<long>(TextureView::clamp_coordinate(kernels::i2f(row), tex.height)) * tex.pitch;
}

// The whole texture counts as read, whichever rows a launch really taps; this keeps the overlap
// test independent of the scaling ratio.
Extent texture_extent(const TextureView& tex) {
  return extent_of(tex.data, 0, tex.height - 1, tex.pitch, 0, tex.width);
}

// ---------------------------------------------------------------- convert

template <bool kNv12>
bool convert_grid(Index3 grid, Index3 block, const unsigned char* args, WorkerPool& pool) {
  auto [rgb, w, h, stride, yuv] = unpack<unsigned char*, int, int, int, unsigned char*>(args);
  if (!pixel_launch(grid, block) || w <= 0 || h <= 0) return false;
  // The grid may cover less than the image: with w = 100 and grid.x = 6 only 96 columns are
  // converted. Such a cut falls on a multiple of 16, so it does not split a 2 x 2 chroma block.
  const int ew = static_cast<int>(std::min<long long>(w, 16LL * grid.x));
  const int eh = static_cast<int>(std::min<long long>(h, 16LL * grid.y));
  // Luma fills the first w * h bytes of the output and chroma follows. The plane positions depend
  // on the full image size, not on the part this grid covers.
  const long long wh = static_cast<long long>(w) * h;
  const Extent reads = extent_of(rgb, 0, eh - 1, stride, 0, 4LL * ew);
  const Extent writes = extent_of(yuv, 0, 0, 0, 0, (3 * wh) / 2 + 1);
  // Rows are converted in bulk and in no fixed order, so a source that shares memory with the
  // output could be overwritten before it is read.
  if (overlaps(reads, writes)) return false;
  // A thread owns a chroma block when it is at an even column and row with a
  // neighbour to its right and below.
  const int lastBlockColumn = std::min(ew - 1, w - 2);
  const int lastBlockRow = std::min(eh - 1, h - 2);
  // For w = 5 the last possible block column is 3, which gives 3 / 2 + 1 = 2 blocks, at columns 0
  // and 2; column 4 has no right neighbour. For w = 1 it is -1 and there are none.
  const int blockColumns = lastBlockColumn >= 0 ? lastBlockColumn / 2 + 1 : 0;
  const int blockRows = lastBlockRow >= 0 ? lastBlockRow / 2 + 1 : 0;
  // Rounded up, so an odd last row forms a pair of its own. It gets luma, but its p is not below
  // blockRows and it gets no chroma.
  const std::size_t pairs = static_cast<std::size_t>(eh + 1) / 2;

  // Unpacked names are structured bindings, which a lambda cannot capture by default before C++20,
  // so those it needs are copied by name. Each pair writes its own luma and chroma rows, so pairs
  // may run in any order.
  auto job = [&, rgb = rgb, w = w, stride = stride, yuv = yuv](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const int y = static_cast<int>(2 * p);
      for (int r = y; r < std::min(y + 2, eh); ++r) {
        luma_row(rgb + static_cast<ptrdiff_t>(r) * stride, ew, yuv + static_cast<ptrdiff_t>(r) * w);
      }
      if (static_cast<int>(p) >= blockRows || blockColumns == 0) continue;
      const unsigned char* top = rgb + static_cast<ptrdiff_t>(y) * stride;
      const unsigned char* bottom = top + stride;
      if constexpr (kNv12) {
        // Interleaved chroma rows lie w bytes apart, since a row of w / 2 UV pairs is as long as a
        // luma row.
        chroma_row_interleaved(top, bottom, blockColumns, yuv + wh + static_cast<ptrdiff_t>(p) * w);
      } else {
        // Each planar chroma row takes w / 2 bytes, and the second plane starts wh / 4 after the
        // first. At 640 x 480 the planes start at 307200 and 384000.
        const ptrdiff_t at = static_cast<ptrdiff_t>(p) * (w / 2);
        chroma_row_planar(top, bottom, blockColumns, yuv + wh + at, yuv + wh + wh / 4 + at);
      }
    }
  };
  run_on_pool(pool, pairs, grain_for(pairs, pool), job);
  return true;
}

// ---------------------------------------------------------------- tables

// The area scaler's per-size tables, rebuilt only when a size or ratio changes.
struct AreaTables {
  // The key the tables were built for. Ratios are kept as bits, and a columns or rows value of -1
  // means that half is not valid, since no launch has a negative count.
  uint32_t fxBits = 0, fyBits = 0;
  int columns = -1, rows = -1, bpp = 0, texWidth = -1, texHeight = -1;
  long pitch = -1;
  std::vector<AreaColumn> cols;
  // Taps of all columns back to back; a column finds its own from firstTap on, in the order first,
  // last, then the inner ones.
  std::vector<ByteTap> taps;
  std::vector<AreaRow> rowTable;
  // Byte offsets of the rows strictly between first and last, back to back; each AreaRow holds its
  // start and count.
  std::vector<long> innerRows;
  // The columns again, in lane-major groups for the gathering rows.
  std::vector<int> groupStart, groupShape, groupColumns, groupOffsets, singles, groupWindowed, windowBase,
      windowIndex;
  std::vector<float> groupFirstWeight, groupLastWeight, groupWidth;
  std::vector<AreaRun> runs;
  // Multipliers by row, then by run and phase or by single column. Rows hold pointers into these,
  // so refilling them means setting those pointers again.
  std::vector<int> runDivides, singleDivides;
  long long texWidthForWindows = 0;
  // Pointers into the vectors above, valid until one of them is resized; build_area_groups
  // therefore fills it at its very end.
  AreaGroups groups{};
};

// Comparing bits rather than values lets a NaN match itself and keeps 0 and -0 apart, so equal
// keys mean identical table input.
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// A weight as a whole number of quarters, or -1.
int quarters_of(float weight) {
  // 0.75 gives 3 and 1.0 gives 4, while 0.3 gives 1.2 and so -1. A NaN fails the comparisons and
  // also gives -1.
  const float q = kernels::fmul(weight, 4.0f);
  return q >= 0.0f && q <= 4.0f && q == std::floor(q) ? static_cast<int>(q) : -1;
}

// A column's taps that take part (weight not skipped), as pixel indices, or
// false when one of them is not a whole, contiguous pixel.
bool used_pixels(const AreaTables& t, const AreaColumn& c, std::array<int, 2 + kMaxRunInner>& pixels) {
  // The pixel arrays have room for two edge slots and kMaxRunInner inner ones, so a wider column
  // has to be refused before the loop.
  if (c.innerTaps > kMaxRunInner) return false;
  for (int slot = 0; slot < 2 + c.innerTaps; ++slot) {
    const ByteTap& tap = t.taps[static_cast<std::size_t>(c.firstTap + slot)];
    // Slot 0 is the first tap, slot 1 the last, and slots from 2 on are the inner ones, which
    // always take part. Unused slots are marked -1 and may point anywhere.
    const bool used = slot >= 2 || (slot == 0 ? !c.skipFirst : !c.skipLast);
    if (!used) {
      pixels[static_cast<std::size_t>(slot)] = -1;
      continue;
    }
    if (!tap.contiguous || tap.offset[0] % 4 != 0) return false;
    pixels[static_cast<std::size_t>(slot)] = tap.offset[0] / 4;
  }
  return true;
}

// Column b repeats column a `stride` pixels further on.
bool repeats(const AreaTables& t, int a, int b, int stride) {
  const AreaColumn& ca = t.cols[static_cast<std::size_t>(a)];
  const AreaColumn& cb = t.cols[static_cast<std::size_t>(b)];
  // Weights are compared bit for bit, because a run uses one set of weights per phase for all its
  // columns; a nearly equal weight could change an output byte.
  if (ca.innerTaps != cb.innerTaps || ca.twoColumns != cb.twoColumns || ca.skipFirst != cb.skipFirst ||
      ca.skipLast != cb.skipLast || bits_of(ca.firstWeight) != bits_of(cb.firstWeight) ||
      bits_of(ca.lastWeight) != bits_of(cb.lastWeight) || bits_of(ca.width) != bits_of(cb.width)) {
    return false;
  }
  std::array<int, 2 + kMaxRunInner> pa, pb;
  if (!used_pixels(t, ca, pa) || !used_pixels(t, cb, pb)) return false;
  for (int slot = 0; slot < 2 + ca.innerTaps; ++slot) {
    const int u = pa[static_cast<std::size_t>(slot)], v = pb[static_cast<std::size_t>(slot)];
    // A slot must be unused in both columns, or used in both with pixels exactly stride apart.
    if ((u < 0) != (v < 0) || (u >= 0 && v != u + stride)) return false;
  }
  return true;
}

// The run of columns from x0 with the given period, or none (blocks 0).
AreaRun run_from(const AreaTables& t, int x0, int period, int columns) {
  // Starts zeroed, so each early return below hands back blocks = 0, the mark of no run. Callers
  // look at blocks and not at the other fields, which may already be filled.
  AreaRun run{};
  run.firstColumn = x0;
  run.period = period;
  const int blockColumns = kGroup * period;
  // A run is made of whole blocks of kGroup periods; without room for one, the period is of no use
  // here.
  if (x0 + blockColumns > columns) return run;
  std::array<std::array<int, 2 + kMaxRunInner>, kMaxRunPeriod> pixels;
  // The leftmost pixel used in the first period becomes the run's base, and the components below
  // count from it.
  int lowest = INT_MAX;
  for (int p = 0; p < period; ++p) {
    const AreaColumn& c = t.cols[static_cast<std::size_t>(x0 + p)];
    if (!used_pixels(t, c, pixels[static_cast<std::size_t>(p)])) return run;
    for (int slot = 0; slot < 2 + c.innerTaps; ++slot) {
      const int px = pixels[static_cast<std::size_t>(p)][static_cast<std::size_t>(slot)];
      if (px >= 0) lowest = std::min(lowest, px);
    }
  }
  // Every tap of the period is skipped, so there is no pixel to anchor the run.
  if (lowest == INT_MAX) return run;
  // The stride from the first used tap of phase 0.
  const AreaColumn& c0 = t.cols[static_cast<std::size_t>(x0)];
  const AreaColumn& c1 = t.cols[static_cast<std::size_t>(x0 + period)];
  std::array<int, 2 + kMaxRunInner> next;
  if (!used_pixels(t, c1, next)) return run;
  int stride = 0;
  // Measures how far one period moves, using the first slot used in both columns. If column x0
  // uses pixel 0 and column x0 + 2 pixel 3, period 2 has stride 3. Other slots are not compared
  // here; repeats checks them later.
  for (int slot = 0; slot < 2 + c0.innerTaps && stride == 0; ++slot) {
    const int px = pixels[0][static_cast<std::size_t>(slot)];
    if (px >= 0 && slot < 2 + c1.innerTaps && next[static_cast<std::size_t>(slot)] >= 0) {
      stride = next[static_cast<std::size_t>(slot)] - px;
    }
  }
  // A stride of 0 comes from columns that stay on one pixel, as when enlarging, or from no common
  // slot; either way there is no run.
  if (stride < 1 || stride > kMaxRunStride) return run;
  run.stride = stride;
  run.base = 4 * lowest;
  int loads = 0;
  for (int p = 0; p < period; ++p) {
    const AreaColumn& c = t.cols[static_cast<std::size_t>(x0 + p)];
    run.shape[p][0] = c.innerTaps;
    run.shape[p][1] = c.twoColumns;
    run.shape[p][2] = c.skipFirst;
    run.shape[p][3] = c.skipLast;
    run.firstWeight[p] = c.firstWeight;
    run.lastWeight[p] = c.lastWeight;
    run.width[p] = c.width;
    run.quarterFirst[p] = c.skipFirst ? 0 : quarters_of(c.firstWeight);
    run.quarterLast[p] = c.skipLast ? 0 : quarters_of(c.lastWeight);
    for (int slot = 0; slot < 2 + c.innerTaps; ++slot) {
      const int px = pixels[static_cast<std::size_t>(p)][static_cast<std::size_t>(slot)];
      run.component[p][slot] = -1;
      if (px < 0) continue;
      // The tap's distance from the base pixel. It is bounded before it is used as a bit number in
      // run.used.
      const int d = px - lowest;
      if (d >= kMaxRunComponents) return AreaRun{};
      run.component[p][slot] = d;
      run.used |= 1u << d;
      // Components are spread over loads of stride pixels each: with stride 3, d = 4 lies in the
      // second load, as 4 / 3 + 1 = 2.
      loads = std::max(loads, d / stride + 1);
    }
  }
  // The last load may reach past the highest used component, so the rounded-up total has to fit as
  // well. The returned run is a fresh one with blocks = 0.
  if (loads * stride > kMaxRunComponents) return AreaRun{};
  run.loads = loads;
  // Whole blocks whose columns all repeat their phase and whose loads stay in the row.
  int blocks = 0;
  for (;;) {
    const int end = x0 + blockColumns * (blocks + 1);
    if (end > columns) break;
    bool ok = true;
    // The first period is the model and is not compared. Each later column is checked against the
    // one a period before it, which links it back to the model step by step.
    for (int x = x0 + blockColumns * blocks; x < end && ok; ++x) {
      if (x >= x0 + period) ok = repeats(t, x - period, x, stride);
    }
    // For the first block this is the base plus 4 * stride * (kGroup + loads) bytes. A block that
    // would pass the row's end is left out, and its columns go to the groups or singles.
    const long long lastByte = run.base + 4LL * stride * (kGroup * (blocks + 1) + loads);
    if (!ok || lastByte > t.texWidthForWindows) break;
    ++blocks;
  }
  run.blocks = blocks;
  return run;
}

// Walks the columns left to right and takes a run wherever one starts, marking its columns in
// covered so that build_area_groups does not handle them again.
void build_area_runs(AreaTables& t, int columns, int bpp, std::vector<char>& covered) {
  t.runs.clear();
  covered.assign(static_cast<std::size_t>(columns), 0);
  // Runs address whole 4-byte pixels. For other sizes covered is all zero and every column goes on
  // to the grouping step.
  if (bpp != 4) return;
  int x = 0;
  while (x < columns) {
    AreaRun best{};
    // The shortest period that gives at least one block wins, even if a longer one would cover
    // more columns.
    for (int period = 1; period <= kMaxRunPeriod && best.blocks == 0; ++period) best = run_from(t, x, period, columns);
    if (best.blocks == 0) {
      ++x;
      continue;
    }
    t.runs.push_back(best);
    const int end = x + best.blocks * kGroup * best.period;
    for (int c = x; c < end; ++c) covered[static_cast<std::size_t>(c)] = 1;
    x = end;
  }
}

// Sorts each column into exactly one of three places: a run, a group of kGroup columns of the same
// shape, or the singles. Needs cols, taps and texWidthForWindows to be set already.
void build_area_groups(AreaTables& t, int columns, int bpp) {
  std::vector<char> covered;
  build_area_runs(t, columns, bpp, covered);
  t.groupStart.clear();
  t.groupShape.clear();
  t.groupColumns.clear();
  t.groupOffsets.clear();
  t.groupFirstWeight.clear();
  t.groupLastWeight.clear();
  t.groupWidth.clear();
  t.singles.clear();
  t.groupWindowed.clear();
  t.windowBase.clear();
  t.windowIndex.clear();
  // Columns waiting for a full group, by shape; a ratio makes only a few.
  struct Pending {
    std::array<int, 4> shape;
    int count;
    std::array<int, kGroup> columns;
  };
  // Fixed room for 16 shapes; columns of any further shape become singles.
  std::array<Pending, 16> pending;
  int shapes = 0;
  // Appends one full group. Offsets are stored slot by slot with kGroup columns side by side, and
  // groupStart records where they begin.
  auto emit = [&](const Pending& p) {
    t.groupStart.push_back(static_cast<int>(t.groupOffsets.size()));
    t.groupShape.insert(t.groupShape.end(), p.shape.begin(), p.shape.end());
    bool windowed = true;
    for (int slot = 0; slot < 2 + p.shape[0]; ++slot) {
      int base = INT_MAX;
      for (int x : p.columns) {
        const AreaColumn& c = t.cols[static_cast<std::size_t>(x)];
        const int offset = t.taps[static_cast<std::size_t>(c.firstTap + slot)].offset[0];
        t.groupOffsets.push_back(offset);
        base = std::min(base, offset);
      }
      // The window's three vectors must lie inside the row.
      windowed = windowed && static_cast<long long>(base) + 4 * kWindow <= t.texWidthForWindows;
      for (int x : p.columns) {
        const AreaColumn& c = t.cols[static_cast<std::size_t>(x)];
        // Offsets 40, 44 and 52 have base 40 and window indices 0, 1 and 3. An offset that is not
        // a whole number of pixels from the base rules the window out. Base and index are stored
        // even then, so that these arrays stay aligned with groupOffsets.
        const int rel = t.taps[static_cast<std::size_t>(c.firstTap + slot)].offset[0] - base;
        windowed = windowed && rel % 4 == 0 && rel / 4 < kWindow;
        t.windowBase.push_back(base);
        t.windowIndex.push_back(rel / 4);
      }
    }
    bool narrow = true;
    // Looks at just the entries this call has appended, kGroup for each of the group's slots.
    for (std::size_t i = t.windowIndex.size() - static_cast<std::size_t>(kGroup * (2 + p.shape[0]));
         i < t.windowIndex.size(); ++i) {
      narrow = narrow && t.windowIndex[i] < kGroup;
    }
    // 2 means all indices are below kGroup, 1 that they fit the full window of kWindow pixels, and
    // 0 that the columns have to be gathered one by one.
    t.groupWindowed.push_back(windowed ? (narrow ? 2 : 1) : 0);
    for (int x : p.columns) {
      const AreaColumn& c = t.cols[static_cast<std::size_t>(x)];
      t.groupColumns.push_back(x);
      t.groupFirstWeight.push_back(c.firstWeight);
      t.groupLastWeight.push_back(c.lastWeight);
      t.groupWidth.push_back(c.width);
    }
  };
  for (int x = 0; x < columns; ++x) {
    if (covered[static_cast<std::size_t>(x)]) continue;
    const AreaColumn& c = t.cols[static_cast<std::size_t>(x)];
    bool contiguous = true;
    // Skipped taps are tested too, since emit stores an offset for every slot of the shape.
    for (int slot = 0; slot < 2 + c.innerTaps; ++slot) {
      contiguous = contiguous && t.taps[static_cast<std::size_t>(c.firstTap + slot)].contiguous;
    }
    const std::array<int, 4> shape{c.innerTaps, c.twoColumns, c.skipFirst, c.skipLast};
    int k = 0;
    while (k < shapes && pending[static_cast<std::size_t>(k)].shape != shape) ++k;
    // A column with split or edge-clamped channels cannot be read as a word, and k == shapes with
    // a full table means its shape has no place.
    if (!contiguous || (k == shapes && shapes == static_cast<int>(pending.size()))) {
      t.singles.push_back(x);
      continue;
    }
    Pending& p = pending[static_cast<std::size_t>(k)];
    if (k == shapes) {
      p.shape = shape;
      p.count = 0;
      ++shapes;
    }
    p.columns[static_cast<std::size_t>(p.count++)] = x;
    if (p.count == kGroup) {
      emit(p);
      p.count = 0;
    }
  }
  // Groups that never filled up: their columns are added to the singles, so no column is lost.
  for (int k = 0; k < shapes; ++k) {
    const Pending& p = pending[static_cast<std::size_t>(k)];
    t.singles.insert(t.singles.end(), p.columns.begin(), p.columns.begin() + p.count);
  }
  // Taken only now, because every push_back above could have moved the storage.
  t.groups = AreaGroups{static_cast<int>(t.runs.size()),
                        t.runs.data(),
                        static_cast<int>(t.groupStart.size()),
                        t.groupStart.data(),
                        t.groupShape.data(),
                        t.groupColumns.data(),
                        t.groupOffsets.data(),
                        t.groupFirstWeight.data(),
                        t.groupLastWeight.data(),
                        t.groupWidth.data(),
                        t.groupWindowed.data(),
                        t.windowBase.data(),
                        t.windowIndex.data(),
                        static_cast<int>(t.singles.size()),
                        t.singles.data()};
}

// Beyond this the body's loops are the smaller cost anyway.
constexpr long long kMaxAreaTaps = 1 << 24;

bool build_area_columns(AreaTables& t, const TextureView& tex, float fx, int columns, int bpp) {
  // Counts the taps before storing any, so an extreme ratio is refused without a large allocation.
  // A span from pixel 2 to 5 counts 2 + 2 = 4.
  long long total = 0;
  for (int x = 0; x < columns; ++x) {
    const kernels::AreaSpan s = kernels::area_span(fx, x);
    total += 2 + std::max(0, s.last - s.first - 1);
    if (total > kMaxAreaTaps) return false;
  }
  t.cols.resize(static_cast<std::size_t>(columns));
  t.taps.clear();
  t.taps.reserve(static_cast<std::size_t>(total));
  auto tap = [&](int i) {
    return byte_tap(tex, kernels::area_byte_column(i, bpp, 0), kernels::area_byte_column(i, bpp, 1),
                    kernels::area_byte_column(i, bpp, 2));
  };
  for (int x = 0; x < columns; ++x) {
    const kernels::AreaSpan s = kernels::area_span(fx, x);
    AreaColumn& c = t.cols[static_cast<std::size_t>(x)];
    // An index rather than a pointer; the column's first, last and inner taps follow from here.
    c.firstTap = static_cast<int>(t.taps.size());
    c.twoColumns = s.last > s.first;
    c.innerTaps = std::max(0, s.last - s.first - 1);
    c.firstWeight = s.firstWeight;
    c.lastWeight = s.lastWeight;
    c.width = kernels::fsub(s.hi, s.lo);
    c.skipFirst = s.firstWeight == 0.0f;
    // With the span inside one source pixel there is no second edge, so the last tap is skipped
    // whatever its weight.
    c.skipLast = !c.twoColumns || s.lastWeight == 0.0f;
    // A skipped edge counts as 0 quarters, not -1, so it does not keep the column from the exact
    // integer sums.
    c.quarterFirst = c.skipFirst ? 0 : quarters_of(c.firstWeight);
    c.quarterLast = c.skipLast ? 0 : quarters_of(c.lastWeight);
    t.taps.push_back(tap(s.first));
    // A one-pixel span repeats its first tap here. This keeps the inner taps at slot 2 for every
    // column.
    t.taps.push_back(tap(c.twoColumns ? s.last : s.first));
    for (int i = s.first + 1; i < s.last; ++i) t.taps.push_back(tap(i));
  }
  return true;
}

// The vertical counterpart of build_area_columns. It stores byte offsets with the pitch already
// multiplied in, so these tables depend on the pitch as well as the height.
bool build_area_rows(AreaTables& t, const TextureView& tex, float fy, int rows) {
  long long total = 0;
  for (int y = 0; y < rows; ++y) {
    const kernels::AreaSpan s = kernels::area_span(fy, y);
    total += std::max(0, s.last - s.first - 1);
    if (total > kMaxAreaTaps) return false;
  }
  t.rowTable.resize(static_cast<std::size_t>(rows));
  t.innerRows.clear();
  for (int y = 0; y < rows; ++y) {
    const kernels::AreaSpan s = kernels::area_span(fy, y);
    AreaRow& r = t.rowTable[static_cast<std::size_t>(y)];
    r.first = row_offset(tex, s.first);
    r.twoRows = s.last > s.first;
    r.last = row_offset(tex, r.twoRows ? s.last : s.first);
    // Set before the inner rows are appended, so it is the index of the first of them.
    r.innerStart = static_cast<int>(t.innerRows.size());
    r.innerRows = std::max(0, s.last - s.first - 1);
    for (int j = s.first + 1; j < s.last; ++j) t.innerRows.push_back(row_offset(tex, j));
    r.firstWeight = s.firstWeight;
    r.lastWeight = s.lastWeight;
    r.height = kernels::fsub(s.hi, s.lo);
    r.skipFirst = s.firstWeight == 0.0f;
    r.skipLast = !r.twoRows || s.lastWeight == 0.0f;
    r.quarterFirst = r.skipFirst ? 0 : quarters_of(r.firstWeight);
    r.quarterLast = r.skipLast ? 0 : quarters_of(r.lastWeight);
    // Null until build_run_divides has run, which has to follow every rebuild of the rows.
    r.runDivide = nullptr;
    r.singleDivide = nullptr;
  }
  return true;
}

// The 16-bit multiplier m with min((w * m) >> kRunDivideShift, 255) equal to
// the body's byte of a whole sum w over the box, for every w up to `largest`,
// or 0.
int divide_multiplier(float area, int largest) {
  // Written as a negation so that a NaN area is refused along with zero and negative ones.
  if (!(area > 0.0f)) return 0;
  const double guess = std::ldexp(1.0, kRunDivideShift) / static_cast<double>(area);
  // Keeps the conversion to an integer in range; a multiplier that large would exceed 16 bits
  // anyway.
  if (guess > 1e9) return 0;
  // Tries six values around the rounded-down guess, since the floating-point area and the shift
  // can each move the fitting multiplier slightly.
  for (long long m = static_cast<long long>(guess) - 2; m <= static_cast<long long>(guess) + 3; ++m) {
    if (m <= 0 || m > 65535) continue;
    bool exact = true;
    // Compares every possible sum with the kernel's own result, so an accepted multiplier is
    // proven by trial and not by an error bound. The first mismatch ends the candidate.
    for (int w = 0; w <= largest && exact; ++w) {
      const long long q = std::min<long long>((w * m) >> kRunDivideShift, 255);
      exact = q == kernels::area_channel_byte(static_cast<float>(w), area);
    }
    if (exact) return static_cast<int>(m);
  }
  return 0;
}

// Per row, run and phase: the multiplier of the exact integer sums, where
// every weight is whole quarters.
void build_run_divides(AreaTables& t) {
  // Everything starts at 0, which means no exact multiplier; the loops below fill in just the
  // cases that qualify.
  const std::size_t runs = t.runs.size();
  const std::size_t singles = t.singles.size();
  t.runDivides.assign(t.rowTable.size() * runs * kMaxRunPeriod, 0);
  t.singleDivides.assign(t.rowTable.size() * singles, 0);
  // Many rows and columns share an area, and each search may test thousands of sums, so results
  // are remembered, failures included.
  std::map<std::pair<uint32_t, int>, int> known;
  auto multiplier = [&](float area, int largest) {
    const auto key = std::make_pair(bits_of(area), largest);
    auto it = known.find(key);
    if (it == known.end()) it = known.emplace(key, divide_multiplier(area, largest)).first;
    return it->second;
  };
  for (std::size_t y = 0; y < t.rowTable.size(); ++y) {
    AreaRow& row = t.rowTable[y];
    // Each row owns runs * kMaxRunPeriod entries. The spacing stays kMaxRunPeriod for shorter
    // periods too, so phase p of run r is at r * kMaxRunPeriod + p.
    int* divides = t.runDivides.data() + y * runs * kMaxRunPeriod;
    row.runDivide = runs > 0 ? divides : nullptr;
    int* singleDivides = t.singleDivides.data() + y * singles;
    row.singleDivide = singles > 0 ? singleDivides : nullptr;
    // The pointers are already set, so a row with uneven weights is left with zeros rather than
    // with null.
    if (row.quarterFirst < 0 || row.quarterLast < 0) continue;
    const int rowQuarters = row.quarterFirst + row.quarterLast + 4 * row.innerRows;
    for (std::size_t i = 0; i < singles; ++i) {
      const AreaColumn& c = t.cols[static_cast<std::size_t>(t.singles[i])];
      if (c.quarterFirst < 0 || c.quarterLast < 0) continue;
      const int columnQuarters = c.quarterFirst + c.quarterLast + 4 * c.innerTaps;
      // Weights in quarters both ways make sums in sixteenths. As 65535 / 255 = 257, the two
      // quarter counts may multiply to at most 257: 6 by 6 gives 255 * 36 = 9180 and fits.
      if (static_cast<long long>(255) * rowQuarters * columnQuarters > 65535) continue;
      singleDivides[i] = multiplier(kernels::fmul(row.height, c.width), 255 * rowQuarters * columnQuarters / 16);
    }
    for (std::size_t r = 0; r < runs; ++r) {
      const AreaRun& run = t.runs[r];
      for (int p = 0; p < run.period; ++p) {
        if (run.quarterFirst[p] < 0 || run.quarterLast[p] < 0) continue;
        const int columnQuarters = run.quarterFirst[p] + run.quarterLast[p] + 4 * run.shape[p][0];
        // The sums must fit the rows' 16-bit halves.
        if (255 * rowQuarters * columnQuarters > 65535) continue;
        // Back from sixteenths to whole units, rounded down: 9180 / 16 gives 573 as the largest
        // sum to verify.
        const int largest = 255 * rowQuarters * columnQuarters / 16;
        const float area = kernels::fmul(row.height, run.width[p]);
        divides[r * kMaxRunPeriod + static_cast<std::size_t>(p)] = multiplier(area, largest);
      }
    }
  }
}

// Shapes every scaler fast path needs: whole rows of 4-byte pixels that do
// not overlap each other or the texture.
bool scaler_launch(Index3 grid, Index3 block, const TextureView& tex, unsigned char* out, int dstW, int dstH,
                   int dstStride, int& columns, int& rows) {
  if (!pixel_launch(grid, block) || dstW <= 0 || dstH <= 0 || !scaler_rows_available()) return false;
  // Also refuses negative strides, so output rows lie in ascending order without sharing bytes and
  // can be written by different threads.
  if (static_cast<long long>(dstStride) < 4LL * dstW) return false;
  // Reports the part of the output the grid covers, which may be smaller than dstW x dstH when the
  // grid is.
  columns = static_cast<int>(std::min<long long>(dstW, 16LL * grid.x));
  rows = static_cast<int>(std::min<long long>(dstH, 16LL * grid.y));
  return !overlaps(extent_of(out, 0, rows - 1, dstStride, 0, 4LL * columns), texture_extent(tex));
}

// One table set serves the whole process, so area launches run one after another, even on
// different pools.
std::mutex area_mutex;
AreaTables area_tables;

bool area_grid(Index3 grid, Index3 block, const TextureView* texture, const unsigned char* args, WorkerPool& pool) {
  // The source size is unpacked to keep the argument order but is not used: ratios come as
  // arguments and the bounds from the texture.
  auto [srcW, srcH, out, dstW, dstH, dstStride, fx, fy, bpp] =
      unpack<int, int, unsigned char*, int, int, int, float, float, int>(args);
  (void)srcW;
  (void)srcH;
  int columns = 0, rows = 0;
  if (!scaler_launch(grid, block, *texture, out, dstW, dstH, dstStride, columns, rows)) return false;
  // A NaN ratio fails these comparisons, so it is turned away with the zero, negative and very
  // large ones.
  if (!(fx > 0.0f && fx <= 1024.0f && fy > 0.0f && fy <= 1024.0f)) return false;

  // Held until the end of the function, because the pool's threads read the tables throughout the
  // run.
  std::lock_guard<std::mutex> lock(area_mutex);
  AreaTables& t = area_tables;
  const TextureView& tex = *texture;
  bool rebuilt = t.columns == -1;
  if (t.fxBits != bits_of(fx) || t.columns != columns || t.bpp != bpp || t.texWidth != tex.width) {
    // Marks the columns invalid first. If the build fails halfway, the next launch cannot mistake
    // the partly written tables for a match.
    t.columns = -1;
    if (!build_area_columns(t, tex, fx, columns, bpp)) return false;
    // Has to be set before the groups are built, since both the runs and the windows are checked
    // against it.
    t.texWidthForWindows = tex.width;
    build_area_groups(t, columns, bpp);
    t.fxBits = bits_of(fx);
    t.columns = columns;
    t.bpp = bpp;
    t.texWidth = tex.width;
    rebuilt = true;
  }
  // Rows have a key of their own, so a change of height or pitch leaves the costly column grouping
  // alone.
  if (t.fyBits != bits_of(fy) || t.rows != rows || t.texHeight != tex.height || t.pitch != tex.pitch) {
    t.rows = -1;
    if (!build_area_rows(t, tex, fy, rows)) return false;
    t.fyBits = bits_of(fy);
    t.rows = rows;
    t.texHeight = tex.height;
    t.pitch = tex.pitch;
    rebuilt = true;
  }
  // The divides combine row heights with column widths, so a change on either side makes all of
  // them stale.
  if (rebuilt) build_run_divides(t);
  auto job = [&, out = out, dstStride = dstStride](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      area_row(tex.data, t.rowTable[y], t.innerRows.data(), t.cols.data(), t.taps.data(), t.groups, columns,
               out + static_cast<ptrdiff_t>(y) * dstStride);
    }
  };
  run_on_pool(pool, static_cast<std::size_t>(rows), grain_for(static_cast<std::size_t>(rows), pool), job);
  return true;
}

// ---------------------------------------------------------------- bicubic

struct CubicTables {
  // The key, used as in AreaTables. The pitch is absent because rows are kept here as row numbers
  // and not as byte offsets.
  uint32_t fxBits = 0, fyBits = 0;
  int columns = -1, rows = -1, bpp = 0, texWidth = -1, texHeight = -1;
  std::vector<CubicColumn> cols;
  std::vector<std::array<int, 4>> rowKeys;  // clamped source rows of the four taps
  std::vector<float> rowFraction;
  std::vector<float> scratch;  // bands' working rows
  // Flags have one entry per group; tapOffsets and windowIndex hold all columns of tap 0, then of
  // tap 1 and so on, and windowBase does the same by group.
  std::vector<int> groupGathered, groupWhole, tapOffsets, groupWindowed, windowBase, windowIndex;
  // Fraction, square and cube of each column, as separate arrays so that neighbouring columns can
  // be loaded together.
  std::vector<float> t, t2, t3;
  CubicGroups groups{};
  int identityBase = -1;  // byte offset of column 0's pixel when every column is its source pixel in order
};

// Groups here are simply kGroup neighbouring columns, as every column has four taps. Columns after
// the last full group still get offsets and powers but no flags, hence the bounds checks on x /
// kGroup.
void build_cubic_groups(CubicTables& t, int columns, long long texWidth) {
  const int groups = columns / kGroup;
  const std::size_t n = static_cast<std::size_t>(columns);
  t.tapOffsets.resize(4 * n);
  t.t.resize(n);
  t.t2.resize(n);
  t.t3.resize(n);
  // Both flags start as true and any one column can clear them: groupGathered when a tap is not
  // contiguous, groupWhole when a fraction is not 0.
  t.groupGathered.assign(static_cast<std::size_t>(groups), 1);
  t.groupWhole.assign(static_cast<std::size_t>(groups), 1);
  for (std::size_t x = 0; x < n; ++x) {
    const CubicColumn& c = t.cols[x];
    for (std::size_t k = 0; k < 4; ++k) {
      t.tapOffsets[k * n + x] = c.taps[k].offset[0];
      if (!c.taps[k].contiguous && x / kGroup < static_cast<std::size_t>(groups)) t.groupGathered[x / kGroup] = 0;
    }
    if (c.t != 0.0f && x / kGroup < static_cast<std::size_t>(groups)) t.groupWhole[x / kGroup] = 0;
    t.t[x] = c.t;
    t.t2[x] = c.t2;
    t.t3[x] = c.t3;
  }
  t.groupWindowed.assign(static_cast<std::size_t>(groups), 1);
  t.windowBase.assign(4 * static_cast<std::size_t>(groups), 0);
  t.windowIndex.assign(4 * n, 0);
  for (int g = 0; g < groups; ++g) {
    bool narrow = true;
    for (std::size_t k = 0; k < 4; ++k) {
      const int* offsets = t.tapOffsets.data() + k * n + static_cast<std::size_t>(g * kGroup);
      // Each tap has its own base, the lowest offset in the group. Near the edges clamping can
      // make several columns share it.
      const int base = *std::min_element(offsets, offsets + kGroup);
      bool fits = static_cast<long long>(base) + 4 * kWindow <= texWidth;
      for (int l = 0; l < kGroup; ++l) {
        const int rel = offsets[l] - base;
        fits = fits && rel % 4 == 0 && rel / 4 < kWindow;
        narrow = narrow && rel / 4 < kGroup;
        t.windowIndex[k * n + static_cast<std::size_t>(g * kGroup + l)] = rel / 4;
      }
      t.windowBase[k * static_cast<std::size_t>(groups) + static_cast<std::size_t>(g)] = base;
      // One tap that does not fit rules out the window for the whole group, while its base and
      // indices stay filled in.
      if (!fits) t.groupWindowed[static_cast<std::size_t>(g)] = 0;
    }
    // A window whose words all lie in its first vector needs one load.
    if (narrow && t.groupWindowed[static_cast<std::size_t>(g)] == 1) t.groupWindowed[static_cast<std::size_t>(g)] = 2;
  }
  // The pointers stay good until the next rebuild, since nothing resizes these vectors in between.
  // The columns value is the distance from one tap's offsets to the next.
  t.groups = CubicGroups{groups,  t.groupGathered.data(), t.groupWhole.data(),   t.tapOffsets.data(),
                         columns, t.groupWindowed.data(), t.windowBase.data(),   t.windowIndex.data(),
                         t.t.data(), t.t2.data(),         t.t3.data()};
}

std::mutex cubic_mutex;
CubicTables cubic_tables;

bool build_cubic_columns(CubicTables& t, const TextureView& tex, float fx, int columns, int bpp) {
  t.cols.resize(static_cast<std::size_t>(columns));
  for (int x = 0; x < columns; ++x) {
    const kernels::CubicPosition p = kernels::cubic_position(fx, x);
    // Fractions outside (-1, 1) come only from saturated positions; leave those to the body.
    if (!(std::fabs(p.fraction) < 1.0f)) return false;
    CubicColumn& c = t.cols[static_cast<std::size_t>(x)];
    for (int i = 0; i < 4; ++i) {
      // The taps are the pixels from whole - 1 to whole + 2, so whole = 10 reads 9 to 12. Unsigned
      // arithmetic makes positions near the int limits wrap instead of overflowing.
      const int column = static_cast<int>(static_cast<unsigned>(p.whole) - 1u + static_cast<unsigned>(i));
      c.taps[i] = byte_tap(tex, kernels::wrapping_madd(column, bpp, 0), kernels::wrapping_madd(column, bpp, 1),
                           kernels::wrapping_madd(column, bpp, 2));
    }
    c.t = p.fraction;
    c.t2 = kernels::fmul(c.t, c.t);
    c.t3 = kernels::fmul(c.t2, c.t);
  }
  // Takes column 0's second tap as a candidate; the loop then keeps it only if each column x is
  // whole and lies 4 * x bytes further on. A single exception sets it back to -1 and ends the
  // loop.
  t.identityBase = bpp == 4 && columns > 0 ? t.cols[0].taps[1].offset[0] : -1;
  for (int x = 0; x < columns && t.identityBase >= 0; ++x) {
    const CubicColumn& c = t.cols[static_cast<std::size_t>(x)];
    const bool identity = c.t == 0.0f && c.taps[1].contiguous && c.taps[1].offset[0] == t.identityBase + 4 * x;
    if (!identity) t.identityBase = -1;
  }
  return true;
}

// Stores clamped row numbers, so at the top edge whole = 0 gives rows 0, 0, 1 and 2. Equal keys
// let cubic_band share one filtered row between taps.
bool build_cubic_rows(CubicTables& t, const TextureView& tex, float fy, int rows) {
  t.rowKeys.resize(static_cast<std::size_t>(rows));
  t.rowFraction.resize(static_cast<std::size_t>(rows));
  for (int y = 0; y < rows; ++y) {
    const kernels::CubicPosition p = kernels::cubic_position(fy, y);
    if (!(std::fabs(p.fraction) < 1.0f)) return false;
    for (int r = 0; r < 4; ++r) {
      const int row = static_cast<int>(static_cast<unsigned>(p.whole) - 1u + static_cast<unsigned>(r));
      t.rowKeys[static_cast<std::size_t>(y)][static_cast<std::size_t>(r)] =
          TextureView::clamp_coordinate(kernels::i2f(row), tex.height);
    }
    t.rowFraction[static_cast<std::size_t>(y)] = p.fraction;
  }
  return true;
}

// A band's working rows: four horizontal rows and three coefficient rows,
// carved from storage the tables keep, so a steady stream allocates nothing.
struct CubicScratch {
  // Slot i holds the filtered source row keys[i]. The struct only points into the storage and owns
  // none of it.
  float* values[4];
  int keys[4];
  float *a1, *a2, *a3;

  // Three channel planes per row, each padded to whole vectors.
  static int plane(int columns) { return (columns + kGroup - 1) / kGroup * kGroup + kGroup; }
  static std::size_t row_floats(int columns) { return static_cast<std::size_t>(plane(columns)) * 3; }
  // Seven rows: four filtered ones and three of coefficients, matching the offsets in the
  // constructor.
  static std::size_t floats(int columns) { return row_floats(columns) * 7; }

  explicit CubicScratch(float* storage, int columns) {
    const std::size_t row = row_floats(columns);
    for (int i = 0; i < 4; ++i) {
      values[i] = storage + row * static_cast<std::size_t>(i);
      // No clamped row is negative, so -1 marks an empty slot. Old contents of the storage are
      // thus not taken for valid rows.
      keys[i] = -1;
    }
    a1 = storage + row * 4;
    a2 = storage + row * 5;
    a3 = storage + row * 6;
  }
};

// Produces output rows y0 to y1 - 1. It filters a source row once while it stays among the four
// slots, so going from keys 4, 5, 6, 7 to 5, 6, 7, 8 filters only row 8. Nothing is shared with
// other bands except the read-only tables.
void cubic_band(const CubicTables& t, const TextureView& tex, int columns, int y0, int y1, float* storage,
                unsigned char* out, int dstStride) {
  CubicScratch s(storage, columns);
  const int plane = CubicScratch::plane(columns);
  std::array<int, 4> coefficientKeys{-1, -1, -1, -1};
  for (int y = y0; y < y1; ++y) {
    const std::array<int, 4>& keys = t.rowKeys[static_cast<std::size_t>(y)];
    // Needs both directions whole. The row is then taken straight from the texture, and the slots
    // stay as they were for later rows.
    if (t.identityBase >= 0 && t.rowFraction[static_cast<std::size_t>(y)] == 0.0f) {
      // Both cubics give their second sample: the source row's bytes.
      cubic_identity_row(tex.data + static_cast<long>(keys[1]) * tex.pitch + t.identityBase, columns,
                         out + static_cast<ptrdiff_t>(y) * dstStride);
      continue;
    }
    const float* rows[4];
    for (int r = 0; r < 4; ++r) {
      int slot = -1;
      for (int i = 0; i < 4; ++i) {
        if (s.keys[i] == keys[static_cast<std::size_t>(r)]) slot = i;
      }
      // When a key is missing, the slots can hold at most three of the row's keys, so one is free
      // to evict. Slots already picked for this row hold needed keys and are not evicted, which
      // keeps the earlier rows[] pointers good.
      if (slot < 0) {
        // Evict a slot this row does not need.
        for (int i = 0; i < 4 && slot < 0; ++i) {
          if (std::find(keys.begin(), keys.end(), s.keys[i]) == keys.end()) slot = i;
        }
        s.keys[slot] = keys[static_cast<std::size_t>(r)];
        cubic_horizontal_row(tex.data + static_cast<long>(s.keys[slot]) * tex.pitch, t.cols.data(), t.groups,
                             columns, plane, s.values[slot]);
      }
      rows[r] = s.values[slot];
    }
    const float fraction = t.rowFraction[static_cast<std::size_t>(y)];
    unsigned char* outRow = out + static_cast<ptrdiff_t>(y) * dstStride;
    if (fraction == 0.0f) {
      // The vertical cubic gives its second sample, as the columns' does.
      cubic_whole_row(rows[1], columns, plane, outRow);
      continue;
    }
    // The coefficients depend on the four rows and not on the fraction, so when enlarging, output
    // rows between the same source rows reuse them.
    if (keys != coefficientKeys) {
      // The three channel planes lie back to back, so one length of 3 * plane covers them all,
      // padding included.
      cubic_vertical_coefficients(rows[0], rows[1], rows[2], rows[3], 3 * plane, s.a1, s.a2, s.a3);
      coefficientKeys = keys;
    }
    cubic_vertical_row(rows[1], s.a1, s.a2, s.a3, columns, plane, fraction, outRow);
  }
}

bool bicubic_grid(Index3 grid, Index3 block, const TextureView* texture, const unsigned char* args,
                  WorkerPool& pool) {
  auto [srcW, srcH, out, dstW, dstH, dstStride, bpp] =
      unpack<int, int, unsigned char*, int, int, int, int>(args);
  int columns = 0, rows = 0;
  if (!scaler_launch(grid, block, *texture, out, dstW, dstH, dstStride, columns, rows)) return false;
  // Ratios are derived from the sizes here, whereas the area kernel receives them as arguments.
  // scaler_launch has already ruled out zero output sizes.
  const float fx = kernels::fdiv(kernels::i2f(srcW), kernels::i2f(dstW));
  const float fy = kernels::fdiv(kernels::i2f(srcH), kernels::i2f(dstH));

  std::lock_guard<std::mutex> lock(cubic_mutex);
  CubicTables& t = cubic_tables;
  const TextureView& tex = *texture;
  if (t.fxBits != bits_of(fx) || t.columns != columns || t.bpp != bpp || t.texWidth != tex.width) {
    // Invalid until both column steps are through, as with the area tables; a failed build forces
    // a new one next time.
    t.columns = -1;
    if (!build_cubic_columns(t, tex, fx, columns, bpp)) return false;
    build_cubic_groups(t, columns, tex.width);
    t.fxBits = bits_of(fx);
    t.columns = columns;
    t.bpp = bpp;
    t.texWidth = tex.width;
  }
  if (t.fyBits != bits_of(fy) || t.rows != rows || t.texHeight != tex.height) {
    t.rows = -1;
    if (!build_cubic_rows(t, tex, fy, rows)) return false;
    t.fyBits = bits_of(fy);
    t.rows = rows;
    t.texHeight = tex.height;
  }
  // Each band starts with four horizontal rows of its own, so bands are few.
  const int bands = pool.threads() == 1 ? 1 : std::min(rows, pool.threads() * 2);
  // Every band gets its own slice of the scratch storage, bandFloats long, so bands write without
  // locks.
  const std::size_t bandFloats = CubicScratch::floats(columns);
  // Grows but does not shrink. This must happen before the run, since a resize would move the
  // storage under the bands.
  if (t.scratch.size() < bandFloats * static_cast<std::size_t>(bands)) {
    t.scratch.resize(bandFloats * static_cast<std::size_t>(bands));
  }
  auto job = [&, out = out, dstStride = dstStride](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      // With 1080 rows and 16 bands the starts are 0, 67, 135 and so on; each band ends where the
      // next begins.
      const int y0 = static_cast<int>(static_cast<long long>(rows) * static_cast<long long>(b) / bands);
      const int y1 = static_cast<int>(static_cast<long long>(rows) * static_cast<long long>(b + 1) / bands);
      cubic_band(t, tex, columns, y0, y1, t.scratch.data() + bandFloats * b, out, dstStride);
    }
  };
  run_on_pool(pool, static_cast<std::size_t>(bands), 1, job);
  return true;
}

// ---------------------------------------------------------------- overlay

bool blend_grid(Index3 grid, Index3 block, const unsigned char* args, WorkerPool& pool) {
  auto [image, srcW, srcH, stride, overlay, aW, aH, aStride] =
      unpack<unsigned char*, int, int, int, unsigned char*, int, int, int>(args);
  // Blocks of a single thread: here the grid counts pixels directly, without the factor of 16 used
  // by the other kernels.
  if (block.x != 1 || block.y != 1 || block.z != 1 || grid.z != 1) return false;
  // Heights may be negative, and for the overlay the sign sets the row order. INT_MIN is refused
  // because it has no positive int counterpart.
  if (aW <= 0 || aH == 0 || aH == INT_MIN || srcW <= 0 || srcH == 0 || srcH == INT_MIN) return false;
  const long long rows = std::min<long long>(std::llabs(aH), grid.y);
  const long long height = std::llabs(srcH);
  // The overlay is aligned to the image's right edge, so one wider than the image loses columns on
  // its left: aW = 2000 on srcW = 1920 starts at column 80.
  const long long x0 = std::max<long long>(0, static_cast<long long>(aW) - srcW);
  const long long x1 = std::min<long long>(aW, grid.x);
  // Overlay rows whose target row lies in the image.
  const long long allRows = std::llabs(aH);
  const long long y0 = std::max<long long>(0, allRows + 1 - height);
  const long long y1 = std::min<long long>(rows, allRows + 1);
  if (x0 >= x1 || y0 >= y1) return true;  // the body's blocks all return at once
  const long long dx0 = static_cast<long long>(srcW) - aW + x0;
  // Overlay row y goes to image row height - 1 - allRows + y. With height 1080 and 100 overlay
  // rows these are rows 979 to 1078. The lower bound y0 makes dy0 at least 0.
  const long long dy0 = height - 1 - allRows + y0;
  const Extent targets = extent_of(image, dy0, dy0 + (y1 - y0) - 1, stride, 4 * dx0, 4 * (dx0 + x1 - x0));
  // A positive aH reads the overlay from its last row upwards, a negative one from the top down.
  // or0 may therefore exceed or1, which extent_of accepts.
  const long long or0 = aH > 0 ? aH - 1 - y0 : y0, or1 = aH > 0 ? aH - 1 - (y1 - 1) : y1 - 1;
  const Extent sources = extent_of(overlay, or0, or1, aStride, 4 * x0, 4 * x1);
  // Target pixels are read and written while the overlay is being read, so shared memory would
  // make the result depend on the order of rows.
  if (overlaps(targets, sources)) return false;

  auto job = [&, image = image, srcW = srcW, stride = stride, overlay = overlay, aW = aW, aH = aH,
              aStride = aStride](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const long long y = y0 + static_cast<long long>(i);
      const long long overlayRow = aH > 0 ? static_cast<long long>(aH) - 1 - y : y;
      const long long dy = height - 1 - allRows + y;
      const unsigned char* from = overlay + static_cast<ptrdiff_t>(overlayRow * aStride);
      unsigned char* to = image + static_cast<ptrdiff_t>(dy * stride);
      for (long long x = x0; x < x1; ++x) {
        const uint32_t o = kernels::load_u32_unaligned(from + x * 4);
        unsigned char* target = to + (static_cast<long long>(srcW) - aW + x) * 4;
        const uint32_t d = kernels::load_u32(target);
        // The overlay's top byte is its alpha, and this is the share of the image that remains.
        const uint32_t inv = 255u - (o >> 24);
        // Only bytes 0 to 2 are filled in below, so the fourth byte of each blended pixel is
        // written as 0.
        uint32_t word = 0;
        for (int k = 0; k < 3; ++k) {
          const uint32_t ok = (o >> (8 * k)) & 0xFFu;
          const uint32_t dk = (d >> (8 * k)) & 0xFFu;
          // The overlay's colour is added as it is, not multiplied by alpha. With alpha 204, inv
          // is 51; colour 100 over 200 gives 100 + 51 * 200 / 255 = 140.
          const uint32_t s = ok + kernels::div255(inv * dk);
          // Colours larger than their alpha can push the sum past 255, as 250 + 40 = 290 does; the
          // clip keeps it from spilling into the next channel.
          word |= static_cast<uint32_t>(kernels::cuda_clip3(static_cast<int>(s), 0, 255)) << (8 * k);
        }
        kernels::store_u32(target, word);
      }
    }
  };
  const std::size_t count = static_cast<std::size_t>(y1 - y0);
  run_on_pool(pool, count, grain_for(count, pool), job);
  return true;
}

}  // namespace

// Takes a texture pointer like the scalers' entries, so that all five share one signature, but
// does not use it.
bool to_yuv_grid(Index3 grid, Index3 block, const TextureView*, const unsigned char* args, WorkerPool& pool) {
  return convert_grid<false>(grid, block, args, pool);
}

bool to_nv12_grid(Index3 grid, Index3 block, const TextureView*, const unsigned char* args, WorkerPool& pool) {
  return convert_grid<true>(grid, block, args, pool);
}

// A true result can also mean that no overlay pixel falls on the image and nothing was drawn.
bool alpha_grid(Index3 grid, Index3 block, const TextureView*, const unsigned char* args, WorkerPool& pool) {
  return blend_grid(grid, block, args, pool);
}

// The texture pointer is dereferenced without a test, so a bound texture is a precondition here
// and in scale_bicubic_grid.
bool scale_area_grid(Index3 grid, Index3 block, const TextureView* texture, const unsigned char* args,
                     WorkerPool& pool) {
  return area_grid(grid, block, texture, args, pool);
}

bool scale_bicubic_grid(Index3 grid, Index3 block, const TextureView* texture, const unsigned char* args,
                        WorkerPool& pool) {
  return bicubic_grid(grid, block, texture, args, pool);
}

}  // namespace kestrix::runtime::fast
