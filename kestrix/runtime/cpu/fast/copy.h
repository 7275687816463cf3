// Host copies of the CPU device, spread over its worker pool when large.
// Each returns only when every byte is in place, like a single memcpy.
#pragma once

#include <cstddef>

#include "kestrix/runtime/cpu/worker_pool.h"

namespace kestrix::runtime::fast {

void copy_bytes(WorkerPool& pool, void* dst, const void* src, std::size_t count);
void copy_rows(WorkerPool& pool, unsigned char* dst, std::size_t dstPitch, const unsigned char* src,
               std::size_t srcPitch, std::size_t width, std::size_t height);

}  // namespace kestrix::runtime::fast
