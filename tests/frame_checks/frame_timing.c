/* Times the benchmark's workloads W1 to W5 through the five exports: the
 * median of a run of frames per workload, in milliseconds, and a checksum of
 * each workload's output.
 *
 *   kestrix_frame_timing [LIBRARY]
 *
 * Built for Windows it loads the DLL as frame_check does and runs under Wine;
 * built natively it links libkestrix.so, so the two can be put side by side on
 * the same machine and frames. KESTRIX_THREADS sets the thread count. The
 * checksums must agree between the builds; the times are for reading only.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/frame_checks/exports.h"

#if !defined(_WIN32)
#include <time.h>
#endif

static double now_ms(void) {
#if defined(_WIN32)
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return (double)count.QuadPart * 1000.0 / (double)frequency.QuadPart;
#else
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
#endif
}

struct Workload {
  const char* name;
  int srcW, srcH, bpp, dstW, dstH, format;
};

static const struct Workload kWorkloads[] = {
    {"W1 1080p BGRA to 720p I420", 1920, 1080, 4, 1280, 720, KESTRIX_FORMAT_I420},
    {"W2 720p BGR to 1080p NV12", 1280, 720, 3, 1920, 1080, KESTRIX_FORMAT_NV12},
    {"W3 1080p BGRA to 1080p I420", 1920, 1080, 4, 1920, 1080, KESTRIX_FORMAT_I420},
    {"W4 4K BGRA to 1080p NV12", 3840, 2160, 4, 1920, 1080, KESTRIX_FORMAT_NV12},
    {"W5 360p BGRA to 720p I420", 640, 360, 4, 1280, 720, KESTRIX_FORMAT_I420},
};

enum { kWarmup = 3, kRuns = 15 };

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  size_t w;
  int run;
  if (!load(argc > 1 ? argv[1] : "kestrix.dll")) return 2;
  if (initialized() != 1) {
    fprintf(stderr, "cu_initialized failed\n");
    return 1;
  }
  for (w = 0; w < sizeof(kWorkloads) / sizeof(kWorkloads[0]); ++w) {
    const struct Workload* k = &kWorkloads[w];
    const int stride = k->srcW * k->bpp;
    const size_t srcBytes = (size_t)stride * k->srcH;
    const size_t dstBytes = (size_t)k->dstW * k->dstH * 3 / 2;
    unsigned char* src = malloc(srcBytes);
    unsigned char* dst = malloc(dstBytes);
    double times[kRuns];
    uint64_t hash = 14695981039346656037ull;
    uint32_t seed = 7u + (uint32_t)w;
    size_t i;
    for (i = 0; i < srcBytes; ++i) {
      seed = seed * 1664525u + 1013904223u;
      src[i] = (unsigned char)(seed >> 24);
    }
    for (run = -kWarmup; run < kRuns; ++run) {
      const double start = now_ms();
      if (processing(k->bpp == 4, k->format, src, k->srcW, k->srcH, stride, dst, k->dstW, k->dstH, 0) != 1) {
        fprintf(stderr, "%s: cu_processing failed\n", k->name);
        return 1;
      }
      if (run >= 0) times[run] = now_ms() - start;
    }
    for (i = 0; i < dstBytes; ++i) hash = (hash ^ dst[i]) * 1099511628211ull;
    qsort(times, kRuns, sizeof(times[0]), compare_doubles);
    printf("%s\t%.3f\t%016llx\n", k->name, times[kRuns / 2], (unsigned long long)hash);
    free(src);
    free(dst);
  }
  cleanup();
  return unload() ? 0 : 1;
}
