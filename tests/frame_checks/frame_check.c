/* Pushes a fixed set of frames through the five exports and writes every
 * result and output byte to a file.
 *
 *   kestrix_frame_check OUTPUT [LIBRARY]
 *   kestrix_frame_check_static OUTPUT        (KESTRIX_CHECK_TARGET=AVX2 ...)
 *   kestrix_frame_check_static --targets
 *
 * Built by the mingw cross compiler it loads kestrix.dll (LIBRARY, default
 * "kestrix.dll") with LoadLibrary and GetProcAddress, as a Windows host does,
 * and runs under Wine; built natively it links libkestrix.so. The two output
 * files must be identical: the 32-bit SSE2 build computes what the 64-bit one
 * does, byte for byte. The program exits non-zero when a call that must
 * succeed fails, a bad call is not refused, or a write lands outside the
 * caller's buffer.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/frame_checks/exports.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

#if defined(KESTRIX_CHECK_STATIC)
/* target_choice.cpp */
int kestrix_check_choose_target(void);
void kestrix_check_list_targets(void);
#endif

static int failures;

static void fail(const char* what, const char* name) {
  fprintf(stderr, "frame_check: %s: %s\n", name, what);
  ++failures;
}

/* A fixed pseudo-random byte stream, the same on every platform. */
static uint32_t seed;

static unsigned char next_byte(void) {
  seed = seed * 1664525u + 1013904223u;
  return (unsigned char)(seed >> 24);
}

static FILE* out;

static void record_int(int v) {
  const unsigned char bytes[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                                  (unsigned char)(v >> 24)};
  fwrite(bytes, 1, 4, out);
}

enum { kGuard = 64, kGuardByte = 0xA5 };

struct FrameCase {
  const char* name;
  int bpp;
  int format;
  int srcW, srcH; /* srcH < 0: bottom-up */
  int stridePad;  /* bytes past each row */
  int dstW, dstH;
  int overlay;  /* 0 off, 1 bottom-up overlay, -1 top-down overlay */
  int misalign; /* offset the source pointer by this many bytes */
};

static const struct FrameCase kCases[] = {
    {"24-bit I420 enlarge", 3, KESTRIX_FORMAT_I420, 37, 23, 1, 64, 48, 0, 0},
    {"32-bit I420 enlarge", 4, KESTRIX_FORMAT_I420, 40, 30, 0, 96, 54, 0, 0},
    {"24-bit NV12 shrink", 3, KESTRIX_FORMAT_NV12, 160, 90, 0, 64, 36, 0, 0},
    {"32-bit NV12 shrink", 4, KESTRIX_FORMAT_NV12, 123, 77, 12, 50, 40, 0, 0},
    {"24-bit I420 shrink one way", 3, KESTRIX_FORMAT_I420, 64, 20, 3, 48, 40, 0, 0},
    {"24-bit NV12 bottom-up enlarge", 3, KESTRIX_FORMAT_NV12, 31, -17, 2, 62, 34, 0, 0},
    {"32-bit I420 bottom-up shrink", 4, KESTRIX_FORMAT_I420, 200, -100, 0, 66, 34, 0, 0},
    {"32-bit I420 overlay", 4, KESTRIX_FORMAT_I420, 48, 32, 0, 96, 64, 1, 0},
    {"24-bit NV12 overlay top-down", 3, KESTRIX_FORMAT_NV12, 120, 80, 0, 80, 60, -1, 0},
    {"32-bit NV12 bottom-up overlay", 4, KESTRIX_FORMAT_NV12, 90, -60, 8, 100, 70, 1, 0},
    {"24-bit I420 same size", 3, KESTRIX_FORMAT_I420, 33, 17, 0, 33, 17, 0, 0},
    {"24-bit I420 unaligned source", 3, KESTRIX_FORMAT_I420, 45, 27, 1, 30, 18, 0, 1},
    {"32-bit NV12 unaligned source", 4, KESTRIX_FORMAT_NV12, 29, 19, 0, 58, 38, 1, 3},
    /* Big enough that a frame pass spreads over several workers: the pool
       starts its threads, which must keep the DLL mapped after FreeLibrary. */
    {"32-bit I420 shrink on the workers", 4, KESTRIX_FORMAT_I420, 1024, 576, 0, 512, 288, 0, 0},
};

enum { kOverlayW = 21, kOverlayH = 13 };

/* A premultiplied overlay: every colour byte at most its alpha. */
static void set_overlay(int rowsOrder) {
  const int stride = kOverlayW * 4 + 4;
  unsigned char* buffer = malloc((size_t)stride * kOverlayH);
  int x, y, result;
  for (y = 0; y < kOverlayH; ++y) {
    for (x = 0; x < kOverlayW; ++x) {
      unsigned char* p = buffer + y * stride + x * 4;
      const unsigned char alpha = (unsigned char)((x * 37 + y * 53) % 256);
      p[0] = alpha == 0 ? 0 : (unsigned char)(next_byte() % (alpha + 1));
      p[1] = alpha == 0 ? 0 : (unsigned char)(next_byte() % (alpha + 1));
      p[2] = alpha == 0 ? 0 : (unsigned char)(next_byte() % (alpha + 1));
      p[3] = alpha;
    }
    memset(buffer + y * stride + kOverlayW * 4, 0x5A, 4);
  }
  result = set_alpha(buffer, kOverlayW, rowsOrder * kOverlayH, stride);
  record_int(result);
  if (result != 1) fail("cu_set_alpha refused a good overlay", "overlay");
  free(buffer);
}

static void run_case(const struct FrameCase* c) {
  const int rows = c->srcH < 0 ? -c->srcH : c->srcH;
  const int stride = c->srcW * c->bpp + c->stridePad;
  const size_t srcBytes = (size_t)stride * rows;
  const size_t dstBytes = (size_t)c->dstW * c->dstH * 3 / 2;
  unsigned char* srcBuffer = malloc(srcBytes + 8);
  unsigned char* dstBuffer = malloc(dstBytes + 2 * kGuard);
  unsigned char* src = srcBuffer + c->misalign;
  unsigned char* dst = dstBuffer + kGuard;
  size_t i;
  int result;

  for (i = 0; i < srcBytes; ++i) src[i] = next_byte();
  memset(dstBuffer, kGuardByte, dstBytes + 2 * kGuard);

  if (c->overlay != 0) set_overlay(c->overlay);
  set_alpha_flag(c->overlay != 0);
  result = processing(c->bpp == 4, c->format, src, c->srcW, c->srcH, stride, dst, c->dstW, c->dstH, 0);
  record_int(result);
  if (result != 1) fail("cu_processing failed", c->name);
  fwrite(dst, 1, dstBytes, out);

  for (i = 0; i < kGuard; ++i) {
    if (dstBuffer[i] != kGuardByte || dst[dstBytes + i] != kGuardByte) {
      fail("write outside the output buffer", c->name);
      break;
    }
  }
  {
    uint32_t sum = 0;
    for (i = 0; i < dstBytes; ++i) sum = sum * 31u + dst[i];
    printf("%-32s %4dx%-4d -> %4dx%-4d result %2d  checksum %08lx\n", c->name, c->srcW, c->srcH, c->dstW, c->dstH,
           result, (unsigned long)sum);
  }
  free(srcBuffer);
  free(dstBuffer);
}

/* Calls the library must refuse, each with its failure result, leaving the
 * output buffer untouched. */
static void run_refusals(void) {
  unsigned char src[16 * 8 * 4];
  unsigned char dst[16 * 8 * 3 / 2 + kGuard];
  size_t i;
  struct Refusal {
    const char* name;
    const unsigned char* src;
    int srcW, srcH, srcStride;
    unsigned char* dst;
    int dstW, dstH;
  } refusals[] = {
      {"stride shorter than a row", src, 16, 8, 16 * 4 - 1, dst, 16, 8},
      {"null source", NULL, 16, 8, 64, dst, 16, 8},
      {"null output", src, 16, 8, 64, NULL, 16, 8},
      {"zero source width", src, 0, 8, 64, dst, 16, 8},
      {"negative output width", src, 16, 8, 64, dst, -16, 8},
      {"zero source height", src, 16, 0, 64, dst, 16, 8},
  };
  memset(src, 7, sizeof(src));
  for (i = 0; i < sizeof(refusals) / sizeof(refusals[0]); ++i) {
    const struct Refusal* r = &refusals[i];
    int result;
    memset(dst, kGuardByte, sizeof(dst));
    result = processing(1, KESTRIX_FORMAT_I420, r->src, r->srcW, r->srcH, r->srcStride, r->dst, r->dstW, r->dstH, 0);
    record_int(result);
    printf("%-32s result %2d\n", r->name, result);
    if (result != -1) fail("not refused with -1", r->name);
    {
      size_t j;
      for (j = 0; j < sizeof(dst); ++j) {
        if (dst[j] != kGuardByte) {
          fail("refused call wrote the output", r->name);
          break;
        }
      }
    }
  }
  {
    const int result = set_alpha(NULL, 4, 4, 16);
    record_int(result);
    printf("%-32s result %2d\n", "overlay without picture", result);
    if (result != 0) fail("not refused with 0", "cu_set_alpha(NULL)");
  }
  {
    const int result = set_alpha(src, 8, 4, 8 * 4 - 2);
    record_int(result);
    printf("%-32s result %2d\n", "overlay stride shorter than row", result);
    if (result != 0) fail("not refused with 0", "cu_set_alpha(short stride)");
  }
}

/* Threads pushing frames of two sizes at once, so the cached buffers are
 * replaced under the lock all the time, and storing overlays in between (with
 * blending off, so the bytes stay those of the frame). Every output must equal
 * the one computed alone. */
enum { kHammerThreads = 4, kHammerRounds = 24 };

struct HammerShape {
  int srcW, srcH, dstW, dstH, format;
  unsigned char* src;
  unsigned char* expected;
};

static struct HammerShape hammerShapes[2] = {
    {64, 36, 40, 30, KESTRIX_FORMAT_I420, NULL, NULL},
    {30, 22, 90, 50, KESTRIX_FORMAT_NV12, NULL, NULL},
};

static size_t shape_output_bytes(const struct HammerShape* h) { return (size_t)h->dstW * h->dstH * 3 / 2; }

static int hammer_frame(const struct HammerShape* h, unsigned char* dst) {
  return processing(1, h->format, h->src, h->srcW, h->srcH, h->srcW * 4, dst, h->dstW, h->dstH, 0);
}

static int hammer(void) {
  unsigned char overlay[8 * 8 * 4];
  unsigned char* dst = malloc(shape_output_bytes(&hammerShapes[1]));
  int round, bad = 0;
  memset(overlay, 0x40, sizeof(overlay));
  for (round = 0; round < kHammerRounds; ++round) {
    const struct HammerShape* h = &hammerShapes[round % 2];
    if (round % 5 == 0 && set_alpha(overlay, 8, 8, 32) != 1) bad = 1;
    if (hammer_frame(h, dst) != 1 || memcmp(dst, h->expected, shape_output_bytes(h)) != 0) bad = 1;
  }
  free(dst);
  return bad;
}

#if defined(_WIN32)
static DWORD WINAPI hammer_thread(LPVOID result) {
  *(int*)result = hammer();
  return 0;
}
#else
static void* hammer_thread(void* result) {
  *(int*)result = hammer();
  return NULL;
}
#endif

static void run_threads(void) {
  int results[kHammerThreads];
  int i, bad = 0;
  for (i = 0; i < 2; ++i) {
    struct HammerShape* h = &hammerShapes[i];
    size_t j;
    const size_t bytes = (size_t)h->srcW * 4 * h->srcH;
    h->src = malloc(bytes);
    h->expected = malloc(shape_output_bytes(h));
    for (j = 0; j < bytes; ++j) h->src[j] = next_byte();
  }
  set_alpha_flag(0);
  for (i = 0; i < 2; ++i) {
    if (hammer_frame(&hammerShapes[i], hammerShapes[i].expected) != 1) fail("cu_processing failed", "threads");
    fwrite(hammerShapes[i].expected, 1, shape_output_bytes(&hammerShapes[i]), out);
  }
  {
#if defined(_WIN32)
    HANDLE threads[kHammerThreads];
    for (i = 0; i < kHammerThreads; ++i) threads[i] = CreateThread(NULL, 0, hammer_thread, &results[i], 0, NULL);
    WaitForMultipleObjects(kHammerThreads, threads, TRUE, INFINITE);
    for (i = 0; i < kHammerThreads; ++i) CloseHandle(threads[i]);
#else
    pthread_t threads[kHammerThreads];
    for (i = 0; i < kHammerThreads; ++i) pthread_create(&threads[i], NULL, hammer_thread, &results[i]);
    for (i = 0; i < kHammerThreads; ++i) pthread_join(threads[i], NULL);
#endif
  }
  for (i = 0; i < kHammerThreads; ++i) bad |= results[i];
  printf("%-32s %d threads x %d frames %s\n", "frames from several threads", kHammerThreads, kHammerRounds,
         bad ? "DIFFER" : "all equal the single-threaded bytes");
  if (bad) fail("a frame from a thread differs or failed", "threads");
  for (i = 0; i < 2; ++i) {
    free(hammerShapes[i].src);
    free(hammerShapes[i].expected);
  }
}

int main(int argc, char** argv) {
  size_t i;
  int result;
  if (argc < 2) {
    fprintf(stderr, "usage: %s OUTPUT [LIBRARY]\n", argv[0]);
    return 2;
  }
#if defined(KESTRIX_CHECK_STATIC)
  if (strcmp(argv[1], "--targets") == 0) {
    kestrix_check_list_targets();
    return 0;
  }
  if (!kestrix_check_choose_target()) return 2;
#endif
  if (!load(argc > 2 ? argv[2] : "kestrix.dll")) return 2;
  out = fopen(argv[1], "wb");
  if (out == NULL) {
    fprintf(stderr, "frame_check: cannot write %s\n", argv[1]);
    return 2;
  }
  seed = 20260101u;

  result = initialized();
  record_int(result);
  if (result != 1) fail("cu_initialized failed", "set-up");

  for (i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) run_case(&kCases[i]);
  run_refusals();
  run_threads();

  /* The cached buffers are gone after cleanup; the next frame starts afresh. */
  cleanup();
  run_case(&kCases[0]);
  cleanup();

  fclose(out);
  /* Unload must return: nothing in the library joins threads at unload. */
  if (!unload()) fail("FreeLibrary failed", "unload");
  if (failures != 0) {
    fprintf(stderr, "frame_check: %d failure(s)\n", failures);
    return 1;
  }
  printf("frame_check: all calls behaved\n");
  return 0;
}
