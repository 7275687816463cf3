// Argument checks that every device makes before it touches memory, so a
// stray pointer or a bad description is refused the same way everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "kestrix/runtime/runtime.h"

namespace kestrix::runtime {

// Live linear allocations of a device: start address -> bytes.
using AllocationMap = std::map<const unsigned char*, std::size_t>;

// True when [p, p + count) lies inside one live allocation.
inline bool inside_allocation(const AllocationMap& allocations, const void* p, std::size_t count) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  auto it = allocations.upper_bound(bytes);
  if (it == allocations.begin()) return false;
  --it;
  const auto start = reinterpret_cast<std::uintptr_t>(it->first);
  const auto at = reinterpret_cast<std::uintptr_t>(bytes);
  return at - start <= it->second && count <= it->second - (at - start);
}

// Bytes per element of an array's channel description: every channel a whole
// number of bytes up to 32 bits, at least one channel. 0 when no device
// accepts the description.
inline std::size_t channel_element_bytes(const ChannelDesc& desc) {
  const int bits[4] = {desc.x, desc.y, desc.z, desc.w};
  int total = 0;
  for (int b : bits) {
    if (b < 0 || b % 8 != 0 || b > 32) return 0;
    total += b;
  }
  return static_cast<std::size_t>(total) / 8;
}

}  // namespace kestrix::runtime
