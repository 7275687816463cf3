// Whether this build has the CPU device's fast paths, for the tests that
// check them: a build without SIMD (KESTRIX_SIMD off, or no Highway) runs the
// kernel bodies only, and those tests report themselves skipped there.
#pragma once

#include <gtest/gtest.h>

namespace kestrix::testing {

#if KESTRIX_FAST_PATHS
inline constexpr bool kFastPaths = true;
#else
inline constexpr bool kFastPaths = false;
#endif

}  // namespace kestrix::testing

// Skips the current test in a build without the fast paths.
#define KX_SKIP_WITHOUT_FAST_PATHS()                                                                     \
  do {                                                                                                   \
    if (!::kestrix::testing::kFastPaths) {                                                               \
      GTEST_SKIP() << "built without the CPU device's SIMD fast paths (KESTRIX_SIMD off or no Highway)"; \
    }                                                                                                    \
  } while (false)
