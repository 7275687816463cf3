/*
 * Splits a copy into contiguous bands of rows and hands them to the worker pool, or does it on the
 * calling thread when the pool or the copy is small. Plain byte ranges are treated as 64 KiB rows,
 * so they take the same path and leave a tail for the caller to copy.
 */
#include "kestrix/runtime/cpu/fast/copy.h"

#include <algorithm>
#include <cstring>

namespace kestrix::runtime::fast {
namespace {

// Below this one thread copies faster than several can be woken.
constexpr std::size_t kParallelBytes = std::size_t{1} << 20;

struct RowCopy {
  unsigned char* dst;
  std::size_t dstPitch;
  const unsigned char* src;
  std::size_t srcPitch, width, height, parts;
};

void copy_part(void* context, std::size_t begin, std::size_t end) {
  const auto& c = *static_cast<const RowCopy*>(context);
  for (std::size_t part = begin; part < end; ++part) {
    // Scaling before dividing makes the bands meet exactly: 10 rows in 4 parts start at 0, 2, 5
    // and 7.
    const std::size_t r0 = c.height * part / c.parts, r1 = c.height * (part + 1) / c.parts;
    if (c.dstPitch == c.width && c.srcPitch == c.width) {
      std::memcpy(c.dst + r0 * c.width, c.src + r0 * c.width, (r1 - r0) * c.width);
      continue;
    }
    for (std::size_t r = r0; r < r1; ++r) std::memcpy(c.dst + r * c.dstPitch, c.src + r * c.srcPitch, c.width);
  }
}

}  // namespace

void copy_rows(WorkerPool& pool, unsigned char* dst, std::size_t dstPitch, const unsigned char* src,
               std::size_t srcPitch, std::size_t width, std::size_t height) {
  const std::size_t parts = std::min<std::size_t>(height, static_cast<std::size_t>(pool.threads()) * 2);
  RowCopy job{dst, dstPitch, src, srcPitch, width, height, parts};
  // Zero rows give zero parts; this branch then sets one part, so copy_part never divides by zero.
  if (pool.threads() == 1 || width * height < kParallelBytes || parts < 2) {
    job.parts = 1;
    copy_part(&job, 0, 1);
    return;
  }
  pool.run(parts, 1, copy_part, &job);
}

void copy_bytes(WorkerPool& pool, void* dst, const void* src, std::size_t count) {
  // As rows of 64 KiB and a last partial one.
  constexpr std::size_t kRow = std::size_t{1} << 16;
  const std::size_t rows = count / kRow;
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (rows > 0) copy_rows(pool, d, kRow, s, kRow, kRow, rows);
  // With fewer than 64 KiB, rows is 0 and this is the whole copy.
  std::memcpy(d + rows * kRow, s + rows * kRow, count - rows * kRow);
}

}  // namespace kestrix::runtime::fast
