// Lets the statically linked frame check run on one SIMD target of its own
// build: KESTRIX_CHECK_TARGET names it as Highway does ("SSSE3", "AVX2",
// "SCALAR"...), so every target the DLL may pick on some CPU is run and
// compared, not only the best one of the machine at hand.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hwy/targets.h"

extern "C" int kestrix_check_choose_target(void) {
  const char* wanted = std::getenv("KESTRIX_CHECK_TARGET");
  if (wanted == nullptr || *wanted == '\0') return 1;
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    if (std::strcmp(hwy::TargetName(target), wanted) == 0) {
      hwy::SetSupportedTargetsForTest(target);
      return 1;
    }
  }
  std::fprintf(stderr, "target %s is not both compiled in and supported here; these are:", wanted);
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) std::fprintf(stderr, " %s", hwy::TargetName(target));
  std::fprintf(stderr, "\n");
  return 0;
}

extern "C" void kestrix_check_list_targets(void) {
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) std::printf("%s\n", hwy::TargetName(target));
}
