// A host buffer with guard bytes on both sides, for checking that the library
// touches nothing outside what the caller handed it.
//
// The guards hold a position-dependent pattern, so a stray write or a shifted
// copy changes them. Under AddressSanitizer they are also poisoned, so even a
// read of a guard byte is reported where it happens.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define KESTRIX_GUARDS_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRIX_GUARDS_POISONED 1
#endif
#endif

#if defined(KESTRIX_GUARDS_POISONED)
#include <sanitizer/asan_interface.h>
#endif

namespace kestrix::testing {

class GuardedBuffer {
 public:
  // Guard bytes on each side; a multiple of 16 keeps the data aligned as malloc's.
  static constexpr std::size_t kGuardBytes = 64;

  explicit GuardedBuffer(std::size_t size, unsigned char fill = 0) : size_(size) {
    block_ = static_cast<unsigned char*>(std::malloc(size + 2 * kGuardBytes));
    if (block_ == nullptr) std::abort();
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
      block_[i] = guard_byte(i);
      block_[kGuardBytes + size + i] = guard_byte(kGuardBytes + i);
    }
    std::memset(data(), fill, size);
    poison(true);
  }
  ~GuardedBuffer() {
    poison(false);
    std::free(block_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  unsigned char* data() { return block_ + kGuardBytes; }
  const unsigned char* data() const { return block_ + kGuardBytes; }
  std::size_t size() const { return size_; }

  bool guards_intact() const {
    poison(false);
    bool intact = true;
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
      intact = intact && block_[i] == guard_byte(i) && block_[kGuardBytes + size_ + i] == guard_byte(kGuardBytes + i);
    }
    poison(true);
    return intact;
  }

 private:
  static unsigned char guard_byte(std::size_t i) { return static_cast<unsigned char>(i * 131u + 7u); }

  void poison([[maybe_unused]] bool on) const {
#if defined(KESTRIX_GUARDS_POISONED)
    if (on) {
      ASAN_POISON_MEMORY_REGION(block_, kGuardBytes);
      ASAN_POISON_MEMORY_REGION(block_ + kGuardBytes + size_, kGuardBytes);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(block_, size_ + 2 * kGuardBytes);
    }
#endif
  }

  std::size_t size_;
  unsigned char* block_;
};

}  // namespace kestrix::testing
