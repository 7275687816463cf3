// The worker pool's Windows primitives: a slim reader/writer lock, and a wait
// on a 32-bit word that a wake of that word ends (WaitOnAddress, which Wine
// maps onto a futex). mingw's std::mutex and std::condition_variable come
// from winpthreads, which parks threads on kernel events, far slower to wake.
#pragma once

#include <atomic>
#include <cstdint>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace kestrix::runtime::win32 {

class SlimMutex {
 public:
  SlimMutex() = default;
  SlimMutex(const SlimMutex&) = delete;
  SlimMutex& operator=(const SlimMutex&) = delete;
  void lock() noexcept { AcquireSRWLockExclusive(&lock_); }
  void unlock() noexcept { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// Sleeps while `word` holds `expected` (it may also return early, so callers
// look again), and wakes one such sleeper. WaitOnAddress is looked up at run
// time, so that the DLL imports nothing beyond kernel32 and loads on systems
// without it; there the sleeper parks on a slim lock and condition variable
// of its own, one per word.
class AddressWait {
 public:
  AddressWait() = default;
  AddressWait(const AddressWait&) = delete;
  AddressWait& operator=(const AddressWait&) = delete;

  void wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    const Functions& f = functions();
    if (f.wait != nullptr) {
      f.wait(&word, &expected, sizeof(expected), INFINITE);
      return;
    }
    AcquireSRWLockExclusive(&lock_);
    while (word.load(std::memory_order_acquire) == expected) SleepConditionVariableSRW(&parked_, &lock_, INFINITE, 0);
    ReleaseSRWLockExclusive(&lock_);
  }

  void wake(std::atomic<std::uint32_t>& word) noexcept {
    const Functions& f = functions();
    if (f.wake != nullptr) {
      f.wake(&word);
      return;
    }
    // Taking the lock orders the wake after a sleeper's look at the word.
    AcquireSRWLockExclusive(&lock_);
    ReleaseSRWLockExclusive(&lock_);
    WakeConditionVariable(&parked_);
  }

 private:
  using WaitFunction = BOOL(WINAPI*)(volatile void*, void*, SIZE_T, DWORD);
  using WakeFunction = void(WINAPI*)(void*);
  struct Functions {
    WaitFunction wait = nullptr;
    WakeFunction wake = nullptr;
  };
  static const Functions& functions() noexcept {
    static const Functions found = [] {
      Functions f;
      // Windows 8 and later (and Wine) have them in kernelbase, which every
      // process has loaded.
      if (HMODULE base = GetModuleHandleW(L"kernelbase.dll")) {
        auto wait = reinterpret_cast<WaitFunction>(reinterpret_cast<void*>(GetProcAddress(base, "WaitOnAddress")));
        auto wake =
            reinterpret_cast<WakeFunction>(reinterpret_cast<void*>(GetProcAddress(base, "WakeByAddressSingle")));
        if (wait != nullptr && wake != nullptr) {
          f.wait = wait;
          f.wake = wake;
        }
      }
      return f;
    }();
    return found;
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE parked_ = CONDITION_VARIABLE_INIT;
};

}  // namespace kestrix::runtime::win32
