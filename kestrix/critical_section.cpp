// The Windows lock of videoScale (see videoScale.h); other systems use std::mutex.
#if defined(_WIN32)
#include <windows.h>

#include "kestrix/videoScale.h"

namespace kestrix {
namespace {
CRITICAL_SECTION* section(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }
}  // namespace

CriticalSection::CriticalSection() noexcept {
  // The bytes are used in place as the Windows structure, so a size mismatch must stop the build.
  static_assert(sizeof(section_) == sizeof(CRITICAL_SECTION));
  static_assert(alignof(CriticalSection) >= alignof(CRITICAL_SECTION));
  InitializeCriticalSection(section(section_));
}

// No thread may still hold or wait for the lock here.
CriticalSection::~CriticalSection() { DeleteCriticalSection(section(section_)); }

// The owning thread may enter again without blocking, unlike std::mutex; each entry needs its own
// unlock().
void CriticalSection::lock() noexcept { EnterCriticalSection(section(section_)); }

void CriticalSection::unlock() noexcept { LeaveCriticalSection(section(section_)); }

}  // namespace kestrix
#endif
