#include "kestrix/runtime/cpu/fast/frame.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kestrix/runtime/cpu/fast/blend.h"
#include "kestrix/runtime/cpu/fast/common.h"
#include "kestrix/runtime/cpu/fast/convert.h"
#include "kestrix/runtime/cpu/fast/convert_rows.h"
#include "kestrix/runtime/cpu/fast/plans.h"

namespace kestrix::runtime::fast {
namespace {

using kernels::TextureView;

// Working rows a band keeps: enough that per-band costs vanish, few enough
// that the rows, the scaler's scratch and the source rows stay in cache.
constexpr std::size_t kBandBytes = std::size_t{96} << 10;
constexpr int kMinBandRows = 8, kMaxBandRows = 64;
// Output pixels that pay for waking one more worker.
constexpr long long kPixelsPerWorker = 48 * 1024;

struct Scaler {
  const ScalerBands* bands = nullptr;
  ScaleShape shape;
};

// The row ends the bands check, each band those of its share of the source
// rows, right after its scale has brought those rows into cache.
struct RowEnds {
  const unsigned char* src;
  std::size_t srcPitch, rowBytes;
  const unsigned char* ends;
  std::size_t endsPitch, rest, pixel, rows;
};

// The scale launch as a prepared plan reading the caller's rows, or none:
// the set-up the kernel list names for the scaler.
bool scaler_for(const QueuedKernel& k, const TextureView& source, long readable, Plans& plans, Scaler& s) {
  const ScalerPrepare prepare = k.entry->host->prepareScaler;
  if (prepare == nullptr) return false;
  s.bands = prepare(ScalerLaunch{k.grid, k.block, k.texture, k.args, source, readable}, plans, s.shape);
  // Loads must not reach past the bytes the caller's rows have.
  return s.bands != nullptr && s.bands->last_byte() < readable;
}

// Whether the row ends of source rows [r0, r1) hold each row's last `pixel`
// bytes repeated over the rest of the row, as the plans' folded columns read
// them.
bool row_ends_repeat(const RowEnds& e, std::size_t r0, std::size_t r1) {
  for (std::size_t r = r0; r < r1; ++r) {
    const unsigned char* last = e.src + r * e.srcPitch + (e.rowBytes - e.pixel);
    const unsigned char* end = e.ends + r * e.endsPitch;
    if (std::memcmp(end, last, std::min(e.pixel, e.rest)) != 0) return false;
    if (e.rest > e.pixel && std::memcmp(end + e.pixel, end, e.rest - e.pixel) != 0) return false;
  }
  return true;
}

// The bytes of the output no converter thread writes, copied from the device
// buffer as the copy back would: for a bottom-up frame, each to its place in
// the reversed planes.
void copy_uncovered(const ConvertShape& c, const unsigned char* output, unsigned char* dst, std::size_t bytes,
                    const FramePlanes* flip) {
  auto copy = [&](std::size_t from, std::size_t to) {
    to = std::min(to, bytes);
    if (from >= to) return;
    if (flip == nullptr) {
      std::memcpy(dst + from, output + from, to - from);
      return;
    }
    for (std::size_t i = from; i < to; ++i) dst[flipped_offset(*flip, i)] = output[i];
  };
  const std::size_t wh = static_cast<std::size_t>(c.wh);
  const std::size_t rows = static_cast<std::size_t>(c.blockColumns > 0 ? c.blockRows : 0);
  const std::size_t covered = 2 * static_cast<std::size_t>(c.blockColumns);
  if (c.nv12) {
    const std::size_t pitch = static_cast<std::size_t>(c.w);
    for (std::size_t p = 0; p < rows; ++p) copy(wh + p * pitch + covered, wh + (p + 1) * pitch);
    copy(wh + rows * pitch, bytes);
    return;
  }
  const std::size_t pitch = static_cast<std::size_t>(c.w / 2);
  const std::size_t half = covered / 2;
  for (const std::size_t plane : {wh, wh + wh / 4}) {
    for (std::size_t p = 0; p < rows; ++p) copy(plane + p * pitch + half, plane + (p + 1) * pitch);
    copy(plane + rows * pitch, plane == wh ? wh + wh / 4 : bytes);
  }
}

struct BandJob {
  const Scaler* scaler;
  const TextureView* source;
  const ConvertShape* convert;
  const BlendShape* blend;  // null: no blend
  int rows, bandRows;
  std::ptrdiff_t stride;
  unsigned char* working;
  std::size_t workingBytes;
  float* scratch;
  std::size_t scratchFloats;
  unsigned char* dst;
  bool flip;            // rows land in reverse order in each plane
  const RowEnds* ends;  // null: the bands read none
  int bands;
  mutable std::atomic<bool> endsDiffer{false};  // set by the band that finds other row ends
};

// Whether band rows [y0, y1) are all rows the scaler would only copy, with
// one lift, and the blend touches none of them: the band then converts the
// caller's rows where they lie.
bool copied_band(const BandJob& j, int y0, int y1) {
  if (j.blend != nullptr &&
      std::max<long long>(y0, j.blend->dyBase + j.blend->y0) < std::min<long long>(y1, j.blend->dyBase + j.blend->y1)) {
    return false;
  }
  const ScalerBands& bands = *j.scaler->bands;
  const int lift = bands.copied_row(*j.source, y0).lift;
  for (int y = y0; y < y1; ++y) {
    const ScalerBands::CopiedRow row = bands.copied_row(*j.source, y);
    if (row.pixels == nullptr || row.lift != lift) return false;
  }
  return true;
}

// Pair p into the output, as convert_pair does, or for a bottom-up frame
// with its Y rows and chroma row where the reversed planes have them: the
// bytes are the same, only their rows move.
void write_pair(const BandJob& j, std::size_t p, const unsigned char* top, std::ptrdiff_t stride, int lift,
                const unsigned char* nextTop, const unsigned char* nextBottom) {
  const ConvertShape& s = *j.convert;
  if (!j.flip) {
    convert_pair(s, p, top, stride, j.dst, lift, nextTop, nextBottom);
    return;
  }
  const int y = static_cast<int>(2 * p);
  unsigned char* const luma = j.dst + static_cast<std::ptrdiff_t>(s.h - 1 - y) * s.w;
  if (y + 1 >= s.eh) {
    luma_row(top, s.ew, luma, lift);
    return;
  }
  const bool chroma = static_cast<int>(p) < s.blockRows;
  const int blocks = chroma ? s.blockColumns : 0;
  // Chroma row p of h / 2 goes to h / 2 - 1 - p; a pair without one writes none.
  const std::ptrdiff_t row = chroma ? static_cast<std::ptrdiff_t>(s.h / 2 - 1) - static_cast<std::ptrdiff_t>(p) : 0;
  unsigned char* const chromaPlane = j.dst + s.wh;
  if (s.nv12) {
    pair_row(top, top + stride, s.ew, blocks, luma, luma - s.w, chromaPlane + row * s.w, nullptr, true, lift, nextTop,
             nextBottom);
  } else {
    const std::ptrdiff_t at = row * (s.w / 2);
    pair_row(top, top + stride, s.ew, blocks, luma, luma - s.w, chromaPlane + at, chromaPlane + s.wh / 4 + at, false,
             lift, nextTop, nextBottom);
  }
}

void convert_copied(const BandJob& j, int y0, int y1) {
  const ScalerBands& bands = *j.scaler->bands;
  const int lift = bands.copied_row(*j.source, y0).lift;
  for (int y = y0; y < y1; y += 2) {
    const unsigned char* top = bands.copied_row(*j.source, y).pixels;
    const std::ptrdiff_t stride = y + 1 < y1 ? bands.copied_row(*j.source, y + 1).pixels - top : 0;
    // The caller's rows come from memory: fetch the next pair's, in this band
    // or the next, which mostly runs on the same worker.
    const unsigned char* nextTop = y + 3 < j.rows ? bands.copied_row(*j.source, y + 2).pixels : nullptr;
    const unsigned char* nextBottom = y + 3 < j.rows ? bands.copied_row(*j.source, y + 3).pixels : nullptr;
    write_pair(j, static_cast<std::size_t>(y / 2), top, stride, lift, nextTop, nextBottom);
  }
}

void run_bands(void* context, std::size_t begin, std::size_t end) {
  const BandJob& j = *static_cast<const BandJob*>(context);
  const std::size_t slot = static_cast<std::size_t>(WorkerPool::slot());
  unsigned char* rows = j.working + slot * j.workingBytes;
  float* scratch = j.scratch + slot * j.scratchFloats;
  for (std::size_t b = begin; b < end; ++b) {
    const int y0 = static_cast<int>(b) * j.bandRows;
    const int y1 = std::min(j.rows, y0 + j.bandRows);
    if (j.ends != nullptr && j.endsDiffer.load(std::memory_order_relaxed)) return;
    const bool copied = copied_band(j, y0, y1);
    if (!copied) j.scaler->bands->band(*j.source, y0, y1, rows, j.stride, scratch);
    if (j.ends != nullptr) {
      // The bands' shares tile the source rows, so every row end is checked.
      const std::size_t n = j.ends->rows, count = static_cast<std::size_t>(j.bands);
      if (!row_ends_repeat(*j.ends, b * n / count, (b + 1) * n / count)) {
        j.endsDiffer.store(true, std::memory_order_relaxed);
        return;
      }
    }
    if (copied) {
      convert_copied(j, y0, y1);
      continue;
    }
    if (j.blend != nullptr) {
      const BlendShape& s = *j.blend;
      const long long first = std::max<long long>(s.y0, y0 - s.dyBase);
      const long long last = std::min<long long>(s.y1, y1 - s.dyBase);
      for (long long y = first; y < last; ++y) {
        blend_row(s, y, rows + static_cast<std::ptrdiff_t>(s.dyBase + y - y0) * j.stride);
      }
    }
    // y0 is even, so the band holds whole pairs (the last may have one row).
    for (int y = y0; y < y1; y += 2) {
      write_pair(j, static_cast<std::size_t>(y / 2), rows + static_cast<std::ptrdiff_t>(y - y0) * j.stride, j.stride, 0,
                 nullptr, nullptr);
    }
  }
}

}  // namespace

bool FramePlan::run(const FrameWork& w, WorkerPool& pool, Plans& plans) {
  if (!scaler_rows_available() || (w.count != 2 && w.count != 3) || w.src == nullptr || w.dst == nullptr) {
    return false;
  }
  if (w.height != static_cast<std::size_t>(w.array.height) || w.rowBytes == 0 ||
      w.rowBytes > static_cast<std::size_t>(w.array.pitch) || w.srcPitch > 2147483647u) {
    return false;
  }
  const QueuedKernel& scale = w.kernels[0];
  const QueuedKernel& last = w.kernels[w.count - 1];
  const QueuedKernel* overlay = w.count == 3 ? &w.kernels[1] : nullptr;
  // The scaler must read the array the upload fills.
  const TextureView& t = scale.texture;
  if (t.data != w.array.data || t.width != w.array.width || t.height != w.array.height || t.pitch != w.array.pitch) {
    return false;
  }
  // The array as the scaler sees it (its clamps), its rows the caller's.
  const TextureView source{w.src, w.array.width, w.array.height, static_cast<long>(w.srcPitch)};
  const long readable = static_cast<long>(w.rowBytes);

  ConvertShape convert;
  const FrameStep step = last.entry->host->frameStep;
  const bool nv12 = step == FrameStep::kToNv12;
  if (!nv12 && step != FrameStep::kToYuv) return false;
  if (!convert_shape(last.grid, last.block, last.args, nv12, convert)) return false;
  Scaler scaler;
  if (!scaler_for(scale, source, readable, plans, scaler)) return false;
  // Taps past the caller's rows read the row ends, which the plan's columns
  // fold onto each row's last pixel; the bands check that they are that.
  const bool readsEnds = scaler.bands->reach() >= readable;
  const std::size_t pixel = static_cast<std::size_t>(std::max(0, scaler.bands->pixel_bytes()));
  if (readsEnds && (w.ends == nullptr || pixel == 0 || w.rowBytes < pixel)) return false;
  const std::size_t rest = static_cast<std::size_t>(w.array.pitch) - w.rowBytes;
  const RowEnds ends{w.src, w.srcPitch, w.rowBytes, w.ends, w.endsPitch, rest, pixel, w.height};
  const ScaleShape& s = scaler.shape;
  // The converter reads exactly the working image the scaler writes, and the
  // copy back takes exactly its output buffer.
  if (convert.rgb != s.out || convert.w != s.columns || convert.h != s.rows || convert.ew != convert.w ||
      convert.eh != convert.h || convert.stride != s.dstStride || convert.yuv != w.output ||
      w.bytes != static_cast<std::size_t>(3 * convert.wh / 2)) {
    return false;
  }
  // A bottom-up frame's planes must be the converter's.
  if (w.flip != nullptr && (w.flip->width != convert.w || w.flip->height != convert.h || w.flip->nv12 != nv12)) {
    return false;
  }
  BlendShape blend;
  if (overlay != nullptr) {
    if (overlay->entry->host->frameStep != FrameStep::kBlend ||
        !blend_shape(overlay->grid, overlay->block, overlay->args, blend)) {
      return false;
    }
    // Its targets must lie in the working image the scaler writes.
    if (blend.image != s.out || blend.stride != s.dstStride) return false;
    if (!blend.empty() && (blend.dyBase + blend.y0 < 0 || blend.dyBase + blend.y1 > s.rows || blend.dx0 < 0 ||
                           blend.dx0 + (blend.x1 - blend.x0) > s.columns)) {
      return false;
    }
  }
  // The output must not overlap anything the pass reads.
  const Extent out = extent_of(w.dst, 0, 0, 0, 0, static_cast<long long>(w.bytes));
  if (overlaps(out, extent_of(w.src, 0, static_cast<long long>(w.height) - 1, static_cast<long long>(w.srcPitch), 0,
                              readable)) ||
      overlaps(out, extent_of(w.output, 0, 0, 0, 0, static_cast<long long>(w.bytes)))) {
    return false;
  }
  // Nor the row ends, which the bands check as they write and the in-order
  // frame would copy after them.
  if (w.ends != nullptr && rest > 0 &&
      overlaps(out, extent_of(w.ends, 0, static_cast<long long>(w.height) - 1, static_cast<long long>(w.endsPitch), 0,
                              static_cast<long long>(rest)))) {
    return false;
  }
  if (overlay != nullptr && !blend.empty()) {
    const long long r0 = blend.aH > 0 ? blend.aH - 1 - blend.y0 : blend.y0;
    const long long r1 = blend.aH > 0 ? blend.aH - 1 - (blend.y1 - 1) : blend.y1 - 1;
    if (overlaps(out, extent_of(blend.overlay, r0, r1, blend.aStride, 4 * blend.x0, 4 * blend.x1))) return false;
  }

  const std::size_t rowBytes = 4 * static_cast<std::size_t>(s.columns);
  int bandRows = static_cast<int>(std::clamp<std::size_t>(kBandBytes / rowBytes, kMinBandRows, kMaxBandRows));
  bandRows &= ~1;
  const int bands = (s.rows + bandRows - 1) / bandRows;
  const long long pixels = static_cast<long long>(s.columns) * s.rows;
  const int threads =
      static_cast<int>(std::clamp<long long>(pixels / kPixelsPerWorker, 1, std::min(pool.threads(), bands)));
  const std::size_t workingBytes = rowBytes * static_cast<std::size_t>(bandRows);
  const std::size_t scratchFloats = scaler.bands->scratch_floats();
  const std::size_t slots = static_cast<std::size_t>(pool.threads());
  try {
    if (working_.size() < workingBytes * slots) working_.resize(workingBytes * slots);
    if (scratch_.size() < scratchFloats * slots) scratch_.resize(scratchFloats * slots);
  } catch (...) {
    return false;
  }
  // Any worker may take part, each with its own slot.
  for (std::size_t i = 0; i < slots; ++i) {
    scaler.bands->fresh_scratch(scratch_.data() + i * scratchFloats);
  }
  BandJob job{&scaler,
              &source,
              &convert,
              overlay != nullptr && !blend.empty() ? &blend : nullptr,
              s.rows,
              bandRows,
              static_cast<std::ptrdiff_t>(rowBytes),
              working_.data(),
              workingBytes,
              scratch_.data(),
              scratchFloats,
              w.dst,
              w.flip != nullptr,
              readsEnds ? &ends : nullptr,
              bands};
  // Runs of neighbouring bands per worker, so a band can start from the rows
  // its predecessor left in the scratch; runs that shrink as the bands run
  // out, so a worker that starts late leaves no long run for the others to
  // wait on.
  pool.run_guided(static_cast<std::size_t>(bands), run_bands, &job, threads);
  // Row ends that are not the last pixel repeated: the bytes written so far
  // all lie in the copy's destination, which the in-order copy back writes
  // over in full.
  if (job.endsDiffer.load(std::memory_order_relaxed)) return false;
  copy_uncovered(convert, w.output, w.dst, w.bytes, w.flip);
  return true;
}

}  // namespace kestrix::runtime::fast
